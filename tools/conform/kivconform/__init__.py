"""kiv-tcp-conform: checks a KIV-TCP client or server from the outside, case
by case, on what it puts on the wire and prints (cli.py is the command)."""

KIT = "kiv-tcp-conform"
VERSION = "1.0"
