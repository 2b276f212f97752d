"""Kept in the run model's package (kivrun.timeline); this module is the same
module under the renderer's old name."""

import sys

from kivrun import timeline as _moved

sys.modules[__name__] = _moved
