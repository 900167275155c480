#!/usr/bin/env python3
# A scripted stand-in for `codex app-server --stdio` used by the projection tests.
# FAKE_SCRIPT names a JSON file: method -> list of answers ({"result": ...} or
# {"error": ...}, or {"silent": true} for a request left unanswered), taken in order with
# the last one repeated; "after:<method>" -> the notifications sent after answering that method. Every start and request is appended
# to the file FAKE_LOG, one JSON object per line.
import json
import os
import sys

if len(sys.argv) < 3 or sys.argv[1:3] != ["app-server", "--stdio"]:
    sys.exit(64)

with open(os.environ["FAKE_SCRIPT"]) as f:
    script = json.load(f)
log = open(os.environ["FAKE_LOG"], "a")


def record(entry):
    log.write(json.dumps(entry) + "\n")
    log.flush()


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


record({"start": sys.argv[3:], "token": os.environ.get("LARKSPAN_SHARING_PROJECTION_TOKEN")})
for line in sys.stdin:
    msg = json.loads(line)
    method, ident = msg.get("method"), msg.get("id")
    if method is None:
        continue
    if method == "initialize":
        send({"id": ident, "result": {"userAgent": "fake"}})
        continue
    record({"method": method, "params": msg.get("params")})
    if ident is None:
        continue
    answers = script.get(method, [{"result": {}}])
    answer = answers.pop(0) if len(answers) > 1 else answers[0]
    if answer.get("silent"):
        continue
    send(dict(answer, id=ident))
    for note in script.get("after:" + method, []):
        send(note)
