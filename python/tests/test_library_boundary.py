# SPDX-License-Identifier: LGPL-2.1-or-later
"""The package's ctypes description of <ondrave/source.h> against what a C
compiler makes of the header (owc-source-layout, built with the tests)."""

import ctypes
import os
import subprocess

import pytest

from ondrave_webcam import _library

BUILD_DIR = os.environ.get("OWC_BUILD_DIR")
pytestmark = pytest.mark.skipif(not BUILD_DIR, reason="run through ctest, which names the build tree")


@pytest.fixture(scope="module")
def c_side():
    layout = os.path.join(BUILD_DIR, "bin", "owc-source-layout")
    out = subprocess.run([layout], check=True, capture_output=True, text=True).stdout
    return {name: int(value) for name, value in (line.split() for line in out.splitlines())}


def test_params_has_the_c_layout(c_side):
    Params = _library.Params
    assert [name for name, _ in Params._fields_] == [k[len("offset.") :] for k in c_side if k.startswith("offset.")]
    for name, _ in Params._fields_:
        field = getattr(Params, name)
        assert (field.offset, field.size) == (c_side["offset." + name], c_side["size." + name]), name
    assert ctypes.sizeof(Params) == c_side["size.owc_source_params"]


# (the package's value, the header's name)
CONSTANTS = [
    (_library.ERROR_MAX, "OWC_SOURCE_ERROR_MAX"),
    (_library.MAX_SLOTS, "OWC_SOURCE_MAX_SLOTS"),
    (_library.MAX_DEVICE, "OWC_SOURCE_MAX_DEVICE"),
    (_library.DEVICE_FROM_ENV, "OWC_SOURCE_DEVICE_FROM_ENV"),
] + [(code, "OWC_SOURCE_" + name) for name, code in _library.FOURCC.items()]


@pytest.mark.parametrize("value, name", CONSTANTS, ids=[c[1] for c in CONSTANTS])
def test_constants_are_the_headers(c_side, value, name):
    assert value == c_side[name]
