#!/usr/bin/env python3
# A stand-in for `codex app-server --stdio` used by the client tests: answers by method.
import json
import os
import sys
import time

if len(sys.argv) < 3 or sys.argv[1:3] != ["app-server", "--stdio"]:
    sys.exit(64)
if os.environ.get("FAKE_EXIT_AT_ONCE"):
    sys.exit(0)

batch = []
asked = None


def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n")
    sys.stdout.flush()


def notice(name, ident):
    """Tells the test what the fake has done, so it waits on that instead of sleeping."""
    send({"method": name, "params": {"id": ident}})


for line in sys.stdin:
    msg = json.loads(line)
    method, ident = msg.get("method"), msg.get("id")
    if method == "initialize":
        send({"id": ident, "result": {"userAgent": "fake", "args": sys.argv[3:], "env": os.environ.get("FAKE_ENV", "")}})
    elif method == "echo":
        send({"id": ident, "result": msg["params"]})
    elif method == "batch":
        notice("held", ident)
        batch.append(ident)
        if len(batch) == 3:
            for j in reversed(batch):
                send({"id": j, "result": j})
            batch = []
    elif method == "weird_ids":
        send({"id": str(ident), "result": 1})
        send({"id": -1, "result": 1})
        send({"id": ident + 0.5, "result": 1})
    elif method == "null_error":
        send({"id": ident, "error": None, "result": "ok"})
    elif method == "neither":
        send({"id": ident})
    elif method == "fail":
        send({"id": ident, "error": {"code": -32000, "message": "boom"}})
    elif method == "notify":
        for k in range(msg["params"]["count"]):
            send({"method": "note", "params": {"n": k}})
        send({"method": "null-id-note", "id": None, "params": {}})
        send({"id": ident, "result": None})
    elif method == "null_method":
        send({"method": None, "id": ident, "result": "as-reply"})
    elif method == "garbage":
        sys.stdout.write("not json\r\n[1,2]\n\"text\"\n")
        send({"id": ident, "result": "after garbage"})
    elif method == "ask":
        asked = ident
        send({"id": "srv-1", "method": "item/commandExecution/requestApproval", "params": {}})
    elif method is None and ident == "srv-1":
        send({"id": asked, "result": msg})
    elif method == "late":
        time.sleep(0.4)
        send({"id": ident, "result": "late"})
        notice("answered-late", ident)
    elif method == "badutf8":
        sys.stdout.buffer.write(b"{\"method\":\"x\",\"params\":\"\xff\"}\n")
        sys.stdout.flush()
    elif method == "stop_reading":
        send({"id": ident, "result": None})
        time.sleep(30)
    elif method == "flood_line":
        # Output that never ends its line.
        chunk = "x" * 65536
        while True:
            sys.stdout.write(chunk)
            sys.stdout.flush()
    elif method == "flood_requests":
        # Server requests, never reading their answers.
        big_id = "srv-" + "i" * 4096
        while True:
            send({"id": big_id, "method": "item/tool/call", "params": {}})
    elif method == "die":
        os._exit(0)
    elif method == "hang":
        notice("held", ident)
    # anything else: no answer

if os.environ.get("FAKE_IGNORE_EOF"):
    time.sleep(30)
