"""vask: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol engine."""

from vask import _vask
from vask._vask import *  # noqa: F401,F403

__all__ = [name for name in dir(_vask) if not name.startswith("__")]
del _vask
