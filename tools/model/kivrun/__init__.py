"""The model of a KIV-TCP run: one reader turns a run's evidence (the lab's
datagram and message records, the programs' traces, or a capture and one
side's standard output) into one `Run`, which the lab's results, the
sweep, the renderer, the gallery, the browser page and the conformance kit
read as views.

    evidence -> records / traces / capture (readers) -> model.from_records()
             or model.from_capture() -> Run -> model.to_json() / the views

labels, records, traces and capture read the evidence; timeline is the
renderer's older combination of the same readers.
"""

from . import model  # noqa: F401
