"""Prints where the Python SDK goes under the prefix given as the argument,
relative to it: the folder that this interpreter searches (sysconfig's
"purelib") when that lies under the prefix, as Debian's python3 does with
/usr/local; else the folder that this interpreter, or a venv of it, placed
at that prefix searches (the "posix_prefix" scheme: lib/pythonX.Y/site-packages)."""

import os
import sys
import sysconfig

prefix = os.path.abspath(sys.argv[1])
purelib = os.path.abspath(sysconfig.get_path("purelib"))
if os.path.commonpath([prefix, purelib]) != prefix:
    purelib = sysconfig.get_path("purelib", "posix_prefix",
                                 vars={"base": prefix, "platbase": prefix})
print(os.path.relpath(purelib, prefix))
