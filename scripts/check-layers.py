#!/usr/bin/env python3
"""Fails when an include points up a layer.

Every include is judged by the file it reaches, whatever its spelling: quotes or angle
brackets, a path relative to the including file ("../transport/x.h", "x.h") or to any include
folder the build gives (the repository's top and include/ folders, and every folder named by
include_directories or target_include_directories in a CMakeLists.txt of the tree). A spelling
that reaches no file of the tree is a system header. An include whose target is a macro, which
no reading of the text can follow, is refused in the checked folders.

libqz/: the core's folders are layers, lowest first, in the order of QZCORE_LAYERS in
libqz/CMakeLists.txt (the one place that lists them). A layer folder includes only its own
and lower layers; libqz/lib/ (the library flavour) may include every layer. Project headers
are spelt by folder ("libqz/<folder>/<file>.h" or the public "zinq/<file>.h"); libqz/ never
includes anything else of the tree (a daemon header, a test support header).

qzd/: with QZD_LAYERS in qzd/CMakeLists.txt (the daemon's folders, lowest first; "." names the
files directly in qzd/), a listed folder includes only its own and lower listed folders, and
the folders not listed (feature modules, programs/) sit above them all. Such a folder reaches
the listed ones only through its seam header (QZD_SEAMS below): no other of its files includes
a header of a listed folder, and no folder includes another's seam. Without that list the
daemon core (qzd/*.cpp|h and qzd/flavour/) never includes a feature module (every other folder
of qzd/, the programs/ that put them together included); it reaches the modules only through
its seams (qzd/engine.h, qzd/features.h, ...).

With --objects and the core's compiled objects (the qzcore objects of a build), it also fails
when a core object calls a function that a higher layer defines, include or not.

Usage: check-layers.py [repository root] [--objects OBJECT...]; exit status 1 and one line per
fault when any.
"""
import pathlib
import re
import subprocess
import sys

# A directive after comments are removed and continued lines joined: "#include", the GNU
# "#include_next" and "#import", then "<...>", "\"...\"" or anything else (a macro).
DIRECTIVE = re.compile(r'^\s*#\s*(include_next|include|import)\b\s*(.*)$')
SPELLED = re.compile(r'^(?:<([^>]+)>|"([^"]+)")')
LAYERS = re.compile(r"set\(\s*QZCORE_LAYERS\s+([^)]*)\)")
QZD_LAYERS = re.compile(r"set\(\s*QZD_LAYERS\s+([^)]*)\)")
INCLUDE_DIRS = re.compile(r"(?:target_)?include_directories\(([^)]*)\)")
SOURCES = ("*.cpp", "*.h", "*.c", "*.hpp", "*.cc", "*.inc")
# Folders that are no layer of their own: the library flavour uses every layer.
LIBQZ_ABOVE_ALL = "lib"
# Without QZD_LAYERS: the folders of qzd/ that belong to the daemon core; every other folder
# is a feature module (or, programs/, puts modules together) that the core does not include.
QZD_CORE_FOLDERS = ("flavour",)
# With QZD_LAYERS: the one header of each folder above the daemon core (module folders,
# programs/) that may include the core's folders; the folder's other files include it instead.
# A folder not named here does not reach the core at all.
QZD_SEAMS = {
    "pgm": "seam.h",
    "programs": "seam.h",
    "qrdp": "seam.h",
    "router": "seam.h",
    "secure": "seam.h",
    "web": "seam.h",
    "websecure": "seam.h",
    "xmlconf": "seam.h",
}


def sources(folder):
    found = set()
    for pattern in SOURCES:
        found.update(folder.rglob(pattern))
    return sorted(found)


def logical_lines(text):
    """(line number, text) of each logical line, with comments blanked out and backslash
    continuations joined, as the preprocessor sees them. String and character literals are
    kept whole, so that a "//" inside one is no comment."""
    out, line, start, number = [], [], 1, 1
    i, n = 0, len(text)
    while i < n:
        c = text[i]
        if c == "\\" and text.startswith("\n", i + 1):
            i += 2
            number += 1
            continue
        if c == "\n":
            out.append((start, "".join(line)))
            line = []
            number += 1
            start = number
            i += 1
            continue
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                # A continued line comment goes on on the next line.
                if text[i] == "\\" and text.startswith("\n", i + 1):
                    i += 1
                    number += 1
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            number += text.count("\n", i, end)
            line.append(" ")
            i = end
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            line.append(text[i:j + 1])
            i = j + 1
            continue
        line.append(c)
        i += 1
    if line:
        out.append((start, "".join(line)))
    return out


def includes(path):
    """(line number, spelling, quoted, target or None for a computed include)."""
    text = path.read_text(encoding="utf-8", errors="replace")
    for number, line in logical_lines(text):
        m = DIRECTIVE.match(line)
        if not m:
            continue
        rest = m.group(2).strip()
        s = SPELLED.match(rest)
        if s is None:
            yield number, rest, False, None
        else:
            yield number, s.group(0), s.group(2) is not None, s.group(1) or s.group(2)


def checked_includes(path, rel, faults):
    """(where, spelling, quoted, target) of each include whose target can be read; an include
    through a macro is a fault of its own."""
    for number, spelling, quoted, target in includes(path):
        where = f"{rel}:{number}"
        if target is None:
            faults.append(f"{where}: {spelling}: an include through a macro cannot be checked")
        else:
            yield where, spelling, quoted, target


def include_folders(root):
    """The folders an include may be relative to: the top, include/, and every folder that a
    CMakeLists.txt of the tree adds, in the order met."""
    folders = [root / "include", root]
    for listing in sorted(root.rglob("CMakeLists.txt")):
        if "build" in listing.relative_to(root).parts[:1]:
            continue
        text = listing.read_text(encoding="utf-8", errors="replace")
        for m in INCLUDE_DIRS.finditer(text):
            for word in m.group(1).split():
                if word in ("PRIVATE", "PUBLIC", "INTERFACE", "SYSTEM", "BEFORE", "AFTER"):
                    continue
                word = word.replace("${PROJECT_SOURCE_DIR}", str(root))
                word = word.replace("${CMAKE_SOURCE_DIR}", str(root))
                word = word.replace("${CMAKE_CURRENT_SOURCE_DIR}", str(listing.parent))
                if "$" in word:
                    continue
                folder = pathlib.Path(word)
                if not folder.is_absolute():
                    folder = listing.parent / folder
                if folder.is_dir() and folder not in folders:
                    folders.append(folder)
    return folders


def reached(root, folders, path, target, quoted):
    """The files of the tree that the include may reach, relative to root: for quotes the
    including file's folder wins when the file is there (as the compiler looks there first);
    otherwise every include folder that has it (the folders differ between targets)."""
    if quoted:
        here = (path.parent / target).resolve()
        if here.is_file():
            return [here]
    hits = []
    for folder in folders:
        candidate = (folder / target).resolve()
        if candidate.is_file() and candidate not in hits:
            hits.append(candidate)
    top = root.resolve()
    # A spelling by project folder counts as that file also while it does not exist (yet).
    first = target.split("/")[0]
    spelled = (top / target).resolve()
    if first not in (".", "..") and (top / first).is_dir() and spelled not in hits:
        hits.append(spelled)
    return [hit for hit in hits if hit.is_relative_to(top)]


def read_list(root, listing, pattern, required):
    path = root / listing
    text = path.read_text(encoding="utf-8") if path.is_file() else ""
    m = pattern.search(text)
    if m is None:
        if required:
            sys.exit(f"check-layers: no {pattern.pattern.split()[1]} list in {listing}")
        return None
    return m.group(1).split()


def read_layers(root):
    return read_list(root, "libqz/CMakeLists.txt", LAYERS, True)


def check_libqz(root, folders, faults):
    layers = read_layers(root)
    rank = {name: i for i, name in enumerate(layers)}
    rank[LIBQZ_ABOVE_ALL] = len(layers)
    libqz = root / "libqz"
    top = root.resolve()
    for path in sources(libqz):
        rel = path.relative_to(root)
        if len(rel.parts) != 3:
            faults.append(f"{rel}: not in a layer folder of libqz/")
            continue
        own = rel.parts[1]
        if own not in rank:
            faults.append(f"{rel}: libqz/{own}/ is not in QZCORE_LAYERS")
            continue
        for where, spelling, quoted, target in checked_includes(path, rel, faults):
            hits = reached(root, folders, path, target, quoted)
            parts = target.split("/")
            if (quoted or hits) and parts[0] != "zinq" and (parts[0] != "libqz" or len(parts) != 3):
                faults.append(f"{where}: {spelling}: include core headers as "
                              '"libqz/<folder>/..."')
            for hit in hits:
                reach = hit.relative_to(top).parts
                if reach[:2] == ("include", "zinq"):
                    continue
                if reach[0] != "libqz" or len(reach) != 3:
                    faults.append(f"{where}: {spelling}: reaches {'/'.join(reach)}, outside "
                                  "the core")
                    continue
                folder = reach[1]
                if folder not in rank:
                    faults.append(f"{where}: {spelling}: libqz/{folder}/ is not in QZCORE_LAYERS")
                elif rank[folder] > rank[own]:
                    faults.append(f"{where}: {spelling}: {own} may not use {folder}, a higher "
                                  "layer")


def qzd_folder(rel):
    """The folder of a qzd/ file relative to root: "." for the files directly in qzd/."""
    return "." if len(rel.parts) == 2 else rel.parts[1]


def qzd_includes(root, folders, path, rel, faults):
    """(where, spelling, file reached relative to root) of each include of `path` that reaches a
    file of qzd/."""
    top = root.resolve()
    for where, spelling, quoted, target in checked_includes(path, rel, faults):
        for hit in reached(root, folders, path, target, quoted):
            reach = hit.relative_to(top)
            if reach.parts[0] == "qzd":
                yield where, spelling, reach


def check_qzd(root, folders, faults):
    qzd = root / "qzd"
    if not qzd.is_dir():
        return
    layers = read_list(root, "qzd/CMakeLists.txt", QZD_LAYERS, False)
    for path in sources(qzd):
        rel = path.relative_to(root)
        own = qzd_folder(rel)
        if layers is None and own != "." and own not in QZD_CORE_FOLDERS:
            continue
        if layers is not None and own not in layers:
            check_module(root, folders, path, rel, layers, faults)
            continue
        for where, spelling, reach in qzd_includes(root, folders, path, rel, faults):
            folder = qzd_folder(reach)
            if layers is None:
                if folder != "." and folder not in QZD_CORE_FOLDERS:
                    faults.append(f"{where}: {spelling}: the daemon core reaches "
                                  f"qzd/{folder}/ only through its seams")
            elif folder not in layers or layers.index(folder) > layers.index(own):
                faults.append(f"{where}: {spelling}: qzd/{own} may not use qzd/{folder}, "
                              "a higher layer")


def is_seam(rel):
    """True for the seam header of the qzd/ folder that `rel` (relative to root) is in."""
    return len(rel.parts) == 3 and QZD_SEAMS.get(rel.parts[1]) == rel.parts[2]


def check_module(root, folders, path, rel, layers, faults):
    """A file of a folder above the daemon core's: only the folder's seam header includes the
    core's folders, and only the folder's own files include its seam."""
    own = qzd_folder(rel)
    for where, spelling, reach in qzd_includes(root, folders, path, rel, faults):
        folder = qzd_folder(reach)
        if folder in layers and not is_seam(rel):
            seam = QZD_SEAMS.get(own)
            through = f"through qzd/{own}/{seam}" if seam else "not at all (it has no seam)"
            faults.append(f"{where}: {spelling}: qzd/{own}/ reaches qzd/{folder} only "
                          f"{through}")
        elif folder != own and is_seam(reach):
            faults.append(f"{where}: {spelling}: the seam of qzd/{folder}/ is its own")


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
    folders = include_folders(root)
    check_libqz(root, folders, faults)
    check_qzd(root, folders, faults)
    check_calls(root, objects, faults)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
