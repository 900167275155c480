#!/usr/bin/env python3
"""Checks the include direction between the top-level folders of src/.

A folder may include only folders listed before it in LAYERS (the order docs/architecture.md
draws). A top-level folder missing from LAYERS is an error: a new subsystem takes its place in
the list first. Prints every offending include and exits 1 when there is one.
"""
import pathlib
import re
import sys

# Lowest first. Keep in step with docs/architecture.md.
LAYERS = ["base", "platform", "settings", "database", "codex", "net", "service_identity", "proxy", "usage", "accounts", "tool_servers", "app"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    rank = {name: i for i, name in enumerate(LAYERS)}
    problems: list[str] = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in rank:
            problems.append(f"src/{folder}/ is not in the layer list of scripts/check-layers.py")
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        parts = file.relative_to(src).parts
        if len(parts) < 2 or parts[0] not in rank:
            continue
        here = parts[0]
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            there = target.split("/")[0]
            if "/" not in target or there == here or there not in rank or not (src / target).is_file():
                continue
            if rank[there] > rank[here]:
                problems.append(f"{file.relative_to(root)}: {here}/ may not include {target} ({there}/ is above it)")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
