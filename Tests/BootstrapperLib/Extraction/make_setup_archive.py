#!/usr/bin/env python3
"""Packs a folder into a test archive with the fixture writer.

  make_setup_archive.py WRITER CONSTANTS_H FOLDER OUT [reverse]

Every file below FOLDER is stored under its relative name with '\\' between
folders, with a listfile (sorted names, or in reverse order with "reverse")
and attributes holding CRC-32 and MD5.
"""
import importlib.util
import json
import os
import sys


def main():
    writer, constants, folder, out = sys.argv[1:5]
    reverse = len(sys.argv) > 5 and sys.argv[5] == "reverse"
    module_spec = importlib.util.spec_from_file_location("write_fixture", writer)
    w = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(w)
    w.C = w.load_constants(constants)
    files = []
    for root, _, names in os.walk(folder):
        for n in names:
            path = os.path.join(root, n)
            rel = os.path.relpath(path, folder).replace(os.sep, "\\")
            files.append({"name": rel, "hex": open(path, "rb").read().hex()})
    files.sort(key=lambda f: f["name"], reverse=reverse)
    entries = 16
    while entries < 2 * (len(files) + 2):
        entries *= 2
    layout = {"version": 1, "sectorShift": 3, "hashEntries": entries, "files": files,
              "listfile": True, "attributes": 5}
    open(out, "wb").write(w.build_archive(layout))


if __name__ == "__main__":
    main()
