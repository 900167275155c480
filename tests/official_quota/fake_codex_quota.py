#!/usr/bin/env python3
# A stand-in for the Codex command line tool in the quota-read tests: answers
# "--version" and, as "app-server --stdio", the methods the quota read sends.
# FAKE_QUOTA_MODE: "ok" (default), "no-limits", "fail", "blank-plan", "account-fails",
# "silent" (never answers the rate limits), "silent-start" (never answers initialize).
import json
import os
import sys

if sys.argv[1:2] == ["--version"]:
    print("codex-cli 0.99.0")
    sys.exit(0)
if sys.argv[1:3] != ["app-server", "--stdio"]:
    sys.exit(64)

mode = os.environ.get("FAKE_QUOTA_MODE", "ok")
log = os.environ.get("FAKE_QUOTA_LOG")


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def note(text):
    if log:
        with open(log, "a") as f:
            f.write(text + "\n")


note("args " + " ".join(sys.argv[3:]))
note("pid " + str(os.getpid()))
note("home " + os.environ.get("CODEX_HOME", ""))
for line in sys.stdin:
    msg = json.loads(line)
    method, ident = msg.get("method"), msg.get("id")
    note("method " + str(method) + " " + json.dumps(msg.get("params")))
    if method == "initialize":
        if mode == "silent-start":
            continue
        send({"id": ident, "result": {"userAgent": "fake"}})
    elif method == "account/rateLimits/read":
        if mode == "silent":
            continue
        if mode == "fail":
            send({"id": ident, "error": {"code": -32000, "message": "not logged in"}})
        elif mode == "no-limits":
            send({"id": ident, "result": {"other": 1}})
        else:
            send({"id": ident, "result": {
                "rateLimits": {
                    "primary": {"usedPercent": 25, "windowDurationMins": 300, "resetsAt": 4000000000},
                    "secondary": {"usedPercent": 60.5, "windowDurationMins": 10080, "resetsAt": 4000100000},
                    "planType": "plus"},
                "ordinaryUsageAllowed": True}})
    elif method == "account/read":
        if mode == "account-fails":
            send({"id": ident, "error": {"code": -32000, "message": "no account"}})
        elif mode == "blank-plan":
            send({"id": ident, "result": {"account": {"planType": "  "}}})
        else:
            send({"id": ident, "result": {"account": {"planType": "pro"}}})
note("exit")
