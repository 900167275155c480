#!/usr/bin/env python3
"""Checks the include direction between the top-level folders of src/.

A folder may include only folders of a rank listed before its own in LAYERS (the order
docs/architecture.md draws). One rank, the feature tier, is a set of folders side by side
(FEATURES): a feature may include every rank below the tier, never another feature, and only
app/ above it includes a feature. A top-level folder missing from the lists is an error: a new
subsystem takes its place in a list first. Prints every offending include and exits 1 when
there is one. Inside proxy/ the sub-folders keep an order of their own (PROXY_LAYERS) the same way.

It also checks that a file's namespace names its folder or the file (see namespace_problem), and
that files are opened by path only through the bounded reader (see plain_open_problems), that URLs are
read only through the one URL reader (see url_parse_problems), and that no statement holding a
`co_await` builds an aggregate temporary (see co_await_temporary_problems).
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

# A namespace block: closed by its `}  // namespace` comment or, when short, by a bare brace.
NAMESPACE = re.compile(r'^namespace (larkspan(?:::\w+)*) \{\n(?:(.*?)^\}  // namespace \1$|(.*?)^\}$)', re.M | re.S)
FORWARD_DECLARATION = re.compile(r'^\s*(?:(?:class|struct) \w+;|//.*)?\s*$')

# Folders left out of the namespace check while they are brought in line (none: every folder is checked).
NAMESPACE_UNCHECKED = []
# Folders whose files may stay in the root namespace: the vocabulary types every module uses
# unqualified (AppError, UniqueFd, Guarded, EventBus, Headers, LogThrottle).
ROOT_NAMESPACE_FOLDERS = ["base/support"]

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


def namespace_names(text: str) -> list[str]:
    """The larkspan namespaces a file opens, leaving out blocks of forward declarations only."""
    names = []
    for match in NAMESPACE.finditer(text):
        body = match.group(2) if match.group(2) is not None else match.group(3)
        if not all(FORWARD_DECLARATION.match(line) for line in body.splitlines()):
            names.append(match.group(1))
    return names


def names_the_place(namespace: str, folders: list[str], stem: str) -> bool:
    """True when the namespace's last part (detail aside) is a folder of the path, folders
    joined by '_' (codex_login_cache in codex/login_cache/), or whole words of the file's
    name (text in text_lines.hpp, api in sync_api.cpp)."""
    parts = [part for part in namespace.split("::")[1:] if part != "detail"]
    if not parts:
        return "/".join(folders) in ROOT_NAMESPACE_FOLDERS
    last = parts[-1]
    joined = {"_".join(folders[i:j]) for i in range(len(folders)) for j in range(i + 1, len(folders) + 1)}
    return last in joined or f"_{last}_" in f"_{stem}_"


def namespace_problem(file: pathlib.Path, src: pathlib.Path) -> str | None:
    """The offence of a file none of whose namespaces names its folder or the file."""
    parts = file.relative_to(src).parts
    if len(parts) < 2 or parts[0] in NAMESPACE_UNCHECKED:
        return None
    names = namespace_names(file.read_text(encoding="utf-8", errors="replace"))
    if not names or any(names_the_place(name, list(parts[:-1]), file.stem) for name in names):
        return None
    return (f"{file.relative_to(src.parent)}: its namespaces ({', '.join(names)}) name neither its folder "
            f"nor the file: name the namespace after one of them, or the file after the namespace")


# Files are opened by path through the bounded reader in base/config/files.cpp (non-blocking open,
# regular files only, a size cap, no link followed in the program's own folders). A plain
# std::ifstream, fopen or ::open of a path elsewhere is refused, except on a line that creates a file
# exclusively or opens a folder (O_EXCL / O_DIRECTORY: neither follows a link to a file nor waits on a
# pipe) and in the files below, each with the reason it must stay.
PLAIN_OPEN = re.compile(r'std::ifstream\b|\bifstream\b|\bfopen\s*\(|(?<![\w.>])::open\s*\(')
PLAIN_OPEN_SAFE_LINE = re.compile(r'O_EXCL|O_DIRECTORY')
PLAIN_OPEN_ALLOWED = {
    "src/base/config/files.cpp": "the bounded reader itself",
    "src/base/config/atomic_write.cpp": "reads /proc/self/status, a kernel file that never blocks",
    "src/app/crash_handler.cpp": "reads /proc/self/comm inside the crash handler, where nothing may allocate much",
    "src/sessions/cleanup/codex_running.cpp": "reads /proc/<pid>/comm of running processes",
    "src/base/runtime/child_start.cpp": "opens /dev/null as a child's stream",
    "src/base/runtime/listener_budget.cpp": "opens /dev/null as the descriptor kept in reserve for refusing clients",
    "src/base/runtime/process_tree.cpp": "reads /proc/<pid>/environ of the program's own leftover processes",
    "src/base/runtime/memory_release.cpp": "reads /proc/self/statm, a kernel file that never blocks",
    "src/platform/data_protection.cpp": "the key move's lock file: opened O_NOFOLLOW for flock, never read",
    "src/app/single_instance.cpp": "the single-instance lock file: opened O_NOFOLLOW for flock, never read",
    "src/app/context/generator/generate_context.cpp": "a build-time generator reading the tree's own sources",
    "src/codex/config_write/files.cpp": "reopens config.toml it has just written, O_NOFOLLOW, to fsync it",
    "src/workspace/apply/sessions.cpp": "appends to Codex's session_index.jsonl (O_NONBLOCK, regular file checked)",
}


def plain_open_problems(src: pathlib.Path) -> list[str]:
    """Plain opens of a path outside the bounded reader and the allowed files."""
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        name = file.relative_to(src.parent).as_posix()
        if name in PLAIN_OPEN_ALLOWED:
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            code = line.split("//", 1)[0]
            if PLAIN_OPEN.search(code) and not PLAIN_OPEN_SAFE_LINE.search(code):
                problems.append(f"{name}:{number}: opens a file by path without the bounded reader "
                                f"(base/config/files.hpp); use it, or add the file to PLAIN_OPEN_ALLOWED with the "
                                f"reason it must stay")
    return problems


# URLs are read through base/support/url_read (Boost.URL alone reads the name "127.0.0.1.evil.example"
# as the address 127.0.0.1). A direct call of Boost's parse of a whole URL or reference elsewhere is
# refused; comments and string literals are left out.
URL_PARSE = re.compile(r'\bparse_(?:uri|absolute_uri|uri_reference|relative_ref)\s*\(')
URL_READER = "src/base/support/url_read.cpp"


def url_parse_problems(src: pathlib.Path) -> list[str]:
    """Direct Boost.URL parses of a URL outside the one URL reader."""
    problems = []
    for file in sorted(src.rglob("*")):
        if file.suffix not in (".hpp", ".cpp", ".h"):
            continue
        name = file.relative_to(src.parent).as_posix()
        if name == URL_READER:
            continue
        code = code_only(file.read_text(encoding="utf-8", errors="replace"))
        for match in URL_PARSE.finditer(code):
            number = code.count("\n", 0, match.start()) + 1
            problems.append(f"{name}:{number}: reads a URL without the URL reader (base/support/url_read.hpp): "
                            f"use url_read::{match.group(0)[len('parse_'):].rstrip('( ')}")
    return problems


# g++ 12 destroys an aggregate-initialised temporary twice when its full-expression holds a co_await
# (`co_await f(Request{...})`, `co_await f({a, b})`, even `g(Agg{}) + co_await h()`). The check looks
# for the two spellings of such a temporary in every statement with a co_await: a braced init of a
# type-like name (a capitalised or std:: name followed by `{`) and a braced list passed as an argument.
# Lambda bodies are left out (they run in a frame of their own). Name the value first instead.
BRACED_TEMPORARY = re.compile(r"(?:\b(?:std::\w+|[\w:]*[A-Z]\w*)(?:<[^<>;]*>)?|[(,])\s*\{")
LAMBDA_HEAD = re.compile(r"\[[^\[\]]*\]\s*(?:\((?:[^()]|\([^()]*\))*\))?\s*(?:mutable\s*)?(?:->\s*[\w:<>, ]+?)?\s*\{")


def code_only(text: str) -> str:
    """The text with comments blanked and string and character literals emptied (lines kept)."""
    out: list[str] = []
    i, n = 0, len(text)
    while i < n:
        if text.startswith("//", i):
            j = text.find("\n", i)
            i = n if j < 0 else j
            continue
        if text.startswith("/*", i):
            j = text.find("*/", i + 2)
            j = n if j < 0 else j + 2
            out.append("\n" * text.count("\n", i, j))
            i = j
            continue
        raw = re.match(r'R"([^(\s]*)\(', text[i:i + 20]) if text[i] == "R" and (i == 0 or not text[i - 1].isalnum()) else None
        if raw:
            end = ")" + raw.group(1) + '"'
            j = text.find(end, i)
            j = n if j < 0 else j + len(end)
            out.append('""' + "\n" * text.count("\n", i, j))
            i = j
            continue
        if text[i] == '"' or (text[i] == "'" and not (i > 0 and text[i - 1].isalnum())):
            quote, j = text[i], i + 1
            while j < n and text[j] != quote and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(quote * 2)
            i = j + 1
            continue
        out.append(text[i])
        i += 1
    return "".join(out)


def statement_around(code: str, at: int) -> tuple[int, int]:
    """The bounds of the statement holding position `at` (outside parentheses, a brace or ';' ends it)."""
    depth, start = 0, at
    while start > 0:
        c = code[start - 1]
        if c in ")]":
            depth += 1
        elif c in "([":
            depth -= 1
        elif c in "{};" and depth <= 0:
            break
        start -= 1
    depth, end = 0, at
    while end < len(code):
        c = code[end]
        if c in "([{":
            depth += 1
        elif c in ")]}":
            if depth == 0:
                break
            depth -= 1
        elif c == ";" and depth == 0:
            break
        end += 1
    return start, end


def without_lambda_bodies(text: str) -> str:
    while match := LAMBDA_HEAD.search(text):
        depth, k = 1, match.end()
        while k < len(text) and depth:
            depth += {"{": 1, "}": -1}.get(text[k], 0)
            k += 1
        text = text[:match.start()] + "[lambda]" + text[k:]
    return text


def co_await_temporary_problems(file: pathlib.Path, src: pathlib.Path) -> list[str]:
    """Statements with a co_await that build a braced temporary, one line each."""
    code = code_only(file.read_text(encoding="utf-8", errors="replace"))
    problems: list[str] = []
    seen: set[int] = set()
    for match in re.finditer(r"\bco_await\b", code):
        start, end = statement_around(code, match.start())
        if start in seen:
            continue
        seen.add(start)
        statement = without_lambda_bodies(code[start:end])
        if temporary := BRACED_TEMPORARY.search(statement):
            line = code.count("\n", 0, start + temporary.end() - 1) + 1
            spelled = re.sub(r"\s+", "", temporary.group(0))
            problems.append(f"{file.relative_to(src.parent)}:{line}: a braced temporary in a statement with "
                            f"co_await (`{spelled}`): g++ 12 may destroy it twice; "
                            f"name the value in a statement of its own first")
    return problems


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
        if problem := namespace_problem(file, src):
            problems.append(problem)
        problems.extend(co_await_temporary_problems(file, src))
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
    problems.extend(plain_open_problems(src))
    problems.extend(url_parse_problems(src))
    for line in problems:
        print(line)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
