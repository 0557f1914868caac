#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Counted instructions, repeatable on a noisy machine (valgrind's callgrind),
for the same figures as fresh_processes, each against the same baseline.

The C library picks its strstr for the CPU it sees, and valgrind's virtual
CPU is not the machine's: first the strstr the machine really gets is found,
and the tunables that make valgrind run that same one.

- The interposer's own instructions per dlopen call (self cost of its dlopen,
  strstr and the next dlopen excluded), and how many times it calls dlsym in
  a process, with a do-nothing next dlopen preloaded after it; and the whole
  cost per call, strstr included, as the name grows.
- Whole processes: the TLS job against the limit, the plain host and the
  peer; an empty program's start-up, broken down; the cheapest re-open; and
  python3 importing its C extension modules.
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
LENGTHS = [16, 64, 256, 1024, 4096]
# Tunables that change which string functions the C library picks; tried in
# turn until valgrind runs the machine's own strstr.
TUNABLE_CHOICES = ["", "glibc.cpu.hwcaps=-Fast_Unaligned_Load", "glibc.cpu.hwcaps=-AVX512F",
                   "glibc.cpu.hwcaps=-AVX512F,-Fast_Unaligned_Load", "glibc.cpu.hwcaps=-AVX2_Usable",
                   "glibc.cpu.hwcaps=-AVX512F,-AVX2,-Fast_Unaligned_Load"]
TUNABLES = ""


def environment(preload):
    env = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "GLIBC_TUNABLES")}
    if preload:
        env["LD_PRELOAD"] = preload
    if TUNABLES:
        env["GLIBC_TUNABLES"] = TUNABLES
    return env


def same_strstr(valgrind, variant):
    """Finds tunables under which valgrind runs the machine's own strstr."""
    global TUNABLES
    native = subprocess.run([variant], capture_output=True, text=True, check=True).stdout.strip()
    for choice in TUNABLE_CHOICES:
        env = {k: v for k, v in os.environ.items() if k != "GLIBC_TUNABLES"}
        if choice:
            env["GLIBC_TUNABLES"] = choice
        seen = subprocess.run([valgrind, "--tool=none", "-q", variant], capture_output=True, text=True,
                              env=env).stdout.strip()
        if seen == native:
            TUNABLES = choice
            print("strstr: the machine's is at libc+%s; valgrind runs the same one with GLIBC_TUNABLES=%s"
                  % (native, choice or "(none)"))
            return
    print("strstr: the machine's is at libc+%s, and no tunable made valgrind run it; "
          "the counts below use valgrind's own choice" % native)


def callgrind(valgrind, argv, preload):
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        env = environment(preload)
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


def total(valgrind, argv, preload):
    return profile(callgrind(valgrind, argv, preload), "", "")[2]


def compare(label, valgrind, measured, baseline):
    """One figure: whole-process instructions of measured against baseline."""
    m = total(valgrind, *measured)
    b = total(valgrind, *baseline)
    print("  %-76s %12d %12d %8.4fx  %+d" % (label, m, b, m / b, m - b))
    return m, b


def main():
    p = argparse.ArgumentParser(description=__doc__)
    for option in ("valgrind", "library", "no-runpath-library", "stub", "driver", "job", "empty", "reopen",
                   "strstr-variant", "python", "import-all"):
        p.add_argument("--" + option, required=option != "python", default="")
    a = p.parse_args()
    same_strstr(a.valgrind, a.strstr_variant)

    print("\nOwn instructions of the interposer's dlopen per call (%d calls each, strstr excluded):" % CALLS)
    worst = 0
    for name in NAMES:
        lines = callgrind(a.valgrind, [a.driver, str(CALLS), name], a.library + ":" + a.stub)
        self_ir, calls, _ = profile(lines, "libloadinterposer.so", "dlopen")
        dlsym = sum(n for callee, n in calls.items() if callee.startswith("dlsym"))
        scans = sum(n for callee, n in calls.items() if "strstr" in callee)
        per_call = self_ir / CALLS
        worst = max(worst, per_call)
        print("  %-76s %6.2f instructions, %d strstr calls, %d dlsym call(s)"
              % (name, per_call, scans, dlsym))
    print("  worst case: %.2f instructions of its own per call" % worst)

    header = "  %-76s %12s %12s %9s  %s" % ("figure: measured / baseline", "measured", "baseline", "ratio",
                                             "difference")
    print("\nOwn work per call, strstr included: interposed / next dlopen (%d calls, whole process):" % CALLS)
    print(header)
    for length in LENGTHS:
        argv = [a.driver, str(CALLS), "--length", str(length)]
        m, b = compare("non-matching name of %d B" % length, a.valgrind, (argv, a.library + ":" + a.stub),
                       (argv, a.stub))
        print("  %-76s %12.1f instructions per call" % ("", (m - b) / CALLS))

    print("\nWhole processes (instructions):")
    print(header)
    job = lambda how: [a.job, how]
    compare("TLS job: interposed / limit (host passes RTLD_DEEPBIND)", a.valgrind, (job("dlopen"), a.library),
            (job("deepbind"), None))
    compare("TLS job: interposed / plain host (RTLD_GLOBAL)", a.valgrind, (job("dlopen"), a.library),
            (job("dlopen"), None))
    compare("TLS job: interposed / peer (dlmopen namespace)", a.valgrind, (job("dlopen"), a.library),
            (job("dlmopen"), None))
    compare("empty program: the two shells / nothing", a.valgrind, ([a.empty], "libdl.so.2:libpthread.so.0"),
            ([a.empty], None))
    compare("empty program: the library without its run path / nothing", a.valgrind,
            ([a.empty], a.no_runpath_library), ([a.empty], None))
    compare("empty program: the full library / nothing", a.valgrind, ([a.empty], a.library), ([a.empty], None))
    m, b = compare("cheapest re-open, 1000 in a fresh process: interposed / nothing", a.valgrind,
                   ([a.reopen, "1000"], a.library), ([a.reopen, "1000"], None))
    print("  %-76s %12.1f instructions per re-open" % ("", (m - b) / 1000))
    if a.python:
        compare("python3 importing every C extension module: interposed / nothing", a.valgrind,
                ([a.python, a.import_all], a.library), ([a.python, a.import_all], None))


if __name__ == "__main__":
    sys.exit(main())
