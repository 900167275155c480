#!/usr/bin/env python3
"""A stand-in for the Codex command-line tool in remote-control tests.

"--version" prints a version line. "app-server --stdio" prints a banner that is not
JSON, then answers each request line: "initialize" with a user agent, every other
method with an echo of the method and params plus secret-like members the host must
scrub. A request whose params hold "exit": true ends the process. Lines it receives
are appended to $FAKE_APP_SERVER_LOG when set.
"""
import json
import os
import sys


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("codex-cli 0.77.0")
        return 0
    if args != ["app-server", "--stdio"]:
        print("unexpected arguments: %r" % (args,), file=sys.stderr)
        return 2
    log = os.environ.get("FAKE_APP_SERVER_LOG")
    sys.stdout.write("fake app-server starting\n\n")
    sys.stdout.flush()
    for line in sys.stdin:
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(line)
        message = json.loads(line)
        params = message.get("params") or {}
        if isinstance(params, dict) and params.get("exit"):
            return 0
        if "id" not in message or "method" not in message:
            continue
        if message["method"] == "initialize":
            result = {"userAgent": "fake-codex/0.77.0", "platform": "linux"}
        else:
            result = {"method": message["method"], "params": params, "apiKey": "sk-test",
                      "OPENAI_TOKEN": "t", "env": {"A": "1"}, "environment": "kept"}
        sys.stdout.write(json.dumps({"id": message["id"], "result": result}) + "\n")
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
