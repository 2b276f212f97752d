"""Sequence diagrams of a KIV-TCP run.

The lab's side program records every datagram each side sent, dropped and
received, with a monotonic time; a capture of the run (read through tshark
and the KIV-TCP dissector) gives the datagrams that reached the wire. The
programs' own traces give every PDU each side sent and the client's wait
rounds. This package combines them and draws one lane per side.

render_run() draws a run in one call (see api.py).
"""

import os as _os
import sys as _sys

# The run model (tools/model/kivrun) sits beside the renderer, in the
# checkout and in an installed copy alike.
_MODEL = _os.path.join(_os.path.dirname(_os.path.dirname(_os.path.dirname(_os.path.realpath(__file__)))), "model")
if _MODEL not in _sys.path:
    _sys.path.insert(0, _MODEL)

from .api import DiagramError, render_run  # noqa: E402

__all__ = ["DiagramError", "render_run"]
