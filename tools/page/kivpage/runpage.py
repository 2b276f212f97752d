"""The page of a run from the run model: the one call the lab, the
renderer's command line, the gallery and the conformance kit make.

    from kivpage import runpage
    runpage.write_run_page("out/run.html", run, "KIV-TCP: level 4, 20 ms, 50 % loss")

The diagram is the renderer's SVG of the same run (kivdiagram's
render_svg), unless the caller has it already and passes it."""

from __future__ import annotations

import os
import sys

from . import page

_TOOLS = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", ".."))
for _folder in ("model", "diagram"):
    _path = os.path.join(_TOOLS, _folder)
    if _path not in sys.path:
        sys.path.append(_path)

PageError = page.PageError


def _model():
    """The run model (kivrun.model), or PageError when it cannot be loaded."""
    try:
        from kivrun import model
    except ImportError as e:
        raise PageError("the run model cannot be loaded: %s" % e) from None
    return model


def diagram_svg(run, title: str) -> str:
    """The renderer's SVG of the run, with an element id "dgram-<id>" on
    each datagram's drawing."""
    try:
        from kivdiagram import draw  # the matplotlib renderer
    except ImportError as e:
        hint = " (Debian: apt-get install python3-matplotlib)" if "matplotlib" in str(e) else ""
        raise PageError("the diagram renderer cannot be loaded: %s%s" % (e, hint)) from None
    svg = draw.render_svg(run, title=title)
    return svg.decode("utf-8") if isinstance(svg, bytes) else svg


def run_page(run, title: str, svg: str | None = None, counters: dict | None = None) -> str:
    """The page's HTML text for a kivrun Run."""
    from kivrun import model
    doc = model.to_json(run)
    if svg is None:
        svg = diagram_svg(run, title)
    return page.build_html(doc, svg, title, counters)


def write_run_page(path: str, run, title: str, svg: str | None = None, counters: dict | None = None) -> None:
    """Writes the page of a kivrun Run to path; raises PageError (one
    sentence) when it cannot be made, OSError when it cannot be written."""
    page.save(path, run_page(run, title, svg, counters))


def write_folder_page(path: str, title: str, folder: str, level: int | None = None,
                      period_s: float | None = None, counters: dict | None = None,
                      scripted: dict | None = None) -> None:
    """The page of a run from the folder the lab keeps (both sides'
    datagram records, message records and traces); raises PageError (one
    sentence) when it cannot be made, OSError when it cannot be written."""
    model = _model()
    try:
        run = model.from_folder(folder, level=level, period_s=period_s, scripted=scripted)
    except (OSError, ValueError) as e:
        raise PageError("the run cannot be read: %s" % e) from None
    write_run_page(path, run, title, counters=counters)


def write_case_page(folder: str, role: str, title: str, level: int | None = None,
                    period_s: float | None = None, name: str = "run.html") -> str:
    """The page of one run of the conformance kit, from what its folder
    holds: the capture (capture.pcap), the program's standard output
    (program.out) and the reference side's trace and datagram records
    (reference.out, reference.dg). role: the program's, "client" or
    "server". Writes folder/name and returns its path; raises PageError
    (one sentence) when it cannot be made."""
    model = _model()

    def have(f):
        p = os.path.join(folder, f)
        return p if os.path.exists(p) else None

    capture, stdout = have("capture.pcap"), have("program.out")
    if capture is None or stdout is None:
        raise PageError("%s holds no capture.pcap and program.out to make a page from" % folder)
    try:
        run = model.from_capture(capture, role, stdout, other_trace=have("reference.out"),
                                 other_records=have("reference.dg"), level=level, period_s=period_s)
    except (OSError, ValueError) as e:
        raise PageError("the run cannot be read: %s" % e) from None
    path = os.path.join(folder, name)
    try:
        write_run_page(path, run, title)
    except OSError as e:
        raise PageError("cannot write %s: %s" % (path, e)) from None
    return path
