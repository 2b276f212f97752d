"""What the tests of the run's page share: the data a page carries, read
back from its HTML, and whether the run model and the diagram renderer can
be loaded here (a test that needs them skips, saying why)."""

from __future__ import annotations

import json
import os
import re
import sys

SOURCE_DIR = os.environ.get("KIV_SOURCE_DIR") or os.path.normpath(
    os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))


def embedded(html: str) -> dict:
    """The page's data, its datagrams as one dict each."""
    m = re.search(r'<script type="application/json" id="kiv-run">(.*?)</script>', html, re.S)
    data = json.loads(m.group(1))
    data["datagrams"] = [dict(zip(data["datagram_keys"], row)) for row in data["datagrams"]]
    return data


def renderer_missing() -> str | None:
    """Why the run model or the diagram renderer cannot be loaded here, or
    None (both are then importable)."""
    for folder in ("model", "diagram"):
        path = os.path.join(SOURCE_DIR, "tools", folder)
        if path not in sys.path:
            sys.path.append(path)
    try:
        from kivrun import model  # noqa: F401
        from kivdiagram import draw  # noqa: F401
    except ImportError as e:
        return "the run model or the renderer cannot be loaded: %s" % e
    return None
