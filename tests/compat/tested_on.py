#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""The README's "Tested on" table, made from what a test run really did: the
loader tests note each release and placement they ran a check under, and
only tests that passed count.

    tested_on.py [--check | --write] README JUNIT...

--write replaces the table between the README's markers; --check fails if
the table there is not the one the run gives. Without either it prints it."""
import re
import sys
import xml.etree.ElementTree as ET

BEGIN, END = "<!-- tested-on:begin -->", "<!-- tested-on:end -->"

# What each test suite checks, in words.
CHECKS = {
    "Isolation": "isolation",
    "KnownLimits": "known limits",
    "CallerAttribution": "run path and $ORIGIN",
    "FirstCall": "first call and races",
    "Lookup": "lookup",
    "PlatformContract": "platform contract and dlsym binding",
    "Placement": "placement",
    "DeploymentFaults": "deployment faults",
    "Stress": "first-call stress",
}


def table(junit_paths):
    seen = {}
    for path in junit_paths:
        for case in ET.parse(path).getroot().iter("testcase"):
            if case.get("status") != "run" or case.find("failure") is not None:
                continue
            for line in (case.findtext("system-out") or "").splitlines():
                m = re.match(r"tested-on: ([^|]+)\|([^|]+)\|([^|]+)\|([^.]+)\.\S+$", line.strip())
                if m:
                    loader, built, placed, suite = m.groups()
                    seen.setdefault((loader, placed), {}).setdefault(built, set()).add(CHECKS.get(suite, suite))
    rows = ["| glibc | placement | hosts | checked |", "|---|---|---|---|"]
    for (loader, placed) in sorted(seen):
        builds = seen[(loader, placed)]
        checks = sorted(set().union(*builds.values()))
        rows.append(f"| {loader} | {placed} | {'; '.join(sorted(builds))} | {', '.join(checks)} |")
    return "\n".join(rows) + "\n"


def main(argv):
    mode = argv[1] if len(argv) > 1 and argv[1].startswith("--") else None
    args = argv[2:] if mode else argv[1:]
    if len(args) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    readme, junits = args[0], args[1:]
    made = table(junits)
    if mode is None:
        sys.stdout.write(made)
        return 0
    text = open(readme).read()
    start, end = text.find(BEGIN), text.find(END)
    if start < 0 or end < start:
        print(f"{readme} has no {BEGIN} ... {END} markers", file=sys.stderr)
        return 1
    current = text[start + len(BEGIN):end].strip("\n") + "\n"
    if mode == "--write":
        with open(readme, "w") as f:
            f.write(text[:start + len(BEGIN)] + "\n" + made + text[end:])
        return 0
    if current != made:
        print(f"{readme}'s Tested on table is not what this run tested; the run gives:\n{made}", file=sys.stderr)
        return 1
    print(f"{readme}'s Tested on table is what this run tested")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
