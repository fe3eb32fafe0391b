"""The extension modules as csrc/modules.txt lists them (the one list that
the build reads too)."""

import pathlib

LIST = pathlib.Path(__file__).resolve().parents[1] / "csrc" / "modules.txt"


def read(path=LIST):
    names = []
    for line in path.read_text(encoding="utf-8").splitlines():
        line = line.strip()
        if line and not line.startswith("#"):
            names.append(line)
    return names


MODULES = read()
# Modules with callables to exercise; the data module holds constants only.
CODE_MODULES = [name for name in MODULES if name != "vorpix._ban_data"]
