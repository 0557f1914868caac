#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Lists every skipped test of the given CTest JUnit files with its reason, so
a skip shows in CI's log and is not hidden behind "100% tests passed"."""
import sys
import xml.etree.ElementTree as ET


def reason(out: str) -> str:
    # GoogleTest prints "file:line: Skipped", the message, then "[  SKIPPED ]".
    lines = out.splitlines()
    for i, line in enumerate(lines):
        if line.endswith(": Skipped"):
            message = []
            for follow in lines[i + 1:]:
                if follow.startswith("[  SKIPPED ]"):
                    break
                message.append(follow.strip())
            return " ".join(m for m in message if m) or "no reason given"
        # Tests other than GoogleTest's print "Skipped: REASON".
        if line.startswith("Skipped: "):
            return line[len("Skipped: "):]
    return "no reason given"


def main(args):
    # --only-skipped: print nothing for a file without skips.
    only_skipped = "--only-skipped" in args
    paths = [a for a in args if a != "--only-skipped"]
    for path in paths:
        suite = ET.parse(path).getroot()
        skipped = [case for case in suite.iter("testcase")
                   if case.get("status") in ("notrun", "skipped") or case.find("skipped") is not None]
        if only_skipped and not skipped:
            continue
        print(f"-- {path}: {len(skipped)} skipped")
        for case in skipped:
            out = case.findtext("system-out") or ""
            print(f"   {case.get('name')}: {reason(out)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
