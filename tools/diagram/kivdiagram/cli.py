"""Command line: draw a sequence diagram of a run from its capture and the
two programs' traces."""

from __future__ import annotations

import argparse
import os
import sys

from . import capture, render, timeline, traces


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog="kiv-diagram",
        description="Draw a KIV-TCP run, one lane per side: a capture of the run (read through tshark and the "
                    "KIV-TCP dissector) and the standard output of the client and of the server, run with "
                    "debug on. Prints the text diagram; writes the SVG with --svg.")
    ap.add_argument("--capture", required=True, help="pcap or pcapng file of the run (UDP 13484/13485 on lo)")
    ap.add_argument("--client-trace", required=True, help="standard output of the client")
    ap.add_argument("--server-trace", required=True, help="standard output of the server")
    ap.add_argument("--svg", help="write the diagram as SVG (through PlantUML) to this file")
    ap.add_argument("--puml", help="write the PlantUML source to this file")
    ap.add_argument("--no-text", action="store_true", help="do not print the text diagram")
    ap.add_argument("--period", type=float,
                    help="the wait period in seconds (default: inferred from the run)")
    ap.add_argument("--title", default="KIV-TCP run", help="title of the SVG")
    ap.add_argument("--dissector", default=capture.DISSECTOR, help="the KIV-TCP Lua dissector")
    args = ap.parse_args(argv)

    try:
        with open(args.client_trace, "rb") as f:
            client = traces.parse(f.read(), "client")
        with open(args.server_trace, "rb") as f:
            server = traces.parse(f.read(), "server")
        datagrams, warnings = capture.read(args.capture, args.dissector)
    except (OSError, traces.TraceError, capture.CaptureError) as e:
        print("kiv-diagram: %s" % e, file=sys.stderr)
        return 1
    if not datagrams:
        print("kiv-diagram: no KIV-TCP datagram in %s" % args.capture, file=sys.stderr)
        return 1
    tl = timeline.build(client, server, datagrams, args.period)
    for w in warnings + tl.warnings:
        print("kiv-diagram: warning: %s" % w, file=sys.stderr)
    source = render.to_plantuml(tl, args.title)
    if args.puml:
        with open(args.puml, "w", encoding="utf-8") as f:
            f.write(source)
    if args.svg:
        try:
            svg = render.plantuml_svg(source)
        except render.RenderError as e:
            print("kiv-diagram: %s" % e, file=sys.stderr)
            return 1
        with open(args.svg, "wb") as f:
            f.write(svg)
    if not args.no_text:
        sys.stdout.write(render.to_text(tl))
    return 0


def exchange_main(argv: list[str] | None = None) -> int:
    from . import exchange

    ap = argparse.ArgumentParser(
        prog="kiv-exchange",
        description="Run one exchange between a server and a client (debug on) while capturing it on "
                    "lo; leaves capture.pcapng, client.txt and server.txt in the output folder. Exits with %d "
                    "when capturing is not permitted." % exchange.NO_CAPTURE)
    ap.add_argument("--out", required=True, help="output folder")
    how = ap.add_mutually_exclusive_group(required=True)
    how.add_argument("--driver", help="the test driver (kiv_driver): short periods")
    how.add_argument("--programs", nargs=2, metavar=("SERVER", "CLIENT"),
                     help="the real programs (5-second periods)")
    ap.add_argument("--level", type=int, default=4, choices=(1, 2, 3, 4), help="protocol level for the driver")
    ap.add_argument("--timeout-us", type=int, default=20000, help="period for the driver, in microseconds")
    ap.add_argument("--loss", type=int, default=50, help="loss rate for the driver, in percent")
    ap.add_argument("--line", action="append", help="a line for the client to send (repeatable)")
    ap.add_argument("--client-timeout", type=float, default=300, help="seconds the client may take")
    args = ap.parse_args(argv)

    lines = args.line or ["hello", "world"]
    data = "".join(line + "\n" for line in lines).encode("utf-8")
    if args.driver:
        common = ["--version", str(args.level), "--timeout", str(args.timeout_us), "--loss", str(args.loss), "--debug", "1"]
        server = [args.driver, "server"] + common + ["--out", os.path.join(args.out, "server.rec")]
        client = [args.driver, "client"] + common + ["--out", os.path.join(args.out, "client.rec")]
        linger = max(0.2, 3 * args.timeout_us / 1e6)
    else:
        server, client = [args.programs[0]], [args.programs[1]]
        linger = 1.0
    try:
        r = exchange.run(args.out, server, client, data, client_timeout=args.client_timeout, linger=linger)
    except exchange.CaptureNotPermitted as e:
        print("kiv-exchange: %s" % e, file=sys.stderr)
        return exchange.NO_CAPTURE
    except exchange.ExchangeError as e:
        print("kiv-exchange: %s" % e, file=sys.stderr)
        return 1
    if r.client_status != 0:
        print("kiv-exchange: the client exited with status %d (see %s)" % (r.client_status, r.client_trace),
              file=sys.stderr)
        return 1
    print("capture: %s\nclient trace: %s\nserver trace: %s" % (r.capture, r.client_trace, r.server_trace))
    return 0
