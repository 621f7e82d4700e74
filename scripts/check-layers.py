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

With --objects and the core's compiled objects (the qzcore objects of a build), it also fails
when a core object calls a function that a higher layer defines, include or not.

Usage: check-layers.py [repository root] [--objects OBJECT...]; exit status 1 and one line per
fault when any.
"""
import pathlib
import re
import subprocess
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


def check_calls(root, objects, faults):
    """The core's compiled objects (<layer>/<file>.cpp.o): a call into a higher layer that
    needs no include of it (through a public zinq/ header) shows as an undefined symbol of a
    lower object that a higher one defines. Flavour functions are defined outside the core
    and are not reported."""
    layers = read_layers(root)
    rank = {name: i for i, name in enumerate(layers)}
    defined, undefined = {}, {}
    for obj in objects:
        path = pathlib.Path(obj)
        layer = path.parent.name
        if layer not in rank:
            continue
        name = f"{layer}/{path.name.removesuffix('.o')}"
        out = subprocess.run(["nm", "-P", str(path)], capture_output=True, text=True, check=True)
        for line in out.stdout.splitlines():
            fields = line.split()
            if len(fields) < 2:
                continue
            symbol, kind = fields[0], fields[1]
            if kind == "U":
                undefined.setdefault(name, set()).add(symbol)
            elif kind in "TDBR":
                defined[symbol] = name
    for name in sorted(undefined):
        for symbol in sorted(undefined[name]):
            owner = defined.get(symbol)
            if owner is not None and rank[owner.split("/")[0]] > rank[name.split("/")[0]]:
                faults.append(f"libqz/{name}: calls {symbol} of libqz/{owner}, a higher layer")


def main():
    args = sys.argv[1:]
    objects = []
    if "--objects" in args:
        at = args.index("--objects")
        objects = args[at + 1:]
        args = args[:at]
    root = pathlib.Path(args[0] if args else pathlib.Path(__file__).parent.parent)
    faults = []
    check_libqz(root, faults)
    check_qzd(root, faults)
    check_calls(root, objects, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
