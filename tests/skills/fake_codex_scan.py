#!/usr/bin/env python3
"""A stand-in for the Codex command-line tool in skills scan tests.

"--version" prints a version line. With "app-server" among the arguments it writes
its arguments to $FAKE_CODEX_ARGS when set, then answers "initialize", and
"skills/config/write" with the requested state as "effectiveEnabled" (a skill named
"proto" gets a reply without it).
"""
import json
import os
import sys


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("codex-cli 0.77.0")
        return 0
    if "app-server" not in args:
        return 2
    log = os.environ.get("FAKE_CODEX_ARGS")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps(args) + "\n")
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message or "method" not in message:
            continue
        params = message.get("params") or {}
        if message["method"] == "initialize":
            result = {"userAgent": "fake-codex/0.77.0"}
        elif message["method"] == "skills/config/write":
            result = {} if params.get("name") == "proto" else {"effectiveEnabled": params.get("enabled")}
        else:
            result = {}
        sys.stdout.write(json.dumps({"id": message["id"], "result": result}) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
