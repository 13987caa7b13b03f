# SPDX-License-Identifier: LGPL-2.1-or-later
"""Bundles the built libraries into the package when a build tree is at hand
(ONDRAVE_WEBCAM_LIBDIR, or ../build/lib of the checkout), so that a
`pip install ./python` finds them next to the package. Without one, the
package looks for them where `cmake --install` put them."""

import glob
import os
import shutil

from setuptools import setup
from setuptools.command.build_py import build_py
from setuptools.dist import Distribution

HERE = os.path.dirname(os.path.abspath(__file__))
LIBRARIES = ("libondrave-webcam-source.so", "libondrave-webcam.so")


def built_libdir():
    for d in (os.environ.get("ONDRAVE_WEBCAM_LIBDIR"), os.path.join(HERE, "..", "build", "lib")):
        if d and all(os.path.exists(os.path.join(d, name)) for name in LIBRARIES):
            return d
    return None


class BuildWithLibraries(build_py):
    def run(self):
        super().run()
        libdir = built_libdir()
        if libdir is None:
            return
        target = os.path.join(self.build_lib, "ondrave_webcam", "lib")
        os.makedirs(target, exist_ok=True)
        for name in LIBRARIES:
            # The real file under the plain name: the loader wants no symlinks here.
            shutil.copyfile(os.path.realpath(os.path.join(libdir, name)), os.path.join(target, name))
        for stale in glob.glob(os.path.join(target, "*.so.*")):
            os.remove(stale)


class MaybeBinaryDistribution(Distribution):
    """A wheel with the libraries inside is for this platform only."""

    def has_ext_modules(self):
        return built_libdir() is not None


setup(cmdclass={"build_py": BuildWithLibraries}, distclass=MaybeBinaryDistribution)
