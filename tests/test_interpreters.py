"""What the build takes from the interpreter it was made for."""

import importlib
import pathlib
import sys

import pytest

# The interpreter versions whose private type lookup the binding core has
# been checked against; on any other it must not be referenced at all, or
# the module would fail to load where the symbol is gone.
CHECKED_LOOKUP = {(3, 14), (3, 15)}


def test_private_type_lookup_only_where_checked():
    mod = pytest.importorskip("vorpix.aspector")
    data = pathlib.Path(mod.__file__).read_bytes()
    assert (b"_PyType_LookupRef" in data) == (sys.version_info[:2] in CHECKED_LOOKUP)
