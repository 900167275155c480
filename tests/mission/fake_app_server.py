#!/usr/bin/env python3
# A scripted Codex app-server for the hook trust tests: FAKE_TRUST_MODE picks the answers,
# every line received is appended to FAKE_TRUST_LOG.
import json
import os
import sys
import time

mode = os.environ.get("FAKE_TRUST_MODE", "")
log = open(os.environ["FAKE_TRUST_LOG"], "a")

OWN_TRUSTED = {"handlerType": "mcpTool", "server": "larkspan-mission", "trustStatus": "trusted", "key": "k1", "currentHash": "h1"}
OWN_UNTRUSTED = {"handlerType": "mcpTool", "server": "larkspan-mission", "trustStatus": "untrusted", "key": "k", "currentHash": "h"}
OTHER = [{"handlerType": "command", "server": "larkspan-mission"}, {"handlerType": "mcpTool", "server": "docs"}]

if mode == "exit":
    # The output ends at once; standard input stays open so that the first line is still written.
    sys.stdout.close()
    time.sleep(0.5)
    sys.exit(0)

lists = 0


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


for line in sys.stdin:
    log.write(line)
    log.flush()
    msg = json.loads(line)
    if "id" not in msg or "method" not in msg:
        continue
    if mode == "silent":
        continue
    method = msg["method"]
    if method == "initialize":
        if mode == "error_null":
            send({"id": msg["id"], "error": None})
            continue
        if mode == "one_untrusted":
            send({"id": 99, "method": "item/tool/requestUserInput", "params": {}})
            send({"id": "1", "result": {}})
        send({"id": msg["id"], "result": {"userAgent": "fake"}})
    elif method == "hooks/list":
        lists += 1
        if mode == "warnings":
            send({"id": msg["id"], "result": {"data": [{"hooks": OTHER, "warnings": ["w1"], "errors": [{"x": 1}]}]}})
        elif mode == "empty":
            send({"id": msg["id"], "result": {"data": []}})
        elif mode == "one_untrusted" and lists == 1:
            send({"id": msg["id"], "result": {"data": [{"hooks": [OWN_TRUSTED, OWN_UNTRUSTED] + OTHER}]}})
        else:
            trusted = dict(OWN_UNTRUSTED, trustStatus="trusted")
            entries = [OWN_TRUSTED, trusted] if mode == "one_untrusted" else [OWN_TRUSTED, dict(OWN_UNTRUSTED, trustStatus="managed")]
            send({"id": msg["id"], "result": {"data": [{"hooks": entries + OTHER}]}})
    elif method == "config/batchWrite":
        send({"id": msg["id"], "result": {"status": "ok"}})
