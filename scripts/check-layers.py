#!/usr/bin/env python3
"""Checks the include direction between the top-level folders of src/.

A folder may include only folders of a rank listed before its own in LAYERS (the order
docs/architecture.md draws). One rank, the feature tier, is a set of folders side by side
(FEATURES): a feature may include every rank below the tier, never another feature, and only
app/ above it includes a feature. A top-level folder missing from the lists is an error: a new
subsystem takes its place in a list first. Prints every offending include and exits 1 when
there is one.
"""
import pathlib
import re
import sys

# The feature tier: one folder per feature subsystem, in no particular order (keep it sorted).
# A new feature adds its folder here (and to the ordered list in src/app/features.cpp).
FEATURES = ["auto_delegation", "capability_scan", "compat", "doctor", "image_gen", "local_cli_tasks", "login_vault", "memory", "mission", "official_quota", "quorvel", "remote", "sessions", "sharing", "skills", "tool_servers", "voice", "workspace"]

# Lowest first; a list entry is one rank whose folders never include each other.
# Keep in step with docs/architecture.md.
LAYERS = ["base", "platform", "settings", "database", "codex", "net", "service_identity", "proxy", "usage",
          "accounts", "commands", FEATURES, "app"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

NEW_FOLDER_HINT = ("a new feature subsystem adds it to FEATURES in scripts/check-layers.py "
                   "(see \"The feature tier\" in docs/architecture.md); any other folder takes its rank in LAYERS")


def ranks() -> dict[str, int]:
    rank: dict[str, int] = {}
    for i, entry in enumerate(LAYERS):
        for name in entry if isinstance(entry, list) else [entry]:
            rank[name] = i
    return rank


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    rank = ranks()
    features = set(FEATURES)
    problems: list[str] = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in rank:
            problems.append(f"src/{folder}/ is not in the layer lists: {NEW_FOLDER_HINT}")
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
            if here in features and there in features:
                problems.append(f"{file.relative_to(root)}: feature {here}/ may not include {target} "
                                f"(features never include each other: move what both need below the feature tier)")
            elif rank[there] > rank[here]:
                problems.append(f"{file.relative_to(root)}: {here}/ may not include {target} ({there}/ is above it)")
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
