"""Kept in the run model's package (kivrun.capture); this module is the same
module under the renderer's old name."""

import sys

from kivrun import capture as _moved

sys.modules[__name__] = _moved
