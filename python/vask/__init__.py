"""vask: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol engine."""

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"

from vask import _vask  # noqa: E402

# Everything the extension defines, the private helpers included
# (vask._build_retry, ...), is available from the package.
globals().update({name: getattr(_vask, name) for name in dir(_vask) if not name.startswith("__")})
__all__ = [name for name in dir(_vask) if not name.startswith("_")]

# The UDP side of HTTP/3, in Python over asyncio; loaded on first use so that
# importing vask does not import asyncio.
_ENDPOINT_NAMES = {
    "QuicEndpoint": "vask.endpoint",
    "EndpointConnection": "vask.endpoint",
    "ResumptionTicket": "vask.endpoint",
    "load_certificate": "vask.endpoint_credentials",
    "load_credentials": "vask.endpoint_credentials",
}
__all__ += list(_ENDPOINT_NAMES)


def __getattr__(name):
    module = _ENDPOINT_NAMES.get(name)
    if module is None:
        raise AttributeError(f"module 'vask' has no attribute {name!r}")
    import importlib

    value = getattr(importlib.import_module(module), name)
    globals()[name] = value
    return value
