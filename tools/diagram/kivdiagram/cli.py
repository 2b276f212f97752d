"""Command lines: kiv-diagram draws a sequence diagram of a run (from the
sides' datagram records or a capture, with the traces); kiv-exchange runs
one exchange to draw."""

from __future__ import annotations

import argparse
import os
import sys

from . import api, capture
from .api import prog


def main(argv: list[str] | None = None) -> int:
    ap = argparse.ArgumentParser(
        prog=prog(),
        description="Draw a KIV-TCP run, one lane per side, from both sides' datagram records (written by the "
                    "lab's side program) or from a capture of the run (read through tshark and the KIV-TCP "
                    "dissector), with the standard output of the client and of the server, run with debug on. "
                    "Prints the text diagram; writes pictures with --svg, --png or --out: a time-true sequence "
                    "chart, each datagram an arrow from its send to its arrival.",
        epilog="Times are shown in periods (T) when --period is given, on the client's rounds' clock (round n "
               "ends at n T); the pictures of the same records come out byte for byte the same.")
    src = ap.add_argument_group("the run")
    src.add_argument("--client-datagrams", metavar="F", help="the client's datagram record (TIME_US EVENT NUMBER HEX)")
    src.add_argument("--server-datagrams", metavar="F", help="the server's datagram record")
    src.add_argument("--capture", help="pcap or pcapng file of the run (UDP 13484/13485 on lo), in place of the "
                                       "datagram records; needs both traces")
    src.add_argument("--client-trace", help="standard output of the client: its wait rounds and what each brought")
    src.add_argument("--server-trace", help="standard output of the server: what its intake did with each PDU")
    src.add_argument("--dissector", default=capture.DISSECTOR, help="the KIV-TCP Lua dissector (with --capture)")
    out = ap.add_argument_group("output")
    out.add_argument("--svg", metavar="OUT.svg", help="write the diagram as SVG")
    out.add_argument("--png", metavar="OUT.png", help="write the diagram as PNG")
    out.add_argument("--html", metavar="OUT.html", help="write the run as one page to open in a browser: the "
                                                      "diagram with every PDU's header, bytes, fate and traces")
    out.add_argument("--out", "-o", action="append", default=[], metavar="FILE",
                     help="write the diagram to FILE in the format of its extension: .svg, .png, .txt or .html "
                          "(repeatable)")
    out.add_argument("--scale", default="2", metavar="F",
                     help="pixels per point of a PNG (default 2: notes 20 px high; 3 for a large hall)")
    out.add_argument("--text", metavar="OUT.txt", help="write the text diagram to this file as well")
    out.add_argument("--no-text", action="store_true", help="do not print the text diagram")
    part = ap.add_mutually_exclusive_group()
    part.add_argument("--rounds", metavar="A-B", help="only the client's wait rounds A to B and what happens in them")
    part.add_argument("--window", metavar="T0-T1",
                      help="only what happens between two times from the start of the run, with a unit "
                           "(20ms-80ms, 0.1s-0.3s) or in periods (2T-5T)")
    look = ap.add_argument_group("title and times")
    look.add_argument("--title", help="title of the picture (default: from --scenario)")
    look.add_argument("--scenario", metavar="NAME", help="the scenario's name, shown in the title")
    look.add_argument("--level", type=int, choices=(1, 2, 3, 4), help="protocol level, for the title (level 4 "
                                                                      "is seen from the run)")
    look.add_argument("--loss", metavar="TEXT", help="the loss, for the title: a percentage (50) or words "
                                                     "(\"server datagram 1 dropped\")")
    look.add_argument("--period", metavar="D", help="the wait period, with its unit: 20ms, 5s, 500us; "
                                                    "default: inferred from the rounds")
    units = look.add_mutually_exclusive_group()
    units.add_argument("--period-units", action="store_true", default=None,
                       help="times in periods (the default when --period is given)")
    units.add_argument("--seconds", dest="period_units", action="store_false", help="times in seconds")
    args = ap.parse_args(argv)

    def usage_error(msg: str) -> int:
        ap.print_usage(sys.stderr)
        print("%s: error: %s" % (prog(), msg), file=sys.stderr)
        return 2

    records_given = args.client_datagrams is not None or args.server_datagrams is not None
    if args.capture and records_given:
        return usage_error("--capture or the datagram records, not both")
    if args.capture:
        if not (args.client_trace and args.server_trace):
            return usage_error("--capture needs --client-trace and --server-trace")
    elif not (args.client_datagrams and args.server_datagrams):
        return usage_error("give --client-datagrams and --server-datagrams (or --capture with both traces)")
    for name, value, check in (("--period", args.period, api.parse_duration),
                               ("--rounds", args.rounds, api.parse_rounds),
                               ("--window", args.window, api.parse_window),
                               ("--scale", args.scale, api.parse_scale)):
        if value is not None:
            try:
                check(value)
            except ValueError as e:
                return usage_error("%s: %s" % (name, e))
    for path in args.out:
        try:
            api.format_of(path)
        except ValueError as e:
            return usage_error("--out %s" % e)
    for name, path, fmt in (("--svg", args.svg, "svg"), ("--png", args.png, "png"), ("--html", args.html, "html")):
        if path is not None and os.path.splitext(path)[1].lower() in api.FORMATS and api.format_of(path) != fmt:
            return usage_error("%s %s: the file's extension names another format" % (name, path))
    try:
        text = api.render_run(args.client_trace, args.server_trace, args.client_datagrams, args.server_datagrams,
                              out_svg=args.svg, out_png=args.png, title=args.title, rounds=args.rounds,
                              period=args.period, window=args.window, level=args.level, loss=args.loss,
                              scenario=args.scenario, period_units=args.period_units,
                              out_text=args.text, capture_file=args.capture, dissector=args.dissector,
                              scale=api.parse_scale(args.scale), outputs=args.out, out_html=args.html)
    except api.DiagramError as e:
        print("%s: %s" % (prog(), e), file=sys.stderr)
        return 1
    if not args.no_text:
        sys.stdout.write(text)
    return 0


def exchange_main(argv: list[str] | None = None) -> int:
    from . import exchange

    ap = argparse.ArgumentParser(
        prog="kiv-exchange",
        description="Run one exchange between a server and a client (debug on) to draw it. With --side (the "
                    "lab's side program) the output folder gets client.txt, server.txt (standard output), "
                    "client.dgr, server.dgr (datagram records) and client.rec, server.rec, and capture.pcapng "
                    "with --capture; with --programs (the real programs, 5-second periods) capture.pcapng, "
                    "client.txt and server.txt. Exits with %d when capturing is not permitted. Binds UDP 13484 "
                    "and 13485: run it in a network namespace of its own." % exchange.NO_CAPTURE)
    ap.add_argument("--out", required=True, help="output folder")
    how = ap.add_mutually_exclusive_group(required=True)
    how.add_argument("--side", metavar="PATH", help="the lab's side program (kiv-lab-side): short periods, "
                                                    "scripted loss, datagram records")
    how.add_argument("--programs", nargs=2, metavar=("SERVER", "CLIENT"),
                     help="the real programs (5-second periods), captured")
    ap.add_argument("--level", type=int, default=4, choices=(1, 2, 3, 4), help="protocol level (--side)")
    ap.add_argument("--loss", type=int, default=50, help="loss rate of both sides, percent (--side)")
    ap.add_argument("--period", default="20ms", metavar="D", help="the wait period, e.g. 20ms (--side)")
    ap.add_argument("--drop", action="append", default=[], metavar="SIDE:LIST",
                    help="that side drops exactly these of its datagrams (client:1,3 or server:2-4), in place of "
                         "the loss rate (--side; repeatable)")
    ap.add_argument("--delay", action="append", default=[], metavar="SIDE:N:D",
                    help="that side's N-th datagram leaves D later (server:1:30ms) (--side; repeatable)")
    ap.add_argument("--capture", action="store_true", help="capture the loopback as well (--side)")
    ap.add_argument("--line", action="append", help="a line for the client to send (repeatable)")
    ap.add_argument("--client-timeout", type=float, default=300, help="seconds the client may take")
    args = ap.parse_args(argv)

    def usage_error(msg: str) -> int:
        ap.print_usage(sys.stderr)
        print("kiv-exchange: error: %s" % msg, file=sys.stderr)
        return 2

    drops: dict[str, str] = {}
    for given in args.drop:
        side, _, rest = given.partition(":")
        if side not in ("client", "server") or not rest:
            return usage_error("--drop %s: expected client:LIST or server:LIST" % given)
        if side in drops:
            return usage_error("--drop given twice for the %s" % side)
        drops[side] = rest
    delays = []
    for given in args.delay:
        side, _, rest = given.partition(":")
        if side not in ("client", "server") or rest.count(":") != 1:
            return usage_error("--delay %s: expected SIDE:N:D, e.g. server:1:30ms" % given)
        delays.append((side, rest))
    if not args.side and (drops or delays or args.capture):
        return usage_error("--drop, --delay and --capture go with --side")

    lines = args.line or ["hello", "world"]
    data = "".join(line + "\n" for line in lines).encode("utf-8")
    try:
        if args.side:
            settings = exchange.SideSettings(args.level, args.loss, args.period, drops, delays)
            r = exchange.run_sides(args.out, args.side, settings, data, client_timeout=args.client_timeout,
                                   capture=args.capture)
        else:
            server, client = [args.programs[0]], [args.programs[1]]
            r = exchange.run(args.out, server, client, data, client_timeout=args.client_timeout, linger=1.0)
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
    if r.capture:
        print("capture: %s" % r.capture)
    if r.client_datagrams:
        print("client datagrams: %s\nserver datagrams: %s" % (r.client_datagrams, r.server_datagrams))
    print("client trace: %s\nserver trace: %s" % (r.client_trace, r.server_trace))
    return 0
