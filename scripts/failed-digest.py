#!/usr/bin/env python3
"""Prints, for each test that failed in a build directory's last ctest run, where it failed:
its failed assertions (file:line and the lines that say what differed) or, for a test that ran
out of time, the last lines it printed. CI prints this at the very end of a red suite, where
a reader of the log's tail sees it first.

Usage: failed-digest.py <build directory> [lines per test]
"""
import re
import sys
from pathlib import Path

MAX_LINE = 300


def failed_names(temp: Path):
    listing = temp / "LastTestsFailed.log"
    if not listing.exists():
        return []
    names = []
    for line in listing.read_text(errors="replace").splitlines():
        _, _, name = line.partition(":")
        if name:
            names.append(name.strip())
    return names


def outputs(log: Path):
    """Each test's output in the run's log, by name."""
    found = {}
    name, lines, inside = None, [], False
    for line in log.read_text(errors="replace").splitlines():
        m = re.match(r"^\d+/\d+ Testing: (.+)$", line)
        if m:
            name, lines, inside = m.group(1).strip(), [], False
            continue
        if name is None:
            continue
        if line.startswith("Output:"):
            inside = True
            continue
        if inside and line.startswith("<end of output>"):
            found[name] = lines
            inside = False
            continue
        if inside and not line.startswith("-" * 20):
            lines.append(line)
    return found


def digest(lines, keep):
    """The failed assertions with the lines after each, or else the output's last lines."""
    picked = []
    for i, line in enumerate(lines):
        if ": Failure" in line or "Sanitizer" in line or "FATAL" in line:
            picked.extend(lines[i:i + 4])
            picked.append("")
    if not picked:
        # A test that ran out of time: what it printed before its stacks.
        end = next((i for i, line in enumerate(lines) if line.startswith("stacks_on_timeout: ")), len(lines))
        picked = lines[max(0, end - keep):end]
    return picked[:keep]


def main():
    build = Path(sys.argv[1])
    keep = int(sys.argv[2]) if len(sys.argv) > 2 else 12
    temp = build / "Testing" / "Temporary"
    names = failed_names(temp)
    if not names:
        return 0
    logs = outputs(temp / "LastTest.log") if (temp / "LastTest.log").exists() else {}
    print(f"where the {len(names)} failed test(s) stood:")
    for name in names:
        print(f"== {name}")
        if name not in logs:
            print("   (its output is not in the run's log)")
        for line in digest(logs.get(name, []), keep):
            print("   " + (line if len(line) <= MAX_LINE else line[:MAX_LINE] + " ..."))
    return 0


if __name__ == "__main__":
    sys.exit(main())
