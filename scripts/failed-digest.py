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
        # A test that ran out of time: what it printed before its stacks, then where the test's
        # own code stood in them.
        end = next((i for i, line in enumerate(lines) if line.startswith("stacks_on_timeout: ")), len(lines))
        picked = lines[max(0, end - keep):end] + test_frames(lines[end:], keep)
    return picked[:2 * keep]


def test_frames(stacks, keep):
    """The frames of the stacks in the tests' own sources, each once, under the process they
    are in: where a test that ran out of time was waiting."""
    found, seen, process = [], set(), None
    for line in stacks:
        if line.startswith("---- process "):
            process = line[len("---- "):]
            continue
        m = re.search(r" in (.+?) at (\S*/tests/\S+:\d+)\s*$", line)
        if m is None or process is None:
            continue
        # Without the frame's argument values, the last parenthesized part.
        function = re.sub(r" \([^()]*(?:\([^()]*\)[^()]*)*\)$", "", m.group(1))[:160]
        frame = f"{function} at {m.group(2).split('/tests/', 1)[1]}"
        if (process, frame) in seen:
            continue
        seen.add((process, frame))
        if not any(f == "  " + process[:MAX_LINE] for f in found):
            found.append("  " + process[:MAX_LINE])
        found.append("    " + frame)
    return (["stood in the tests' own code:"] + found[:keep]) if found else []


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
