"""Writes the case-fix table that `re` uses when it ignores case (the one
the wordgate module reads from `re._compiler` at run time) as a C++ array,
for the fuzz targets, which run without an interpreter.

    python fuzz/casefix.py OUT
"""

import re._compiler
import sys


def main(out):
    table = re._compiler._EXTRA_CASES
    items = []
    for key in sorted(table):
        items += [key, len(table[key]), *table[key]]
    body = ",\n".join(", ".join(f"0x{v:X}" for v in items[i:i + 12]) for i in range(0, len(items), 12))
    with open(out, "w") as f:
        f.write(f"// Written by fuzz/casefix.py from re._compiler._EXTRA_CASES of Python {sys.version.split()[0]}.\n"
                "#pragma once\n#include <cstdint>\n"
                f"inline constexpr uint32_t kCaseFix[] = {{\n{body}\n}};\n")


if __name__ == "__main__":
    main(sys.argv[1])
