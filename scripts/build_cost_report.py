#!/usr/bin/env python3
"""Summarises a build tree's .ninja_log: the compiler time of every step, the
20 most expensive steps, and for the worst translation unit the cost of each
header it includes directly (each compiled alone with the unit's own flags,
syntax only), so that a heavy header shows up by name."""
import json
import os
import shlex
import subprocess
import sys
import tempfile
import time


def steps(build):
    """The last record of each output in .ninja_log (a rebuilt output appears
    once per build), as (seconds, output)."""
    last = {}
    with open(os.path.join(build, ".ninja_log")) as log:
        for line in log:
            if line.startswith("#"):
                continue
            start, end, _, output, _ = line.rstrip("\n").split("\t")
            last[output] = (int(end) - int(start)) / 1000.0
    return sorted(((s, o) for o, s in last.items()), reverse=True)


def without_pch(args):
    """The arguments without the precompiled header (GCC's -include of the
    cmake_pch header, clang's -Xclang -include-pch / -include pairs)."""
    out = []
    i = 0
    while i < len(args):
        a = args[i]
        if a == "-Xclang" and i + 3 < len(args) and args[i + 1] in ("-include-pch", "-include"):
            i += 4
            continue
        if a == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]:
            i += 2
            continue
        if not a.startswith("-Winvalid-pch"):
            out.append(a)
        i += 1
    return out


def direct_headers(command, directory):
    """Headers the unit (or a file of its unity batch) includes directly,
    from GCC's -H trace."""
    args = without_pch(shlex.split(command))
    out = args.index("-o")
    args = args[:out] + args[out + 2:] + ["-fsyntax-only", "-H"]
    args = [a for a in args if a not in ("-MD",)]
    trace = subprocess.run(args, cwd=directory, capture_output=True, text=True).stderr
    # A unity batch includes its .cpp files at depth one; their own includes
    # are the headers that count, so .cpp levels are looked through.
    seen = []
    sources = [True]
    for line in trace.splitlines():
        dots = len(line) - len(line.lstrip("."))
        if dots == 0 or line[dots:dots + 1] != " ":
            continue
        path = line[dots + 1:]
        del sources[dots:]
        is_source = path.endswith((".cpp", ".cxx"))
        if all(sources) and not is_source and path not in seen:
            seen.append(path)
        sources.append(is_source)
    return args, seen


def header_cost(args, directory, header):
    """Seconds to compile a unit that includes only `header`, with the flags of
    the worst unit (its precompiled header left out, so each header pays for
    what it pulls in)."""
    with tempfile.NamedTemporaryFile("w", suffix=".cpp", delete=False) as unit:
        unit.write(f'#include "{header}"\n')
    flags = [a for a in args[1:] if a not in ("-c", "-H") and not a.endswith((".cxx", ".cpp"))]
    began = time.monotonic()
    subprocess.run([args[0]] + flags + [unit.name], cwd=directory, capture_output=True)
    os.unlink(unit.name)
    return time.monotonic() - began


def main():
    build = sys.argv[1]
    records = steps(build)
    total = sum(s for s, _ in records)
    print(f"compiler time over {len(records)} steps: {total / 60:.1f} min")
    print("20 most expensive steps:")
    for seconds, output in records[:20]:
        print(f"  {seconds:7.1f} s  {output}")
    commands = {}
    with open(os.path.join(build, "compile_commands.json")) as f:
        for entry in json.load(f):
            args = shlex.split(entry["command"])
            output = args[args.index("-o") + 1]
            commands[os.path.normpath(os.path.join(entry["directory"], output))] = entry
    for _, output in records:
        entry = commands.get(os.path.normpath(os.path.abspath(os.path.join(build, output))))
        if entry is not None:
            break
    else:
        return
    print(f"direct headers of {output}, each compiled alone (syntax only):")
    args, headers = direct_headers(entry["command"], entry["directory"])
    costs = sorted(((header_cost(args, entry["directory"], h), h) for h in headers), reverse=True)
    for seconds, header in costs[:15]:
        print(f"  {seconds:6.2f} s  {header}")


if __name__ == "__main__":
    main()
