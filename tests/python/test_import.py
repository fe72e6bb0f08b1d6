import vask


def test_package_reexports_the_extension():
    assert vask.__name__ == "vask"
    assert callable(vask.parse_datagram_header)
