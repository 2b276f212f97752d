#!/usr/bin/python3
"""Measures how long a client's wait rounds take while strangers flood its port.

Runs the hostile test of that flood (20 rounds of 20 ms against a full
receive queue) a few times, each in a network namespace of its own, and
prints the mean and the worst round it recorded. The figures are the
test's records, not its verdict: a run whose rounds break the test's bound
is measured all the same.
"""
import argparse
import json
import os
import pathlib
import subprocess
import sys
import tempfile

TEST = "StrangersFlood.EveryWaitRoundEndsWithinItsPeriodWhileTheQueueStaysFull"


def parse_args(argv):
    parser = argparse.ArgumentParser(
        prog="bench/flood_rounds.py",
        description="Mean and worst wait round of a client whose port strangers flood.")
    parser.add_argument("--build-dir", default="build/default", type=pathlib.Path,
                        help="the build holding tests/flood_tests (default: build/default)")
    parser.add_argument("--runs", type=int, default=5, choices=range(1, 101), metavar="N",
                        help="runs of the 20 rounds, 1 to 100 (default: 5)")
    return parser.parse_args(argv)


def one_run(binary):
    with tempfile.TemporaryDirectory(prefix="kiv-flood-") as tmp:
        report = pathlib.Path(tmp) / "report.json"
        command = [str(binary), f"--gtest_filter={TEST}", f"--gtest_output=json:{report}"]
        if os.geteuid() != 0:
            command = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                       'ip link set lo up && exec "$@"', "sh"] + command
        proc = subprocess.run(command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                              timeout=300, check=False)
        if not report.exists():
            sys.exit(f"bench/flood_rounds.py: the test wrote no report: {proc.stderr.strip()}")
        case = json.loads(report.read_text())["testsuites"][0]["testsuite"][0]
        if "round_mean_us" not in case:
            failures = "; ".join(f["failure"].splitlines()[-1] for f in case.get("failures", []))
            sys.exit(f"bench/flood_rounds.py: the test stopped before its rounds: {failures}")
        return int(case["round_mean_us"]), int(case["round_worst_us"]), not case.get("failures")


def main(argv):
    args = parse_args(argv)
    binary = args.build_dir / "tests" / "flood_tests"
    if not binary.exists():
        print(f"bench/flood_rounds.py: no {binary}; build it first", file=sys.stderr)
        return 2
    means, worsts, passed = [], [], 0
    for run in range(1, args.runs + 1):
        mean, worst, ok = one_run(binary)
        means.append(mean)
        worsts.append(worst)
        passed += ok
        print(f"run {run}: mean round {mean / 1000:.1f} ms, worst {worst / 1000:.1f} ms"
              f"{'' if ok else ' (beyond the bound)'}")
    print(f"{args.runs} runs of 20 rounds of 20 ms: mean round {sum(means) / len(means) / 1000:.1f} ms, "
          f"worst {max(worsts) / 1000:.1f} ms; {passed} of {args.runs} within the bound")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
