#!/usr/bin/env python3
# A stand-in for `codex app-server --stdio` in the title tests. The scenario file named by
# TITLE_SCENARIO maps a method to its answers, used in turn (the last one repeats); an answer
# {"error": ...} is sent as a JSON-RPC error. After answering "turn/start" it sends the
# scenario's "notifications". Every request is appended to the file TITLE_REQUESTS.
import json
import os
import sys

if sys.argv[1:3] != ["app-server", "--stdio"]:
    sys.exit(64)
with open(os.environ["TITLE_SCENARIO"], encoding="utf-8") as f:
    scenario = json.load(f)
used = {}


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    msg = json.loads(line)
    method, ident = msg.get("method"), msg.get("id")
    if ident is None:
        continue
    if method == "initialize":
        send({"id": ident, "result": {"userAgent": "fake"}})
        continue
    with open(os.environ["TITLE_REQUESTS"], "a", encoding="utf-8") as log:
        log.write(json.dumps({"method": method, "params": msg.get("params")}) + "\n")
    answers = scenario.get(method)
    if answers is None:
        send({"id": ident, "error": {"code": -32601, "message": "unknown " + method}})
        continue
    n = used.get(method, 0)
    used[method] = n + 1
    answer = answers[min(n, len(answers) - 1)]
    if isinstance(answer, dict) and "error" in answer:
        send({"id": ident, "error": answer["error"]})
    else:
        send({"id": ident, "result": answer})
    if method == "turn/start":
        for note in scenario.get("notifications", []):
            send(note)
