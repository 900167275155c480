#!/usr/bin/env python3
"""A scripted stand-in for Codex's app-server: reads one JSON request per line, logs each
message it receives to $FAKE_APP_LOG, and answers as the scenario in $FAKE_APP_SCENARIO
says (a JSON object; every key optional)."""
import json
import os
import sys

scenario = {}
if os.environ.get("FAKE_APP_SCENARIO"):
    with open(os.environ["FAKE_APP_SCENARIO"]) as f:
        scenario = json.load(f)
log = open(os.environ["FAKE_APP_LOG"], "a") if os.environ.get("FAKE_APP_LOG") else None


def send(message):
    sys.stdout.write(json.dumps(message) + "\n")
    sys.stdout.flush()


if scenario.get("exitWithStderr"):
    for n in range(scenario["exitWithStderr"]):
        sys.stderr.write("line %d %s\n" % (n, "x" * (400 if n == 5 else 3)))
    sys.stderr.write(scenario.get("lastStderr", "") + "\n")
    sys.stderr.flush()
    sys.exit(3)

if scenario.get("pidFile"):
    with open(scenario["pidFile"], "w") as f:
        f.write(str(os.getpid()))

print("Codex app-server starting (not JSON)", flush=True)
threads = 0
turns = 0
for line in sys.stdin:
    message = json.loads(line)
    if log:
        log.write(json.dumps(message) + "\n")
        log.flush()
    method = message.get("method")
    if "id" not in message or method is None:
        continue
    rid = message["id"]
    failures = scenario.get("fail", {})
    if method in failures:
        send({"id": rid, "error": failures[method]})
        continue
    if method == "initialize":
        send({"id": rid, "result": {"userAgent": "fake"}})
    elif method == "thread/start":
        threads += 1
        if scenario.get("serverRequestOnStart"):
            send({"id": "srv-1", "method": "item/tool/requestUserInput", "params": {}})
        send({"id": rid + 1000, "result": {"thread": {"id": "wrong"}}})
        send({"id": rid, "result": {"thread": {"id": "cx-%d" % threads}}})
    elif method == "thread/resume":
        send({"id": rid, "result": {"thread": {"id": message["params"]["threadId"]}}})
    elif method == "thread/turns/list":
        send({"id": rid, "result": {"data": scenario.get("turns", [])}})
    elif method == "thread/name/set":
        send({"id": rid, "result": {}})
    elif method == "turn/start":
        turns += 1
        turn = {"id": "tu-%d" % turns, "status": scenario.get("turnStatus", "completed")}
        if "turnError" in scenario:
            turn["error"] = {"message": scenario["turnError"]}
        if not scenario.get("turnNeverEnds"):
            # The completion arrives before the response.
            send({"method": "turn/completed", "params": {"threadId": message["params"]["threadId"], "turn": turn}})
        send({"id": rid, "result": {"turn": {"id": turn["id"], "status": "inProgress"}}})
    elif method == "echo/string-id":
        send({"id": str(rid), "result": {}})
    else:
        send({"id": rid, "result": None})
