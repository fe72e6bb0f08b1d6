import vask


def test_package_reexports_the_extension():
    assert vask.__name__ == "vask"
    assert callable(vask.parse_datagram_header)


def test_package_reexports_private_names_too():
    from vask import _vask

    for name in dir(_vask):
        if not name.startswith("__"):
            assert getattr(vask, name) is getattr(_vask, name), name
    assert vask._build_retry is _vask._build_retry
    assert vask.H1Connection.__module__ == "vask"
