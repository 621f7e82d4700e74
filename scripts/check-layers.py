#!/usr/bin/env python3
"""Fails when an include points up a layer.

libqz/: the core's folders are layers, lowest first, in the order of QZCORE_LAYERS in
libqz/CMakeLists.txt (the one place that lists them). A layer folder includes only its own
and lower layers; libqz/lib/ (the library flavour) may include every layer. Project headers
are included by folder ("libqz/<folder>/<file>.h" or the public "zinq/<file>.h"); libqz/
never includes a daemon header.

qzd/: the daemon core (qzd/*.cpp|h and qzd/flavour/) never includes a feature module (every
other folder of qzd/, the programs/ that put them together included); it reaches the modules
only through its seams (qzd/engine.h, qzd/features.h, ...).

Usage: check-layers.py [repository root]; exit status 1 and one line per fault when any.
"""
import pathlib
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
LAYERS = re.compile(r"set\(\s*QZCORE_LAYERS\s+([^)]*)\)")
SOURCES = ("*.cpp", "*.h")
# Folders that are no layer of their own: the library flavour uses every layer.
LIBQZ_ABOVE_ALL = "lib"
# The folders of qzd/ that belong to the daemon core; every other folder is a feature module
# (or, programs/, puts modules together) that the core does not include.
QZD_CORE_FOLDERS = ("flavour",)


def sources(folder):
    for pattern in SOURCES:
        yield from sorted(folder.rglob(pattern))


def includes(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        for number, line in enumerate(f, 1):
            m = INCLUDE.match(line)
            if m:
                yield number, m.group(1)


def read_layers(root):
    text = (root / "libqz" / "CMakeLists.txt").read_text(encoding="utf-8")
    m = LAYERS.search(text)
    if m is None:
        sys.exit("check-layers: no QZCORE_LAYERS list in libqz/CMakeLists.txt")
    return m.group(1).split()


def check_libqz(root, faults):
    layers = read_layers(root)
    rank = {name: i for i, name in enumerate(layers)}
    rank[LIBQZ_ABOVE_ALL] = len(layers)
    libqz = root / "libqz"
    for path in sources(libqz):
        rel = path.relative_to(root)
        if len(rel.parts) != 3:
            faults.append(f"{rel}: not in a layer folder of libqz/")
            continue
        own = rel.parts[1]
        if own not in rank:
            faults.append(f"{rel}: libqz/{own}/ is not in QZCORE_LAYERS")
            continue
        for number, target in includes(path):
            where = f"{rel}:{number}"
            parts = target.split("/")
            if parts[0] == "zinq":
                continue
            if parts[0] != "libqz" or len(parts) != 3:
                faults.append(f'{where}: "{target}": include core headers as "libqz/<folder>/..."')
                continue
            folder = parts[1]
            if folder not in rank:
                faults.append(f'{where}: "{target}": libqz/{folder}/ is not in QZCORE_LAYERS')
            elif rank[folder] > rank[own]:
                faults.append(f'{where}: "{target}": {own} may not use {folder}, a higher layer')


def check_qzd(root, faults):
    qzd = root / "qzd"
    if not qzd.is_dir():
        return
    core = [p for p in sources(qzd) if p.parent == qzd or p.parent.name in QZD_CORE_FOLDERS]
    for path in core:
        rel = path.relative_to(root)
        for number, target in includes(path):
            parts = target.split("/")
            if parts[0] == "qzd" and len(parts) > 2 and parts[1] not in QZD_CORE_FOLDERS:
                faults.append(f'{rel}:{number}: "{target}": the daemon core reaches '
                              f"qzd/{parts[1]}/ only through its seams")


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).parent.parent)
    faults = []
    check_libqz(root, faults)
    check_qzd(root, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
