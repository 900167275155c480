#!/usr/bin/env python3
# A stand-in for `codex app-server --stdio` that records the environment it was started
# with: one JSON object per start appended to $LK_APP_SERVER_ENV_DUMP. It answers every
# request with an empty result until its input ends.
import json
import os
import sys

if sys.argv[1:3] != ["app-server", "--stdio"]:
    sys.exit(64)
dump = os.environ.get("LK_APP_SERVER_ENV_DUMP")
if dump:
    with open(dump, "a", encoding="utf-8") as out:
        out.write(json.dumps(dict(os.environ)) + "\n")
for line in sys.stdin:
    try:
        message = json.loads(line)
    except ValueError:
        continue
    if "id" in message and "method" in message:
        result = {"userAgent": "fake"} if message["method"] == "initialize" else {}
        sys.stdout.write(json.dumps({"id": message["id"], "result": result}) + "\n")
        sys.stdout.flush()
