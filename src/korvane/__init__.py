"""korvane: quantum computing and quantum machine learning with a C++ core."""

import logging as _logging

__version__ = "0.1.0"

# A library leaves logging to the application: without a configured handler, records are dropped rather
# than printed by logging's last-resort handler.
_logging.getLogger(__name__).addHandler(_logging.NullHandler())
