"""Writes the C++ source of vorpix._ban_data from the word list.

    python gen_ban_data.py WORDS.txt OUT.cpp

The list (UTF-8, one word a line, blank lines skipped) is pickled with a
fixed protocol and XOR-enciphered with a fixed key, so the same list always
gives the same bytes.  The module exposes the result as `_ED` and the key as
`_EK`.  This script runs at build time only; it is not installed.
"""

import pathlib
import pickle
import sys

PROTOCOL = 4
KEY = b"vorpix/wordgate\x9d\x3c\xe1\x58\x07"


def xor(data: bytes, key: bytes) -> bytes:
    return bytes(b ^ key[i % len(key)] for i, b in enumerate(data))


def c_array(name: str, data: bytes) -> str:
    rows = []
    for i in range(0, len(data), 16):
        rows.append("    " + ", ".join(f"0x{b:02x}" for b in data[i : i + 16]) + ",")
    body = "\n".join(rows) if rows else "    0,"
    return f"const unsigned char {name}[] = {{\n{body}\n}};\nconst Py_ssize_t {name}_len = {len(data)};\n"


def main() -> None:
    src, out = map(pathlib.Path, sys.argv[1:3])
    words = [line.strip() for line in src.read_text(encoding="utf-8").splitlines()]
    words = [w for w in words if w]
    blob = xor(pickle.dumps(words, protocol=PROTOCOL), KEY)
    text = f"""// Generated from {src.name} by {pathlib.Path(__file__).name}; do not edit.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {{

{c_array("enciphered", blob)}
{c_array("key", KEY)}
int exec_module(PyObject* m) {{
    if (PyModule_Add(m, "_ED", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(enciphered), enciphered_len)) < 0)
        return -1;
    return PyModule_Add(m, "_EK", PyBytes_FromStringAndSize(reinterpret_cast<const char*>(key), key_len));
}}

PyModuleDef_Slot slots[] = {{
    {{Py_mod_exec, reinterpret_cast<void*>(exec_module)}},
    {{Py_mod_multiple_interpreters, Py_MOD_PER_INTERPRETER_GIL_SUPPORTED}},
    {{Py_mod_gil, Py_MOD_GIL_USED}},
    {{0, nullptr}},
}};

PyModuleDef module_def = {{
    PyModuleDef_HEAD_INIT, "_ban_data", "内置违禁词库（加密数据，构建时生成）。", 0, nullptr, slots, nullptr, nullptr, nullptr,
}};

}}  // namespace

PyMODINIT_FUNC PyInit__ban_data(void) {{ return PyModuleDef_Init(&module_def); }}
"""
    out.parent.mkdir(parents=True, exist_ok=True)
    # Leave an unchanged file alone so that a rebuild does not recompile it.
    if not out.exists() or out.read_text(encoding="utf-8") != text:
        out.write_text(text, encoding="utf-8")


if __name__ == "__main__":
    main()
