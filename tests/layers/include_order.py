#!/usr/bin/env python3
"""Checks every include in src/ against the floor order written in docs/ARCHITECTURE.md.

The program's code has one include root (src/), so the compiler lets any file include any other;
this check is what keeps dependencies pointing down. The order is the fenced block marked
"floors" in the architecture document, top floor first: one floor a line, the folders of a floor
(or files directly in src/) before the first run of two spaces, separated by commas. A folder may
include its own files and those of folders on lower floors, never a folder on its own floor or
above. A block marked "back-edges" lists includes that are allowed against the order for now, one
"<file under src/> -> <included path>" a line; a listed include that no longer occurs fails too,
so the list only shrinks.

Includes are resolved as the compiler does: a quoted path next to the including file first, then
under src/; angle brackets under src/ only. A path that names a folder of src/ counts even when
the file is missing. Paths that climb with ".." are refused: they hide which floor they reach.

Usage: include_order.py <src folder> <architecture document>
Prints one line per fault and exits with 1 when there is any.
"""

import os
import re
import sys

SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".cxx", ".h", ".hh", ".hpp", ".hxx", ".inc", ".inl",
                   ".ipp", ".tcc")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')


def fenced_block(text, name):
    """The lines of the fenced block whose info string is `name`, or None."""
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() == "```" + name:
            body = []
            for inner in lines[i + 1:]:
                if inner.strip().startswith("```"):
                    return body
                body.append(inner)
            return None
    return None


def read_order(doc_text):
    """(floor of each unit, listed back-edges, faults) from the document's text."""
    faults = []
    floors = fenced_block(doc_text, "floors")
    if floors is None:
        return {}, set(), ["the document has no fenced block marked \"floors\""]
    named = [line for line in floors if line.strip()]
    floor_of = {}
    for index, line in enumerate(named):
        height = len(named) - index  # top floor first
        units = re.split(r"\s{2,}", line.strip(), maxsplit=1)[0]
        for unit in (u.strip() for u in units.split(",")):
            if not unit:
                continue
            if unit in floor_of:
                faults.append(f"floors: {unit} is named twice")
            floor_of[unit] = height
    allowed = set()
    for line in fenced_block(doc_text, "back-edges") or []:
        line = line.strip()
        if not line:
            continue
        source, arrow, target = line.partition("->")
        if not arrow:
            faults.append(f"back-edges: \"{line}\" is not \"<file> -> <included path>\"")
            continue
        allowed.add((source.strip(), target.strip()))
    return floor_of, allowed, faults


def unit_of(rel_path):
    """The floor unit of a path under src/: its first folder, or the file itself."""
    return rel_path.split("/", 1)[0]


def source_files(src):
    for root, dirs, files in os.walk(src):
        dirs.sort()
        for name in sorted(files):
            if name.endswith(SOURCE_SUFFIXES):
                path = os.path.join(root, name)
                yield os.path.relpath(path, src).replace(os.sep, "/")


def resolve(src, rel_file, quote, target, units):
    """The included path relative to src/, or None for an include from outside src/."""
    if quote == '"':
        beside = os.path.normpath(os.path.join(src, os.path.dirname(rel_file), target))
        if os.path.isfile(beside):
            return os.path.relpath(beside, src).replace(os.sep, "/")
    if os.path.isfile(os.path.join(src, target)) or unit_of(target) in units:
        return os.path.normpath(target).replace(os.sep, "/")
    return None


def check(src, doc_path):
    """The faults, one text each."""
    with open(doc_path, encoding="utf-8") as f:
        floor_of, allowed, faults = read_order(f.read())
    if not floor_of:
        return faults
    doc = os.path.basename(doc_path)

    present = sorted(name for name in os.listdir(src)
                     if os.path.isdir(os.path.join(src, name)) or name.endswith(SOURCE_SUFFIXES))
    for unit in present:
        if unit not in floor_of:
            faults.append(f"src/{unit} is on no floor of {doc}")
    for unit in sorted(floor_of):
        if unit not in present:
            faults.append(f"{doc} names {unit} on a floor, but src/ has no {unit}")

    seen = set()
    for rel_file in source_files(src):
        here = unit_of(rel_file)
        with open(os.path.join(src, rel_file), encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            quote, target = match.group(1), match.group(2).strip()
            where = f"src/{rel_file}:{number}"
            if ".." in target.replace("\\", "/").split("/"):
                faults.append(f"{where}: \"{target}\" climbs with \"..\"; name it from src/")
                continue
            resolved = resolve(src, rel_file, quote, target, floor_of)
            if resolved is None:
                continue
            there = unit_of(resolved)
            if there == here or here not in floor_of or there not in floor_of:
                continue
            if floor_of[there] < floor_of[here]:
                continue
            if (rel_file, target) in allowed:
                seen.add((rel_file, target))
                continue
            relation = "its own floor" if floor_of[there] == floor_of[here] else "a higher floor"
            faults.append(f"{where}: {here} includes {target}, which is on {relation} "
                          f"(the floor order in {doc})")
    for source, target in sorted(allowed - seen):
        faults.append(f"back-edges: src/{source} no longer includes {target}; "
                      f"remove the line from {doc}")
    return faults


def main(argv):
    if len(argv) != 3:
        print("usage: include_order.py <src folder> <architecture document>", file=sys.stderr)
        return 2
    faults = check(argv[1], argv[2])
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
