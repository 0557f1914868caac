# SPDX-License-Identifier: MIT
"""Imports every C extension module of the interpreter's own library: a
dlopen-heavy real program. Prints how many were imported."""
import importlib
import os
import sysconfig

directory = sysconfig.get_config_var("DESTSHARED")
imported = 0
for entry in sorted(os.listdir(directory)):
    if entry.endswith(".so"):
        try:
            importlib.import_module(entry.split(".")[0])
            imported += 1
        except Exception:
            pass
print(f"imported={imported}")
