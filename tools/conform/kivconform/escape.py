"""The escaper of a program's output for everything the kit shows: the run
model's (kivrun.escape, from ../model beside the kit's folder, in the
source tree and installed), which the run page uses too."""

from __future__ import annotations

import os
import sys

_MODEL = os.path.normpath(os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "model"))
if _MODEL not in sys.path:
    sys.path.append(_MODEL)
from kivrun.escape import FIELD, data, lines, text  # noqa: E402,F401
