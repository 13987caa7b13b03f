# SPDX-License-Identifier: LGPL-2.1-or-later
"""Prints, relative to the prefix given, the directory this interpreter
reads packages from for that prefix; used by `cmake --install`."""

import os
import site
import sys
import sysconfig


def package_dir(prefix):
    prefix = os.path.realpath(prefix)

    def relative(path):
        return os.path.relpath(os.path.realpath(path), prefix)

    if os.path.realpath(site.getuserbase()) == prefix:
        return relative(site.getusersitepackages())
    # The site directories whether they exist yet or not (sys.path holds
    # only those that did when the interpreter started).
    for entry in site.getsitepackages():
        if relative(entry).startswith("lib" + os.sep):
            return relative(entry)
    return relative(sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))


if __name__ == "__main__":
    print(package_dir(sys.argv[1]))
