#!/usr/bin/env python3
"""Checks the include direction between the top-level folders of src/.

A folder may include only folders of a rank listed before its own in LAYERS (the order
docs/architecture.md draws). One rank, the feature tier, is a set of folders side by side
(FEATURES): a feature may include every rank below the tier, never another feature, and only
app/ above it includes a feature. A top-level folder missing from the lists is an error: a new
subsystem takes its place in a list first. Prints every offending include and exits 1 when
there is one. Inside proxy/ the sub-folders keep an order of their own (PROXY_LAYERS) the same way.
"""
import pathlib
import re
import sys

# The feature tier: one folder per feature subsystem, in no particular order (keep it sorted).
# A new feature adds its folder here (and to the ordered list in src/app/features.cpp).
FEATURES = ["auto_delegation", "capability_scan", "compat", "doctor", "image_gen", "local_cli_tasks", "login_vault", "memory", "mission", "official_quota", "quorvel", "remote", "sessions", "sharing", "skills", "tool_servers", "voice", "workspace"]

# Lowest first; a list entry is one rank whose folders never include each other.
# Keep in step with docs/architecture.md.
LAYERS = ["base", "platform", "settings", "database", "codex", "net", "service_identity", "proxy", "providers",
          "usage", "accounts", "commands", FEATURES, "app"]

# The order inside proxy/, lowest first: a sub-folder includes only the sub-folders listed before it,
# so no two of them include each other. Keep in step with docs/architecture.md.
PROXY_LAYERS = ["usage", "core", "convert", "access_log", "upstream", "model_routing", "server", "relay",
                "forward", "endpoints"]

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)

NEW_FOLDER_HINT = ("a new feature subsystem adds it to FEATURES in scripts/check-layers.py "
                   "(see \"The feature tier\" in docs/architecture.md); any other folder takes its rank in LAYERS")


def ranks() -> dict[str, int]:
    rank: dict[str, int] = {}
    for i, entry in enumerate(LAYERS):
        for name in entry if isinstance(entry, list) else [entry]:
            rank[name] = i
    return rank


def proxy_problem(file: pathlib.Path, target: str, root: pathlib.Path) -> str | None:
    """The offence of an include from one proxy/ sub-folder into another, if it is one."""
    here = file.relative_to(root / "src").parts
    there = target.split("/")
    if len(here) < 3 or len(there) < 3 or here[1] == there[1]:
        return None
    if there[1] not in PROXY_LAYERS or here[1] not in PROXY_LAYERS:
        return None  # reported once per folder
    if PROXY_LAYERS.index(there[1]) > PROXY_LAYERS.index(here[1]):
        return (f"{file.relative_to(root)}: proxy/{here[1]}/ may not include {target} "
                f"(proxy/{there[1]}/ is above it inside proxy/)")
    return None


def main() -> int:
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent
    src = root / "src"
    rank = ranks()
    features = set(FEATURES)
    problems: list[str] = []
    for folder in sorted(p.name for p in src.iterdir() if p.is_dir()):
        if folder not in rank:
            problems.append(f"src/{folder}/ is not in the layer lists: {NEW_FOLDER_HINT}")
    if (src / "proxy").is_dir() and "proxy" in rank:
        for folder in sorted(p.name for p in (src / "proxy").iterdir() if p.is_dir()):
            if folder not in PROXY_LAYERS:
                problems.append(f"src/proxy/{folder}/ is not in PROXY_LAYERS: it takes its rank there")
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        parts = file.relative_to(src).parts
        if len(parts) < 2 or parts[0] not in rank:
            continue
        here = parts[0]
        for target in INCLUDE.findall(file.read_text(encoding="utf-8", errors="replace")):
            there = target.split("/")[0]
            if "/" not in target or there not in rank or not (src / target).is_file():
                continue
            if there == here:
                if here == "proxy" and (problem := proxy_problem(file, target, root)):
                    problems.append(problem)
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
