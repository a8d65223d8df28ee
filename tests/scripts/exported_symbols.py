#!/usr/bin/env python3
"""Checks the exports of libquorvel.so against the public headers.

Every symbol the shared library exports must be declared QUORVEL_API in
include/quorvel/ (a C function, a C++ function, or a member or the type
information of a QUORVEL_API class), and every such declaration must be
exported. The SONAME must carry the major version.

usage: exported_symbols.py LIBQUORVEL_SO INCLUDE_DIR MAJOR
"""
import pathlib
import re
import subprocess
import sys


def exported(library):
    out = subprocess.run(["nm", "-D", "--defined-only", "-C", library],
                         check=True, capture_output=True, text=True).stdout
    names = set()
    for line in out.splitlines():
        symbol = line.split(" ", 2)[2]
        symbol = re.sub(r"^(typeinfo name for|typeinfo for|vtable for) ", "", symbol)
        symbol = re.sub(r"\(.*$", "", symbol)  # the parameters
        names.add(re.sub(r"^quorvel::(v1::)?", "", symbol))
    return names


def declared(include):
    names = set()
    for header in sorted(pathlib.Path(include, "quorvel").iterdir()):
        text = re.sub(r"//[^\n]*|/\*.*?\*/", "", header.read_text(), flags=re.S)
        text = text.replace("#define QUORVEL_API", "")
        for match in re.finditer(r"QUORVEL_API\s+([^;{]*?)\b(\w+)\s*\(", text):
            names.add(match.group(2))
        for match in re.finditer(r"class QUORVEL_API (\w+)\s*\{(.*?)\n\};", text, re.S):
            cls, body = match.groups()
            names.add(cls)
            # Members defined in the library: declared, neither inline nor pure.
            for member in re.finditer(r"static [^;{()]*?\b(\w+)\s*\([^;{]*\)\s*;", body):
                names.add(f"{cls}::{member.group(1)}")
    return names


def main():
    library, include, major = sys.argv[1:4]
    have, want = exported(library), declared(include)
    failures = [f"exported but not declared QUORVEL_API: {n}" for n in sorted(have - want)]
    failures += [f"declared QUORVEL_API but not exported: {n}" for n in sorted(want - have)]
    dynamic = subprocess.run(["readelf", "-d", library], check=True, capture_output=True,
                             text=True).stdout
    if f"[libquorvel.so.{major}]" not in dynamic:
        failures.append(f"SONAME is not libquorvel.so.{major}")
    for line in failures:
        print(line)
    print(f"{len(have)} exported symbols, {len(want)} declared")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
