"""Prints where this Python finds modules under the prefix given, relative to it."""
import os
import site
import sys
import sysconfig

prefix = os.path.normpath(os.path.abspath(sys.argv[1]))
best = None
for path in sys.path + [site.getusersitepackages()]:
    path = os.path.normpath(os.path.abspath(path)) if path else ""
    if path.endswith("-packages") and path.startswith(prefix + os.sep):
        relative = os.path.relpath(path, prefix)
        if best is None or relative.count(os.sep) < best.count(os.sep):
            best = relative
if best is None:
    layout = sysconfig.get_path("platlib", "posix_prefix", vars={"base": prefix, "platbase": prefix})
    best = os.path.relpath(layout, prefix)
print(best)
