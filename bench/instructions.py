#!/usr/bin/env python3
"""Counted instructions, repeatable on a noisy machine (valgrind's callgrind).

- The interposer's own instructions per dlopen call (self cost of its dlopen,
  strstr and the next dlopen excluded), and how many times it calls dlsym in
  a process, with a do-nothing next dlopen preloaded after it.
- The whole TLS job in a fresh process (instructions of the whole process):
  through the interposer against a plain RTLD_GLOBAL load and a dlmopen
  namespace.
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile

CALLS = 10000
NAMES = ["libm.so.6", "libcrypto.so.3", "/usr/lib/x86_64-linux-gnu/libssl.so.3",
         "/opt/vendor/product/lib/plugins/network/transport/libtransport-plugin.so.12"]


def callgrind(valgrind, argv, preload):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"}
        if preload:
            env["LD_PRELOAD"] = preload
        subprocess.run([valgrind, "--tool=callgrind", "--compress-strings=no", "--compress-pos=no",
                        "--callgrind-out-file=" + out] + argv, env=env, check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        with open(out) as f:
            return f.read().splitlines()


def profile(lines, object_part, function):
    """Self instructions of one function and its calls to each callee."""
    ob = fn = cfn = None
    self_ir = 0
    calls = {}
    total = 0
    after_calls = False
    for line in lines:
        if line.startswith("ob="):
            ob = line[3:]
        elif line.startswith("fn="):
            fn = line[3:]
        elif line.startswith("cfn="):
            cfn = line[4:]
        elif line.startswith("calls="):
            if ob and object_part in ob and fn == function:
                calls[cfn] = calls.get(cfn, 0) + int(line[6:].split()[0])
            after_calls = True
        elif line.startswith("summary:") or line.startswith("totals:"):
            total = int(line.split()[1])
        elif re.match(r"^\d+ \d+", line):
            if after_calls:
                after_calls = False  # inclusive cost of the call just named
            elif ob and object_part in ob and fn == function:
                self_ir += int(line.split()[1])
    return self_ir, calls, total


def main():
    p = argparse.ArgumentParser(description=__doc__)
    p.add_argument("--valgrind", required=True)
    p.add_argument("--library", required=True)
    p.add_argument("--stub", required=True)
    p.add_argument("--driver", required=True)
    p.add_argument("--job", required=True)
    a = p.parse_args()

    print("Own instructions of the interposer's dlopen per call (%d calls each):" % CALLS)
    worst = 0
    for name in NAMES:
        lines = callgrind(a.valgrind, [a.driver, name, str(CALLS)], a.library + ":" + a.stub)
        self_ir, calls, _ = profile(lines, "libloadinterposer.so", "dlopen")
        dlsym = sum(n for callee, n in calls.items() if callee.startswith("dlsym"))
        scans = sum(n for callee, n in calls.items() if "strstr" in callee)
        per_call = self_ir / CALLS
        worst = max(worst, per_call)
        print("  %-76s %6.2f instructions, %d strstr calls, %d dlsym call(s)"
              % (name, per_call, scans, dlsym))
    print("  worst case: %.2f instructions of its own per call" % worst)

    print("\nWhole process, load libssl + TLS context (instructions):")
    totals = {}
    for label, how, preload in (("plain global", "dlopen", None), ("interposed", "dlopen", a.library),
                                ("dlmopen", "dlmopen", None)):
        _, _, totals[label] = profile(callgrind(a.valgrind, [a.job, how], preload), "", "")
        print("  %-14s %12d" % (label, totals[label]))
    base = totals["plain global"]
    print("  interposed / plain global: %.3fx   dlmopen / plain global: %.3fx"
          % (totals["interposed"] / base, totals["dlmopen"] / base))


if __name__ == "__main__":
    sys.exit(main())
