#!/usr/bin/env python3
"""A scripted Codex app-server for the skills scan's turn and inventory tests.

The scenario file named by $FAKE_CODEX_SCENARIO holds:
  "replies": method -> {"result": ...} or {"error": {...}}, or a list of those
             answered in turn (the last one repeats);
  "turn":    notifications sent after each "turn/start" reply ("$THREAD" and "$TURN"
             are replaced by the ids of the turn);
  "capture": when true, each "turn/start" first POSTs a model request holding the
             turn's text to the capture provider named in the "-c" overrides;
  "instructions": the instructions of that model request;
  "exit_after_turn_start": when true, the server leaves right after the reply.
Every request is appended to $FAKE_CODEX_LOG as one JSON line.
"""
import json
import os
import re
import sys
import urllib.request

DEFAULTS = {
    "initialize": {"result": {"userAgent": "fake-codex/0.77.0"}},
    "thread/start": {"result": {"thread": {"id": "th1"}, "modelProvider": "larkspan_skills_scan", "model": "fake-model"}},
    "turn/start": {"result": {"turn": {"id": "tu1"}}},
}


def substitute(value, thread, turn):
    text = json.dumps(value).replace("$THREAD", thread).replace("$TURN", turn)
    return json.loads(text)


def capture_url(args):
    for arg in args:
        match = re.search(r'base_url = "([^"]+)"', arg)
        if match and "larkspan_skills_scan" in arg:
            return match.group(1) + "/responses"
    return None


def post_capture(url, scenario, text):
    body = {
        "model": "skills-scan",
        "instructions": scenario.get("instructions", ""),
        "input": [{"type": "message", "role": "user", "content": [{"type": "input_text", "text": text}]}],
    }
    request = urllib.request.Request(url, data=json.dumps(body).encode(), method="POST",
                                     headers={"content-type": "application/json"})
    # Straight to the loopback provider, whatever proxy the environment names.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(request, timeout=10) as reply:
        reply.read()


def main():
    args = sys.argv[1:]
    if args == ["--version"]:
        print("codex-cli 0.77.0")
        return 0
    with open(os.environ["FAKE_CODEX_SCENARIO"], encoding="utf-8") as f:
        scenario = json.load(f)
    log = os.environ.get("FAKE_CODEX_LOG")
    replies = dict(DEFAULTS)
    replies.update(scenario.get("replies", {}))
    served = {}
    for line in sys.stdin:
        message = json.loads(line)
        if "id" not in message or "method" not in message:
            continue
        method = message["method"]
        params = message.get("params") or {}
        if log:
            with open(log, "a", encoding="utf-8") as f:
                f.write(json.dumps({"method": method, "params": params}) + "\n")
        answer = replies.get(method, {"result": {}})
        if isinstance(answer, list):
            index = served.get(method, 0)
            served[method] = index + 1
            answer = answer[min(index, len(answer) - 1)]
        if method == "turn/start" and scenario.get("capture"):
            url = capture_url(args)
            if url:
                post_capture(url, scenario, params["input"][0]["text"])
        reply = {"id": message["id"]}
        reply.update(answer)
        sys.stdout.write(json.dumps(reply) + "\n")
        sys.stdout.flush()
        if method == "turn/start":
            if scenario.get("exit_after_turn_start"):
                return 0
            turn = (answer.get("result") or {}).get("turn", {}).get("id", "")
            for note in scenario.get("turn", []):
                sys.stdout.write(json.dumps(substitute(note, params.get("threadId", ""), turn)) + "\n")
            sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
