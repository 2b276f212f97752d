"""Sequence diagrams of a KIV-TCP run.

The lab's side program records every datagram each side sent, dropped and
received, with a monotonic time; a capture of the run (read through tshark
and the KIV-TCP dissector) gives the datagrams that reached the wire. The
programs' own traces give every PDU each side sent and the client's wait
rounds. This package combines them and draws one lane per side.

render_run() draws a run in one call (see api.py).
"""

from .api import DiagramError, render_run

__all__ = ["DiagramError", "render_run"]
