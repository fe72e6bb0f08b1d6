"""vask: a sans-I/O HTTP/1.1, HTTP/2 and HTTP/3 protocol engine."""

# The one place the version is written; pyproject.toml reads it from here.
__version__ = "0.1.0"

from vask import _vask  # noqa: E402

# Everything the extension defines, the private helpers included
# (vask._build_retry, ...), is available from the package.
globals().update({name: getattr(_vask, name) for name in dir(_vask) if not name.startswith("__")})
__all__ = [name for name in dir(_vask) if not name.startswith("_")]

# The UDP side of HTTP/3, in Python over asyncio. Imported eagerly (it loads
# asyncio only when an endpoint is made): a module __getattr__ here would keep
# CPython from specialising every `vask.X` lookup in a user's loop.
from vask.endpoint import EndpointConnection, QuicEndpoint, ResumptionTicket  # noqa: E402
from vask.endpoint_credentials import load_certificate, load_credentials  # noqa: E402

__all__ += ["QuicEndpoint", "EndpointConnection", "ResumptionTicket", "load_certificate", "load_credentials"]
