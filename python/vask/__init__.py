"""vask: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol engine."""

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"

from vask import _vask  # noqa: E402

# Everything the extension defines, the private helpers included
# (vask._build_retry, ...), is available from the package.
globals().update({name: getattr(_vask, name) for name in dir(_vask) if not name.startswith("__")})
__all__ = [name for name in dir(_vask) if not name.startswith("_")]
