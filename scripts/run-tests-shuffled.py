#!/usr/bin/env python3
"""Runs every GoogleTest program of a build folder once as a whole, in shuffled order.

ctest runs each case in a process of its own; this catches cases that only pass there
(state left behind by another case, an order the cases silently rely on). The programs
come from ctest's own list, each runs in its test folder with a time limit.

usage: run-tests-shuffled.py BUILD_DIR [--jobs N] [--timeout SECONDS] [--seed N]
"""

import argparse
import concurrent.futures
import json
import os
import random
import subprocess
import sys
import time


def gtest_programs(build_dir):
    """Each test program with its folder and whether ctest runs its cases alone (RUN_SERIAL)."""
    listing = subprocess.run(["ctest", "--show-only=json-v1"], cwd=build_dir, check=True,
                             capture_output=True, text=True).stdout
    programs = {}
    for test in json.loads(listing).get("tests", []):
        command = test.get("command") or []
        if not any(arg.startswith("--gtest_filter=") for arg in command[1:]):
            continue
        folder, serial = build_dir, False
        for prop in test.get("properties", []):
            if prop.get("name") == "WORKING_DIRECTORY":
                folder = prop["value"]
            if prop.get("name") == "RUN_SERIAL":
                serial = bool(prop["value"])
        programs.setdefault(command[0], (folder, serial))
    return sorted((program, folder, serial) for program, (folder, serial) in programs.items())


def run_one(program, folder, timeout, seed):
    args = [program, "--gtest_shuffle", f"--gtest_random_seed={seed}", "--gtest_also_run_disabled_tests",
            "--gtest_brief=1"]
    started = time.monotonic()
    try:
        done = subprocess.run(args, cwd=folder, capture_output=True, text=True, errors="replace",
                              timeout=timeout, stdin=subprocess.DEVNULL)
        code, output = done.returncode, done.stdout + done.stderr
    except subprocess.TimeoutExpired as expired:
        code = "timeout"
        output = (expired.stdout or b"").decode(errors="replace") if isinstance(expired.stdout, bytes) \
            else (expired.stdout or "")
    return program, code, output, time.monotonic() - started


def failure_lines(output, around=12, most=120, tail=20):
    """What a failed run printed of its failures (each with the lines after it), then its last lines."""
    lines = output.splitlines()
    kept = set()
    for at, line in enumerate(lines):
        if ": Failure" in line or "[  FAILED  ]" in line:
            kept.update(range(at, min(at + around, len(lines))))
    shown = sorted(kept)[:most]
    after = shown[-1] + 1 if shown else 0
    last = list(range(max(after, len(lines) - tail), len(lines)))
    picked = [lines[at] for at in shown]
    if shown and last:
        picked.append("[...]")
    picked.extend(lines[at] for at in last)
    return picked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--jobs", type=int, default=3)
    parser.add_argument("--timeout", type=int, default=900)
    parser.add_argument("--seed", type=int)
    options = parser.parse_args()
    seed = options.seed if options.seed is not None else random.randint(1, 99999)
    build_dir = os.path.abspath(options.build_dir)
    programs = gtest_programs(build_dir)
    if not programs:
        print("no test programs found in " + build_dir, file=sys.stderr)
        return 1
    failed = []

    def report(run):
        program, code, output, seconds = run.result()
        name = os.path.relpath(program, build_dir)
        if code == 0:
            print(f"ok      {name} ({seconds:.0f} s)", flush=True)
            return
        failed.append(name)
        print(f"FAILED  {name} ({code}, {seconds:.0f} s, seed {seed})", flush=True)
        print("\n".join("    " + line for line in failure_lines(output)), flush=True)

    # The programs whose cases ctest runs alone run here alone too, after the others.
    for jobs, alone in ((options.jobs, False), (1, True)):
        with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
            runs = [pool.submit(run_one, program, folder, options.timeout, seed)
                    for program, folder, serial in programs if serial == alone]
            for run in concurrent.futures.as_completed(runs):
                report(run)
    print(f"{len(programs) - len(failed)} of {len(programs)} test programs passed run whole and shuffled")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
