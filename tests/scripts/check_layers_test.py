#!/usr/bin/env python3
"""The layer check on a small tree: each case adds one include (in any spelling the compiler
takes) to a clean tree of three layers and a daemon with one module (and, with the daemon's
folders in layers, a folder above them with its seam header), and the check must pass or name
the file; on a copy of the repository's own tree with one upward include added; and on two
compiled objects, one calling the other."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "check-layers.py"

CLEAN = {
    "libqz/CMakeLists.txt": "set(QZCORE_LAYERS base store msg)\n",
    "libqz/base/a.h": '#include "zinq/status.h"\n',
    "libqz/store/s.cpp": '#include "libqz/base/a.h"\n',
    "libqz/msg/m.cpp": '#include "libqz/store/s.h"\n#include "libqz/msg/m.h"\n',
    "libqz/msg/m.h": "#include <vector>\n",
    "libqz/lib/open.cpp": '#include "libqz/msg/m.h"\n',
    "qzd/daemon.cpp": '#include "qzd/engine.h"\n',
    "qzd/flavour/open.cpp": '#include "libqz/msg/m.h"\n',
    "qzd/qrdp/engine.cpp": '#include "qzd/engine.h"\n',
    "qzd/qrdp/engine.h": "",
    "qzd/programs/qzd.cpp": '#include "qzd/qrdp/engine.h"\n',
}

# A build that makes libqz/ an include folder: "msg/m.h" then names libqz/msg/m.h.
LIBQZ_FOLDER = {"CMakeLists.txt": "include_directories(${PROJECT_SOURCE_DIR}/libqz)\n"}
# The daemon's folders in layers: the top files, then qrdp/; programs/ is above them and
# reaches them through its seam header.
QZD_LAYERED = {"qzd/CMakeLists.txt": "set(QZD_LAYERS . qrdp)\n", "qzd/programs/p.h": "",
               "qzd/programs/seam.h": '#include "qzd/qrdp/engine.h"\n',
               "qzd/programs/qzd.cpp": '#include "qzd/programs/seam.h"\n'}

# (file, line added, the check passes[, files of the case])
CASES = [
    ("libqz/base/a.h", '#include "libqz/msg/m.h"', False),        # two layers up
    ("libqz/store/s.cpp", '#include "libqz/msg/m.h"', False),     # one layer up
    ("libqz/msg/m.cpp", '  #  include "libqz/base/a.h"', True),   # down is fine
    ("libqz/base/a.h", '#include "a2.h"', False),                 # not by folder
    ("libqz/msg/m.cpp", '#include "qzd/daemon.h"', False),        # the core never sees qzd/
    ("libqz/msg/m.cpp", '#include "libqz/extra/x.h"', False),     # a folder out of the list
    ("libqz/extra/x.cpp", '#include "libqz/base/a.h"', False),    # a folder out of the list
    ("libqz/lib/open.cpp", '#include "libqz/msg/m.h"', True),     # the flavour uses all
    ("libqz/base/a.h", '// #include "libqz/msg/m.h"', True),      # a comment
    ("qzd/daemon.cpp", '#include "qzd/qrdp/engine.h"', False),    # core into a module
    ("qzd/flavour/open.cpp", '#include "qzd/pgm/x.h"', False),    # any module folder
    ("qzd/stats.h", '#include "qzd/flavour/log.h"', True),        # flavour is core
    ("qzd/qrdp/engine.cpp", '#include "qzd/daemon.h"', True),     # a module uses the core
    # Every spelling that reaches a higher layer.
    ("libqz/base/a.h", '#include <libqz/msg/m.h>', False),        # angle brackets
    ("libqz/store/s.cpp", '#include "../msg/m.h"', False),        # relative to the file
    ("libqz/store/s.cpp", '#include <msg/m.h>', False, LIBQZ_FOLDER),  # to an include folder
    ("libqz/store/s.cpp", '#include "msg/m.h"', False, LIBQZ_FOLDER),
    ("libqz/store/s.cpp", '#include_next <libqz/msg/m.h>', False),
    ("libqz/store/s.cpp", '#import "libqz/msg/m.h"', False),
    ("libqz/store/s.cpp", '#/* a comment */include"libqz/msg/m.h"', False),
    ("libqz/store/s.cpp", '#include \\\n  "libqz/msg/m.h"', False),   # a continued line
    ("libqz/store/s.cpp", '#define UP "libqz/msg/m.h"\n#include UP', False),  # a macro
    ("libqz/store/s.cpp", '#include <support/x.h>', False, {"tests/support/x.h": "",
     "tests/CMakeLists.txt": "target_include_directories(t PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})\n"}),
    ("libqz/store/s.cpp", '#include <vector>', True),             # a system header
    ("libqz/store/s.cpp", '#include <msg/m.h>', True),            # no such include folder
    ("libqz/store/s.cpp", '/* #include "libqz/msg/m.h"\n */', True),  # inside a comment
    ("libqz/store/s.cpp", 'const char *s = "/*";\n#include "libqz/msg/m.h"', False),
    ("qzd/daemon.cpp", '#include "qrdp/engine.h"', False),         # relative to the file
    ("qzd/daemon.cpp", '#include <qzd/qrdp/engine.h>', False),
    ("qzd/flavour/open.cpp", '#include "../qrdp/engine.h"', False),
    # The daemon's folders in a list of layers.
    ("qzd/daemon.cpp", '#include "qzd/qrdp/engine.h"', False, QZD_LAYERED),
    ("qzd/daemon.cpp", '#include "programs/p.h"', False, QZD_LAYERED),   # above every layer
    ("qzd/qrdp/engine.cpp", '#include "../daemon.h"', True, QZD_LAYERED),
    ("qzd/programs/seam.h", '#include "qzd/daemon.h"', True, QZD_LAYERED),
    # Above the layers only the seam header includes them; the folder's other files, a folder
    # without a seam and another folder's files go through it or not at all.
    ("qzd/programs/qzd.cpp", '#include "qzd/qrdp/engine.h"', False, QZD_LAYERED),
    ("qzd/programs/p.h", '#include "../qrdp/engine.h"', False, QZD_LAYERED),
    ("qzd/programs/p.h", '#include "seam.h"', True, QZD_LAYERED),
    ("qzd/webrouting/pages.cpp", '#include <qzd/qrdp/engine.h>', False, QZD_LAYERED),
    ("qzd/web/pages.cpp", '#include "../programs/seam.h"', False, QZD_LAYERED),
    ("qzd/web/pages.cpp", '#include "qzd/programs/p.h"', True, QZD_LAYERED),
]

# The repository's own tree with an upward include added to each of these files: (file, line),
# each must be reported.
OWN_TREE = [
    ("libqz/base/pool.cpp", "#include <libqz/transport/transport.h>"),
    # The daemon's folders: a header or a source reaching a higher folder of QZD_LAYERS, in
    # any spelling, or a module.
    ("qzd/core/daemon.h", '#include "qzd/distribution/service.h"'),
    ("qzd/distribution/client.h", '#include "../clients/session.h"'),
    ("qzd/hoststatus/dinbox.cpp", '#include <qzd/manager/control.h>'),
    ("qzd/manager/go.h", '#include "qzd/startup/startup.h"'),
    ("qzd/startup/startup.cpp", '#include "qzd/flavour/log.h"'),
    ("qzd/core/features.cpp", '#include "../qrdp/packet.h"'),
    # A module file reaching the core past its folder's seam header.
    ("qzd/router/localclients.cpp", '#include "qzd/core/daemon.h"'),
]


def run(files):
    with tempfile.TemporaryDirectory() as root:
        for name, text in files.items():
            path = pathlib.Path(root) / name
            path.parent.mkdir(parents=True, exist_ok=True)
            path.write_text(text)
        done = subprocess.run([sys.executable, str(SCRIPT), root], capture_output=True, text=True)
        return done.returncode, done.stdout + done.stderr


def calls(caller, callee):
    """The check with --objects on two compiled objects: `caller`'s layer calls a function of
    `callee`'s layer."""
    with tempfile.TemporaryDirectory() as objects:
        built = []
        for layer, text in ((caller, "int up(void);\nint low(void) { return up(); }\n"),
                            (callee, "int up(void) { return 1; }\n")):
            source = pathlib.Path(objects) / f"{layer}.c"
            source.write_text(text)
            (pathlib.Path(objects) / layer).mkdir()
            obj = pathlib.Path(objects) / layer / f"{layer}.cpp.o"
            subprocess.run(["cc", "-c", str(source), "-o", str(obj)], check=True)
            built.append(str(obj))
        with tempfile.TemporaryDirectory() as root:
            listing = pathlib.Path(root) / "libqz" / "CMakeLists.txt"
            listing.parent.mkdir()
            listing.write_text(CLEAN["libqz/CMakeLists.txt"])
            done = subprocess.run([sys.executable, str(SCRIPT), root, "--objects", *built],
                                  capture_output=True, text=True)
            return done.returncode, done.stdout + done.stderr


def own_tree(repository, added):
    """The check on one copy of the repository (without builds) with each (file, line) of
    `added` appended to its file."""
    with tempfile.TemporaryDirectory() as scratch:
        root = pathlib.Path(scratch) / "tree"
        shutil.copytree(repository, root,
                        ignore=lambda folder, names: [n for n in names if n in ("build", ".git")])
        for name, line in added:
            path = root / name
            path.write_text(path.read_text() + line + "\n")
        done = subprocess.run([sys.executable, str(SCRIPT), str(root)], capture_output=True,
                              text=True)
        return done.returncode, done.stdout + done.stderr


def main():
    failures = []
    # A call up without an include (through a public header) is found in the objects.
    code, out = calls("base", "msg")
    if code != 1 or "libqz/base/base.cpp: calls up of libqz/msg/msg.cpp" not in out:
        failures.append(f"base calling msg: not reported (status {code}):\n{out}")
    code, out = calls("msg", "base")
    if code != 0:
        failures.append(f"msg calling base: refused:\n{out}")
    code, out = run(CLEAN)
    if code != 0:
        failures.append(f"clean tree refused:\n{out}")
    for name, line, passes, *extra in CASES:
        files = dict(CLEAN)
        files.update(extra[0] if extra else {})
        files[name] = files.get(name, "") + line + "\n"
        code, out = run(files)
        if passes and code != 0:
            failures.append(f"{name} + {line}: refused:\n{out}")
        if not passes and (code != 1 or not out.startswith(name + ":")):
            failures.append(f"{name} + {line}: not reported as a fault of {name} "
                            f"(status {code}):\n{out}")
    # The check reports every fault it finds, each on a line of its own that starts with the
    # file: one run on the tree with all of them added names each of those files, and no other.
    repository = SCRIPT.parents[1]
    code, out = own_tree(repository, OWN_TREE)
    named = {line.split(":", 1)[0] for line in out.splitlines()}
    if code != 1 or named != {name for name, _ in OWN_TREE}:
        failures.append(f"the repository with one upward include in each of "
                        f"{', '.join(name for name, _ in OWN_TREE)}: not reported exactly "
                        f"(status {code}):\n{out}")
    for failure in failures:
        print(failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
