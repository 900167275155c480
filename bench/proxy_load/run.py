#!/usr/bin/env python3
"""Side-by-side load bench of the local proxy.

Runs in its own network namespace (re-executes itself under `unshare -n`), starts
nginx as the upstream answering a fixed Responses reply, an nginx reverse proxy to
the same upstream (the floor a plain proxy sets) and the real `larkspan` binary
under a temporary home with Codex taken over, then prints one table: the upstream
called directly, through nginx and through Larkspan.

The Chat phases point the proxy at a Chat Completions connection: the same
Responses request goes to the proxy, which converts it to a Chat request; the
direct call sends the Chat request the proxy sends (captured once) straight to
the upstream's fixed Chat reply. The Anthropic phases do the same with an
Anthropic Messages connection and the upstream's fixed Messages replies.

Usage: bench/proxy_load/run.py <build-dir> [--seconds N] [--quick]
"""
import argparse
import http.server
import json
import os
import re
import selectors
import shutil
import signal
import sqlite3
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

UPSTREAM_PORT = 18081
NGINX_PROXY_PORT = 18082
CAPTURE_PORT = 18083
LARKSPAN_PORT = 15721
MODEL = "gpt-bench"
FIXTURE = os.environ.get("LK_BENCH_REQUEST",
                         "/work/shared/fixtures/codex-0.177.3-responses-request.json")
LONG_SSE_BYTES = 69 * 1000 * 1000
CLK_TCK = os.sysconf("SC_CLK_TCK")


# ---------------------------------------------------------------- fixtures

# The upstream gives each reply of the whole and streamed locations its own response id (nginx's
# $request_id, 32 random hex digits, in place of this mark), as a real upstream does: the
# request log keeps one row per reply, where one id for every reply left one row for the run.
REPLY_ID = "resp_bench"
UNIQUE_REPLY_ID = "resp_$request_id"


def whole_reply(reply_id=REPLY_ID):
    return json.dumps({
        "id": reply_id, "object": "response", "created_at": 1700000000, "status": "completed",
        "model": MODEL,
        "output": [{"type": "message", "id": "msg_bench", "status": "completed", "role": "assistant",
                    "content": [{"type": "output_text", "text": "Hello from the bench upstream.",
                                 "annotations": []}]}],
        "usage": {"input_tokens": 9000, "input_tokens_details": {"cached_tokens": 0},
                  "output_tokens": 12, "output_tokens_details": {"reasoning_tokens": 0},
                  "total_tokens": 9012},
    }, separators=(",", ":"))


def sse_event(kind, payload):
    payload = dict(payload)
    payload["type"] = kind
    return f"event: {kind}\ndata: {json.dumps(payload, separators=(',', ':'))}\n\n"


def stream_parts(reply_id=REPLY_ID):
    head = sse_event("response.created", {"sequence_number": 0, "response": {
        "id": reply_id, "object": "response", "created_at": 1700000000, "status": "in_progress",
        "model": MODEL, "output": []}})
    tail = sse_event("response.completed", {"sequence_number": 999999,
                                            "response": json.loads(whole_reply(reply_id))})
    return head, tail


def nginx_text(text):
    """A text as one single-quoted nginx string (the replies hold no quote of that kind)."""
    assert "'" not in text and "\\" not in text
    return "'" + text + "'"


def unique_id_replies():
    """The whole and the streamed reply with the upstream's per-reply id, as nginx strings."""
    head, tail = stream_parts(UNIQUE_REPLY_ID)
    return (nginx_text(whole_reply(UNIQUE_REPLY_ID)),
            nginx_text(head + delta(1, "Hello from the bench upstream.") + tail))


def delta(n, text):
    return sse_event("response.output_text.delta", {"sequence_number": n, "item_id": "msg_bench",
                                                    "output_index": 0, "content_index": 0, "delta": text})


def chat_whole_reply():
    return json.dumps({
        "id": "chatcmpl-bench", "object": "chat.completion", "created": 1700000000, "model": MODEL,
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": "Hello from the bench upstream."}}],
        "usage": {"prompt_tokens": 9000, "completion_tokens": 12, "total_tokens": 9012,
                  "prompt_tokens_details": {"cached_tokens": 0}},
    }, separators=(",", ":"))


def chat_stream():
    def chunk(choices, **extra):
        c = {"id": "chatcmpl-bench", "object": "chat.completion.chunk", "created": 1700000000, "model": MODEL,
             "choices": choices}
        c.update(extra)
        return f"data: {json.dumps(c, separators=(',', ':'))}\n\n"
    return (chunk([{"index": 0, "delta": {"role": "assistant", "content": ""}, "finish_reason": None}]) +
            chunk([{"index": 0, "delta": {"content": "Hello from the bench upstream."}, "finish_reason": None}]) +
            chunk([{"index": 0, "delta": {}, "finish_reason": "stop"}]) +
            chunk([], usage={"prompt_tokens": 9000, "completion_tokens": 12, "total_tokens": 9012}) +
            "data: [DONE]\n\n")


def anthropic_whole_reply():
    return json.dumps({
        "id": "msg_bench", "type": "message", "role": "assistant", "model": MODEL,
        "content": [{"type": "text", "text": "Hello from the bench upstream."}],
        "stop_reason": "end_turn", "stop_sequence": None,
        "usage": {"input_tokens": 9000, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                  "output_tokens": 12},
    }, separators=(",", ":"))


def anthropic_stream():
    def event(kind, payload):
        payload = dict(type=kind, **payload)
        return f"event: {kind}\ndata: {json.dumps(payload, separators=(',', ':'))}\n\n"
    return (event("message_start", {"message": {
                "id": "msg_bench", "type": "message", "role": "assistant", "model": MODEL, "content": [],
                "stop_reason": None, "stop_sequence": None,
                "usage": {"input_tokens": 9000, "cache_creation_input_tokens": 0, "cache_read_input_tokens": 0,
                          "output_tokens": 1}}}) +
            event("content_block_start", {"index": 0, "content_block": {"type": "text", "text": ""}}) +
            event("ping", {}) +
            event("content_block_delta", {"index": 0, "delta": {"type": "text_delta", "text": "Hello from"}}) +
            event("content_block_delta", {"index": 0, "delta": {"type": "text_delta",
                                                                "text": " the bench upstream."}}) +
            event("content_block_stop", {"index": 0}) +
            event("message_delta", {"delta": {"stop_reason": "end_turn", "stop_sequence": None},
                                    "usage": {"output_tokens": 12}}) +
            event("message_stop", {}))


def write_fixtures(root):
    files = os.path.join(root, "files")
    os.makedirs(files)
    with open(os.path.join(files, "whole.json"), "w") as f:
        f.write(whole_reply())
    head, tail = stream_parts()
    with open(os.path.join(files, "stream.sse"), "w") as f:
        f.write(head + delta(1, "Hello from the bench upstream.") + tail)
    text = "0123456789abcdef" * 4
    with open(os.path.join(files, "long.sse"), "w") as f:
        f.write(head)
        written, n = len(head), 1
        chunk = []
        while written < LONG_SSE_BYTES:
            e = delta(n, text)
            chunk.append(e)
            written += len(e)
            n += 1
            if len(chunk) == 4096:
                f.write("".join(chunk))
                chunk = []
        f.write("".join(chunk) + tail)
    with open(os.path.join(files, "chat.json"), "w") as f:
        f.write(chat_whole_reply())
    with open(os.path.join(files, "chat.sse"), "w") as f:
        f.write(chat_stream())
    with open(os.path.join(files, "anth.json"), "w") as f:
        f.write(anthropic_whole_reply())
    with open(os.path.join(files, "anth.sse"), "w") as f:
        f.write(anthropic_stream())
    with open(os.path.join(files, "slow.sse"), "w") as f:
        f.write(head)
        for n in range(1, 12):
            f.write(delta(n, text))
        f.write(tail)

    with open(FIXTURE) as f:
        request = json.load(f)
    request["model"] = MODEL
    request["stream"] = False
    whole_body = json.dumps(request, separators=(",", ":"))
    request["stream"] = True
    stream_body = json.dumps(request, separators=(",", ":"))
    for name, body in (("whole_request.json", whole_body), ("stream_request.json", stream_body)):
        with open(os.path.join(root, name), "w") as f:
            f.write(body)
    return whole_body, stream_body


NGINX_UPSTREAM = """
worker_processes 2;
pid {root}/upstream.pid;
error_log {root}/upstream.err warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  sendfile on; tcp_nopush on; tcp_nodelay on;
  keepalive_requests 10000000;
  client_body_buffer_size 128k;
  client_max_body_size 10m;
  server {{
    listen 127.0.0.1:{port};
    # Static files refuse POST; a 405 sent to an internal URI serves them (as GET).
    # Each reply with its own response id.
    location /whole/ {{ default_type application/json; return 200 {whole}; }}
    location /stream/ {{ default_type text/event-stream; return 200 {stream}; }}
    location /long/ {{ error_page 405 =200 /files/long.sse; return 405; }}
    location /slow/ {{ error_page 405 =200 /slowfiles/slow.sse; return 405; }}
    location /chat/ {{ error_page 405 =200 /files/chat.json; return 405; }}
    location /chatstream/ {{ error_page 405 =200 /files/chat.sse; return 405; }}
    location /anth/ {{ error_page 405 =200 /files/anth.json; return 405; }}
    location /anthstream/ {{ error_page 405 =200 /files/anth.sse; return 405; }}
    location /files/ {{ internal; alias {root}/files/;
      types {{ application/json json; text/event-stream sse; }} }}
    location /slowfiles/ {{ internal; alias {root}/files/; limit_rate_after 300; limit_rate 150;
      sendfile off; output_buffers 1 256;
      types {{ text/event-stream sse; }} }}
  }}
}}
"""

NGINX_PROXY = """
worker_processes 8;
pid {root}/proxy.pid;
error_log {root}/proxy.err warn;
events {{ worker_connections 8192; }}
http {{
  access_log off;
  tcp_nodelay on;
  keepalive_requests 10000000;
  client_body_buffer_size 128k;
  client_max_body_size 10m;
  upstream bench {{ server 127.0.0.1:{upstream}; keepalive 256; }}
  server {{
    listen 127.0.0.1:{port};
    location / {{
      proxy_pass http://bench;
      proxy_http_version 1.1;
      proxy_set_header Connection "";
      proxy_buffering off;
      proxy_request_buffering on;
    }}
  }}
}}
"""


# ---------------------------------------------------------------- processes

def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])
        except OSError:
            pass
    return total / CLK_TCK


def context_switches(pids):
    """Context switches (voluntary and not) of every thread of the processes: each thread woken
    to run counts at least once."""
    total = 0
    for pid in pids:
        try:
            tasks = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for task in tasks:
            try:
                with open(f"/proc/{pid}/task/{task}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                pass
    return total


def rss_mb(pids, field="VmRSS:"):
    total = 0
    for pid in pids:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith(field):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total / 1024


DROP_LINES = ("a write was dropped", "写库跟不上")


def request_and_access_rows(home):
    """(request-log rows, access-log rows, newest access-log row's created_at_ms) of the
    proxy's database, read beside it."""
    found = [os.path.join(d, "lk-dev.db") for d, _, names in os.walk(home) if "lk-dev.db" in names]
    conn = sqlite3.connect(f"file:{found[0]}?mode=ro", uri=True, timeout=30)
    try:
        logs = conn.execute("SELECT COUNT(*) FROM proxy_request_logs").fetchone()[0]
        access, newest = conn.execute("SELECT COUNT(*), MAX(created_at_ms) FROM proxy_access_logs").fetchone()
    finally:
        conn.close()
    return logs, access, newest or 0


def drop_lines(home):
    """Lines of the program's logs that tell of a dropped write."""
    count = 0
    for d, _, names in os.walk(home):
        for name in names:
            if not (name.endswith(".log") or name == "larkspan.out" or ".log." in name):
                continue
            with open(os.path.join(d, name), errors="replace") as f:
                count += sum(1 for line in f if any(mark in line for mark in DROP_LINES))
    return count


def burst_outcome(lark, before, run, pids, limit=300.0):
    """What a load run left in the proxy's request log and access log: its resident memory at
    the end of the burst and at its peak, then (once the rows stop growing) the rows written
    against the requests answered, how long the writer took to catch up, and drop lines."""
    ended = time.monotonic()
    result = {"rss_end": rss_mb(pids), "rss_peak": rss_mb(pids, "VmHWM:")}
    last, still = None, 0
    while time.monotonic() - ended < limit:
        now = request_and_access_rows(lark.home)
        still = still + 1 if now == last else 0
        last = now
        if still >= 3:
            break
        time.sleep(1)
    result["caught_up"] = time.monotonic() - ended - still
    logs, access, newest = last
    result["request_rows"] = logs - before[0]
    result["access_rows"] = access
    result["access_new"] = access - before[1]
    result["access_lag_ms"] = int(time.time() * 1000) - newest
    result["requests"] = run["requests"]
    result["drops"] = drop_lines(lark.home)
    result["rss_settled"] = rss_mb(pids)
    return result


def nginx_pids(pidfile):
    with open(pidfile) as f:
        master = int(f.read().strip())
    children = subprocess.run(["pgrep", "-P", str(master)], capture_output=True, text=True).stdout.split()
    return [master] + [int(c) for c in children]


def wait_port(port, limit=20.0):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=0.2):
                return True
        except OSError:
            time.sleep(0.02)
    return False


def http_post(port, path, body, timeout=10.0):
    """One POST over a fresh connection; returns (status, body bytes)."""
    data = body.encode() if isinstance(body, str) else body
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall((f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                   f"Content-Length: {len(data)}\r\nConnection: close\r\n\r\n").encode() + data)
        chunks = []
        while True:
            b = s.recv(1 << 16)
            if not b:
                break
            chunks.append(b)
    raw = b"".join(chunks)
    m = re.match(rb"HTTP/1\.1 (\d+)", raw)
    return (int(m.group(1)) if m else 0), raw


class DialectCapture:
    """A one-off Chat or Anthropic Messages upstream that keeps the bodies it is
    sent and answers the same fixed replies as nginx; gives the direct call the
    proxy's own converted request."""

    def __init__(self, port, whole_reply, stream_reply):
        bodies = self.bodies = []

        class Handler(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def do_POST(self):
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                bodies.append(body)
                streamed = json.loads(body).get("stream") is True
                reply = (stream_reply() if streamed else whole_reply()).encode()
                self.send_response(200)
                self.send_header("Content-Type", "text/event-stream" if streamed else "application/json")
                self.send_header("Content-Length", str(len(reply)))
                # One exchange per connection: a connection the proxy kept open would outlive
                # this capture and answer the next dialect's request with this one's reply.
                self.send_header("Connection", "close")
                self.close_connection = True
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *a):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Larkspan:
    """The real binary under a temporary home, driven through its command bridge."""

    def __init__(self, binary, home):
        self.binary, self.home = binary, home
        self.env = dict(os.environ, LARKSPAN_TEST_HOME=home, CODEX_HOME=os.path.join(home, ".codex"),
                        HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"), LC_ALL="C.UTF-8")
        os.makedirs(self.env["CODEX_HOME"], exist_ok=True)
        self.proc = None

    def start(self):
        self.log = open(os.path.join(self.home, "larkspan.out"), "a")
        self.proc = subprocess.Popen([self.binary, "run"], env=self.env, stdout=self.log, stderr=self.log,
                                     stdin=subprocess.DEVNULL)

    def invoke(self, name, args, check=True):
        r = subprocess.run([self.binary, "invoke", name, json.dumps(args)], env=self.env,
                           capture_output=True, text=True)
        if check and r.returncode != 0:
            raise RuntimeError(f"{name}: {r.stderr.strip()}")
        return r

    def wait_bridge(self):
        end = time.monotonic() + 30
        while time.monotonic() < end:
            if self.invoke("log_config_get", {}, check=False).returncode == 0:
                return
            time.sleep(0.05)
        raise RuntimeError("the command bridge did not answer")

    def route_path(self):
        with open(os.path.join(self.env["CODEX_HOME"], "config.toml")) as f:
            text = f.read()
        m = re.search(r'http://127\.0\.0\.1:(\d+)(/u/[^"/]+)/v1', text)
        if not m:
            raise RuntimeError("no route in config.toml:\n" + text)
        return m.group(2) + "/v1"

    def stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(20)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


# ---------------------------------------------------------------- load

WRK_SCRIPT = """
local f = io.open("{body}", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/json"
wrk.headers["x-codex-turn-id"] = "bench-turn"
done = function(summary, latency, requests)
  io.write(string.format("LK %d %d %d %d %d %d\\n", summary.requests, summary.duration,
    latency:percentile(50), latency:percentile(99),
    summary.errors.connect + summary.errors.read + summary.errors.write + summary.errors.timeout,
    summary.errors.status))
end
"""


def wrk(url, script, clients, seconds, pids):
    threads = min(clients, 4)
    before = cpu_seconds(pids)
    switches_before = context_switches(pids)
    out = subprocess.run(["wrk", f"-t{threads}", f"-c{clients}", f"-d{seconds}s", "-s", script, url],
                         capture_output=True, text=True).stdout
    used = cpu_seconds(pids) - before
    switches = context_switches(pids) - switches_before
    m = re.search(r"^LK (\d+) (\d+) (\d+) (\d+) (\d+) (\d+)$", out, re.M)
    if not m:
        raise RuntimeError("wrk gave no summary:\n" + out)
    requests, duration, p50, p99, errors, bad = (int(x) for x in m.groups())
    return {"p50": p50 / 1000, "p99": p99 / 1000, "rps": requests / (duration / 1e6),
            "cpu": used / max(requests, 1) * 1000, "errors": errors + bad, "requests": requests,
            "switches": switches / max(requests, 1) * 100}


def long_sse(port, path, body_file, rounds=3):
    best = 0.0
    size = 0
    for _ in range(rounds):
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code} %{size_download} %{speed_download}",
                            "-X", "POST", "-H", "Content-Type: application/json", "--data-binary", "@" + body_file,
                            f"http://127.0.0.1:{port}{path}"], capture_output=True, text=True)
        code, size, speed = r.stdout.split()
        if code != "200":
            raise RuntimeError(f"long SSE answered {code}")
        best = max(best, float(speed))
        size = int(size)
    return best / (1 << 20), size


def open_streams(port, path, body, count, pids, after_seconds=5.0):
    """Opens `count` streamed requests at once and reads them side by side to their ends.

    RSS is read idle before, once every answered stream has its first event, exactly
    `after_seconds` after the last stream ended, and once RSS stopped falling (at most
    30 s more). A stream is served when it answered 200 and its body ran to
    `response.completed`; refused when the connection failed, the status was not 200 or
    the body broke off."""
    data = body.encode()
    head = (f"POST {path} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(data)}\r\n\r\n").encode()
    idle = rss_mb(pids)
    sel = selectors.DefaultSelector()
    refused = 0
    for _ in range(count):
        try:
            s = socket.create_connection(("127.0.0.1", port), timeout=10)
            s.sendall(head + data)
        except OSError:
            refused += 1
            continue
        s.setblocking(False)
        sel.register(s, selectors.EVENT_READ, {"buf": b"", "status": None, "started": False, "completed_at": None})
    started = served = 0
    opened = None
    last_end = None

    def finish(s, st, ok):
        nonlocal served, refused, last_end
        sel.unregister(s)
        s.close()
        if ok:
            served += 1
            last_end = time.monotonic()
        else:
            refused += 1

    deadline = time.monotonic() + 120
    while sel.get_map() and time.monotonic() < deadline:
        now = time.monotonic()
        for key in list(sel.get_map().values()):
            st = key.data
            # A completed body whose connection stays open for the next request ends
            # at its last chunk; without one it ends a moment after the final event.
            if st["completed_at"] is not None and now - st["completed_at"] > 2:
                finish(key.fileobj, st, True)
        for key, _ in sel.select(timeout=0.5):
            s, st = key.fileobj, key.data
            try:
                b = s.recv(65536)
            except BlockingIOError:
                continue
            except OSError:
                b = b""
            if not b:
                finish(s, st, st["completed_at"] is not None)
                continue
            st["buf"] = (st["buf"] + b)[-16384:] if st["status"] is not None else st["buf"] + b
            if st["status"] is None and b"\r\n" in st["buf"]:
                m = re.match(rb"HTTP/1\.1 (\d+)", st["buf"])
                st["status"] = int(m.group(1)) if m else 0
                if st["status"] != 200:
                    finish(s, st, False)
                    continue
            if not st["started"] and b"response.created" in st["buf"]:
                st["started"] = True
                started += 1
            if st["completed_at"] is None and b"response.completed" in st["buf"]:
                st["completed_at"] = time.monotonic()
            if st["completed_at"] is not None and st["buf"].endswith(b"\r\n0\r\n\r\n"):
                finish(s, st, True)
        if opened is None and started and all(k.data["started"] for k in sel.get_map().values()):
            opened = rss_mb(pids)  # every stream still open has its first event
    for key in list(sel.get_map().values()):
        finish(key.fileobj, key.data, False)
    sel.close()
    if opened is None:
        opened = rss_mb(pids)
    after = None
    if last_end is not None:
        time.sleep(max(0.0, last_end + after_seconds - time.monotonic()))
        after = rss_mb(pids)
    # Settled: the request log caught up and RSS stopped falling (at most 30 s more).
    settled = rss_mb(pids)
    steady = 0
    for _ in range(30):
        time.sleep(1)
        now = rss_mb(pids)
        steady = steady + 1 if now >= settled - 1 else 0
        settled = min(settled, now)
        if steady >= 3:
            break
    return {"idle": idle, "open": opened, "after": after, "settled": settled, "started": started,
            "served": served, "refused": refused, "count": count}


# ---------------------------------------------------------------- main

def fmt_ms(v):
    return f"{v:.3f}" if v is not None else "-"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--seconds", type=int, default=5)
    ap.add_argument("--streams", type=int, default=1000)
    ap.add_argument("--keep", action="store_true", help="keep the temporary folder")
    ap.add_argument("--only", default="", help="comma list: whole1,whole64,writer,stream1,stream64,long,streams,chat1,chat64,chatstream1,anth1,anthstream1,startup,startup_1m")
    ap.add_argument("--hold", type=int, default=0, help="after the runs, keep everything up N seconds")
    args = ap.parse_args()

    if os.environ.get("LK_BENCH_NS") != "1":
        env = dict(os.environ, LK_BENCH_NS="1")
        cmd = ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        if os.getuid() != 0:
            cmd = ["unshare", "-rn", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:]
        os.execvpe(cmd[0], cmd, env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
    try:
        import resource
        resource.setrlimit(resource.RLIMIT_NOFILE, (65536, 65536))
    except (ValueError, OSError):
        pass

    binary = os.path.join(os.path.abspath(args.build), "larkspan")
    only = set(filter(None, args.only.split(",")))
    want = lambda k: not only or k in only
    root = tempfile.mkdtemp(prefix="lk-bench-")
    os.chmod(root, 0o755)  # nginx's workers read the reply files under their own user
    whole_body, stream_body = write_fixtures(root)
    for dirpath, _, names in os.walk(root):
        os.chmod(dirpath, 0o755)
        for n in names:
            os.chmod(os.path.join(dirpath, n), 0o644)
    for name, text in (("whole.lua", WRK_SCRIPT.format(body=os.path.join(root, "whole_request.json"))),
                       ("stream.lua", WRK_SCRIPT.format(body=os.path.join(root, "stream_request.json")))):
        with open(os.path.join(root, name), "w") as f:
            f.write(text)

    have_nginx = shutil.which("nginx") is not None
    started = []
    lark = None
    rows = {}
    try:
        if not have_nginx:
            raise SystemExit("nginx is needed as the upstream (scripts/install-bench-deps.sh installs it)")
        unique_whole, unique_stream = unique_id_replies()
        for name, tpl, port in (("upstream", NGINX_UPSTREAM, UPSTREAM_PORT), ("proxy", NGINX_PROXY, NGINX_PROXY_PORT)):
            conf = os.path.join(root, name + ".conf")
            with open(conf, "w") as f:
                f.write(tpl.format(root=root, port=port, upstream=UPSTREAM_PORT, whole=unique_whole,
                                   stream=unique_stream))
            subprocess.run(["nginx", "-q", "-p", root, "-c", conf, "-g", "daemon on;"], check=True)
            started.append(os.path.join(root, name + ".pid"))
            if not wait_port(port):
                raise RuntimeError(f"nginx {name} did not listen")
        up_pids = nginx_pids(os.path.join(root, "upstream.pid"))
        px_pids = nginx_pids(os.path.join(root, "proxy.pid"))

        home = os.path.join(root, "home")
        os.makedirs(home)
        lark = Larkspan(binary, home)
        lark.start()
        lark.wait_bridge()

        def use(kind, api_format="openai_responses", port=UPSTREAM_PORT):
            """Points the taken-over provider at one upstream location."""
            lark.invoke("save_custom_codex_connection", {
                "name": "Bench", "baseUrl": f"http://127.0.0.1:{port}/{kind}/v1", "apiKey": "sk-bench",
                "model": MODEL, "apiFormat": api_format, "routingEnabled": False})

        use("whole")
        lark.invoke("set_proxy_takeover_for_app", {"appType": "codex", "enabled": True})
        if not wait_port(LARKSPAN_PORT):
            raise RuntimeError("larkspan's proxy did not listen")
        route = lark.route_path()
        code, raw = http_post(LARKSPAN_PORT, route + "/responses", whole_body)
        if code != 200:
            raise RuntimeError(f"larkspan answered {code}: {raw[:400]!r}")
        lk_pids = [lark.proc.pid]

        targets = {
            "direct": (UPSTREAM_PORT, "/{kind}/v1/responses", up_pids),
            "nginx": (NGINX_PROXY_PORT, "/{kind}/v1/responses", px_pids),
            "larkspan": (LARKSPAN_PORT, route + "/responses", lk_pids),
        }
        whole_lua = os.path.join(root, "whole.lua")
        stream_lua = os.path.join(root, "stream.lua")

        def each(kind, fn):
            if kind != "whole":
                use(kind)
            for name, (port, path, pids) in targets.items():
                rows.setdefault(name, {})
                if name == "larkspan":
                    path = lark.route_path() + "/responses"
                fn(name, port, path.format(kind=kind), pids)
            if kind != "whole":
                use("whole")

        if want("whole1"):
            each("whole", lambda n, port, path, pids: rows[n].__setitem__(
                "whole1", wrk(f"http://127.0.0.1:{port}{path}", whole_lua, 1, args.seconds, pids)))
        if want("whole64"):
            def whole64(n, port, path, pids):
                before = request_and_access_rows(lark.home) if n == "larkspan" else None
                rows[n]["whole64"] = wrk(f"http://127.0.0.1:{port}{path}", whole_lua, 64, args.seconds, pids)
                if n == "larkspan":
                    rows[n]["burst"] = burst_outcome(lark, before, rows[n]["whole64"], pids)
            each("whole", whole64)
        if want("writer"):
            rows.setdefault("larkspan", {})["writer"] = request_log_writer(args.build)
        if want("stream1"):
            each("stream", lambda n, port, path, pids: rows[n].__setitem__(
                "stream1", wrk(f"http://127.0.0.1:{port}{path}", stream_lua, 1, args.seconds, pids)))
        if want("stream64"):
            each("stream", lambda n, port, path, pids: rows[n].__setitem__(
                "stream64", wrk(f"http://127.0.0.1:{port}{path}", stream_lua, 64, args.seconds, pids)))
        if want("long"):
            each("long", lambda n, port, path, pids: rows[n].__setitem__(
                "long", long_sse(port, path, os.path.join(root, "stream_request.json"))))
        if want("streams"):
            def streams(n, port, path, pids):
                if n == "direct":
                    return
                rows[n]["streams"] = open_streams(port, path, stream_body, args.streams, pids)
            each("slow", streams)
        for dialect in DIALECTS:
            phases = [k for k in dialect["phases"] if want(k)]
            if not phases:
                continue
            scripts = capture_converted_requests(root, lark, use, whole_body, stream_body, dialect)
            for key in phases:
                streamed = key in dialect["streamed"]
                kind = dialect["kind"] + ("stream" if streamed else "")
                use(kind, dialect["api_format"])
                for name, (port, _, pids) in targets.items():
                    if name == "larkspan":
                        url = f"http://127.0.0.1:{port}{lark.route_path()}/responses"
                        script = stream_lua if streamed else whole_lua
                    else:
                        url = f"http://127.0.0.1:{port}/{kind}{dialect['endpoint']}"
                        script = scripts["stream" if streamed else "whole"]
                    rows.setdefault(name, {})[key] = wrk(url, script, 64 if key.endswith("64") else 1,
                                                         args.seconds, pids)
            use("whole")
        if args.hold:
            print(f"holding {args.hold}s: larkspan pid {lark.proc.pid}, route {route}", flush=True)
            time.sleep(args.hold)
        if want("startup"):
            lark.stop()
            rows.setdefault("larkspan", {})["startup"] = start_to_first_answer(lark, whole_body)
        if want("startup_1m"):
            lark.stop()
            rows.setdefault("larkspan", {})["startup_1m"] = startup_with_large_log(lark, root, whole_body)
    finally:
        if lark:
            lark.stop()
        for pidfile in started:
            try:
                with open(pidfile) as f:
                    os.kill(int(f.read().strip()), signal.SIGQUIT)
            except OSError:
                pass
        if args.keep:
            print("kept", root)
        else:
            time.sleep(0.3)
            shutil.rmtree(root, ignore_errors=True)

    report(rows, args)


def start_to_first_answer(lark, whole_body, limit=20.0):
    """Starts the stopped proxy; seconds from the start to the first 200 through the route
    (read from config.toml each time: a clean stop took it out, the takeover writes it again)."""
    t0 = time.monotonic()
    lark.start()
    end = t0 + limit
    while time.monotonic() < end:
        try:
            code, _ = http_post(LARKSPAN_PORT, lark.route_path() + "/responses", whole_body, timeout=2)
            if code == 200:
                return time.monotonic() - t0
        except (OSError, RuntimeError):
            pass
        time.sleep(0.002)
    return None


LARGE_LOG_ROWS = 1_000_000
PRICED_MODEL = "gpt-5.6-terra"  # has a built-in price
UNPRICED_MODEL = "bench-unpriced-model"  # has none: its rows stay at cost 0 for the back-fill


def fill_request_log(db_path, count):
    """Adds `count` rows to the proxy's request log in one transaction, with the columns
    the proxy writes. One row in four is for a model without a price and costs 0, the
    others are priced. Creation times run evenly over the last 31 days, oldest first, so
    the oldest day is past the 30-day retention and start-up rolls it up."""
    conn = sqlite3.connect(db_path)
    conn.execute("PRAGMA synchronous = OFF")
    provider = conn.execute("SELECT id FROM providers WHERE app_type = 'codex' LIMIT 1").fetchone()
    provider_id = provider[0] if provider else "bench"
    first = int(time.time()) - 31 * 86400
    # Made inside SQLite (a counting CTE): a million Python tuples would take longer than
    # the inserts. Row i is unpriced when i % 4 = 3.
    priced = "(i % 4 <> 3)"
    conn.execute("PRAGMA cache_size = -262144")
    with conn:
        conn.execute(
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i + 1 < :count) "
            "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, request_model, "
            "pricing_model, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens, "
            "input_token_semantics, input_cost_usd, output_cost_usd, cache_read_cost_usd, "
            "cache_creation_cost_usd, total_cost_usd, latency_ms, first_token_ms, status_code, error_message, "
            "session_id, provider_type, is_streaming, cost_multiplier, created_at, thread_id, project_dir, "
            "turn_id) "
            f"SELECT printf('bench-%08d', i), :provider, 'codex', "
            f"CASE WHEN {priced} THEN :priced ELSE :unpriced END, "
            f"CASE WHEN {priced} THEN :priced ELSE :unpriced END, NULL, "
            "9000 + i % 997, 120 + i % 89, CASE WHEN i % 3 = 0 THEN 0 ELSE 4096 END, 0, 0, "
            f"CASE WHEN {priced} THEN '0.018' ELSE '0' END, CASE WHEN {priced} THEN '0.00144' ELSE '0' END, "
            f"CASE WHEN {priced} THEN '0.000819' ELSE '0' END, '0', "
            f"CASE WHEN {priced} THEN '0.020259' ELSE '0' END, "
            "200 + i % 700, 80 + i % 300, 200, NULL, printf('bench-session-%06d', i / 40), 'custom', i % 2, '1', "
            ":first + i * :span / :count, printf('bench-session-%06d', i / 40), '/home/bench/project', "
            "printf('bench-turn-%08d', i) FROM n",
            {"count": count, "provider": provider_id, "priced": PRICED_MODEL, "unpriced": UNPRICED_MODEL,
             "first": first, "span": 31 * 86400})
    conn.execute("PRAGMA wal_checkpoint(TRUNCATE)")
    conn.close()


def wait_quiet(pids, limit=60.0):
    """Waits until the process used under 2% of a CPU over a second (its start-up work
    done); returns the seconds it took, or None at `limit`."""
    t0 = time.monotonic()
    last = cpu_seconds(pids)
    while time.monotonic() - t0 < limit:
        time.sleep(1)
        now = cpu_seconds(pids)
        if now - last < 0.02:
            return time.monotonic() - t0 - 1
        last = now
    return None


def flush_to_disk(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
    finally:
        os.close(fd)


def startup_with_large_log(lark, root, whole_body, rounds=3):
    """Start-up to the first proxied answer over a request log of LARGE_LOG_ROWS rows.

    The stopped proxy's own database gets the rows once per run (kept as a copy in the
    temporary folder); every round starts from that copy, so each meets the same work:
    the roll-up of the oldest day and the cost back-fill over the unpriced rows."""
    found = [os.path.join(d, "lk-dev.db") for d, _, names in os.walk(lark.home) if "lk-dev.db" in names]
    if not found:
        raise RuntimeError("no lk-dev.db under the bench home")
    db = found[0]
    cached = os.path.join(root, "request-log-1m.db")
    t0 = time.monotonic()
    shutil.copyfile(db, cached)
    fill_request_log(cached, LARGE_LOG_ROWS)
    made = time.monotonic() - t0
    result = {"rows": LARGE_LOG_ROWS, "made": made, "size": os.path.getsize(cached) / (1 << 20), "rounds": []}
    for _ in range(rounds):
        for suffix in ("-wal", "-shm"):
            try:
                os.remove(db + suffix)
            except FileNotFoundError:
                pass
        shutil.copyfile(cached, db)
        # The copy's 500 MB sit in the page cache as dirty pages; the first fsync the proxy
        # makes (its write-ahead log's header) would wait for all of them to reach the disk,
        # which an ordinary start never meets. Written out here, before the clock starts.
        flush_to_disk(db)
        first = start_to_first_answer(lark, whole_body)
        pids = [lark.proc.pid]
        started_rss = rss_mb(pids)
        quiet = wait_quiet(pids)
        result["rounds"].append({"first": first, "rss": started_rss, "quiet": quiet, "quiet_rss": rss_mb(pids)})
        lark.stop()
    return result


# The converted dialects: the connection's apiFormat, the upstream location of its
# fixed replies (whole; streamed with "stream" appended), the endpoint the proxy
# calls there, and the phases run against it.
DIALECTS = (
    {"name": "Chat", "api_format": "openai_chat", "kind": "chat", "endpoint": "/v1/chat/completions",
     "phases": ("chat1", "chat64", "chatstream1"), "streamed": ("chatstream1",),
     "whole_reply": chat_whole_reply, "stream_reply": chat_stream},
    {"name": "Anthropic", "api_format": "anthropic", "kind": "anth", "endpoint": "/v1/messages",
     "phases": ("anth1", "anthstream1"), "streamed": ("anthstream1",),
     "whole_reply": anthropic_whole_reply, "stream_reply": anthropic_stream},
)


def capture_converted_requests(root, lark, use, whole_body, stream_body, dialect):
    """Sends the Responses requests once through the proxy to a connection of the
    dialect whose upstream keeps what it is sent; writes those converted requests
    and the wrk scripts that send them directly. Returns {"whole": script, "stream": script}."""
    capture = DialectCapture(CAPTURE_PORT, dialect["whole_reply"], dialect["stream_reply"])
    scripts = {}
    try:
        use("capture", dialect["api_format"], CAPTURE_PORT)
        path = lark.route_path() + "/responses"
        for kind, body, expect in (("whole", whole_body, b'"output_text"'),
                                   ("stream", stream_body, b"response.completed")):
            seen = len(capture.bodies)
            code, raw = http_post(LARKSPAN_PORT, path, body)
            if code != 200 or expect not in raw or len(capture.bodies) != seen + 1:
                raise RuntimeError(f"the {dialect['name']} {kind} turn through larkspan answered {code}: "
                                   f"{raw[:400]!r}")
            converted_body = os.path.join(root, f"{dialect['kind']}_{kind}_request.json")
            with open(converted_body, "wb") as f:
                f.write(capture.bodies[-1])
            scripts[kind] = os.path.join(root, f"{dialect['kind']}_{kind}.lua")
            with open(scripts[kind], "w") as f:
                f.write(WRK_SCRIPT.format(body=converted_body))
    finally:
        capture.close()
    return scripts


def request_log_writer(build):
    """Runs bench_request_log_writer (the request-log writer with 100,000 rows in one thread);
    its summary figures, or None when it is not built."""
    binary = os.path.join(os.path.abspath(build), "bench", "request_log_writer", "bench_request_log_writer")
    if not os.path.exists(binary):
        return None
    out = subprocess.run([binary], capture_output=True, text=True).stdout
    found = re.search(r"request-log writer, (\d+) rows in one thread: (\d+) rows/s .*?slowest (\d+)\); "
                      r"longest lock wait of another reader ([\d.]+) ms; rows stored (\d+) of (\d+)", out)
    if not found:
        print(out)
        return None
    prefilled, rate, slowest, wait, stored, expected = found.groups()
    result = {"prefilled": int(prefilled), "rps": int(rate), "slowest": int(slowest), "wait": float(wait),
              "stored": int(stored), "expected": int(expected)}
    access = re.search(r"access-log writer, (\d+) rows kept: (\d+) rows/s .*?slowest (\d+)\); rows kept (\d+)", out)
    if access:
        result["access"] = {"kept": int(access.group(1)), "rps": int(access.group(2)),
                            "slowest": int(access.group(3)), "rows": int(access.group(4))}
    both = re.search(r"both writers, whole requests .*?: (\d+) requests/s .*?slowest (\d+)\)", out)
    if both:
        result["both"] = {"rps": int(both.group(1)), "slowest": int(both.group(2))}
    return result


def report(rows, args):
    names = ["direct", "nginx", "larkspan"]
    print()
    print(f"Local proxy bench (same run; upstream = nginx with a fixed Responses, Chat or Messages reply; {args.seconds}s per load run)")
    print(f"{'':44}" + "".join(f"{n:>14}" for n in names))

    def line(label, key, field, fmt):
        vals = []
        for n in names:
            r = rows.get(n, {}).get(key)
            vals.append(fmt(r[field]) if r and field in r else "-")
        print(f"{label:44}" + "".join(f"{v:>14}" for v in vals))

    for key, title in (("whole1", "whole 40 KB request, 1 client"), ("whole64", "whole 40 KB request, 64 clients"),
                       ("stream1", "streamed 40 KB request, 1 client"),
                       ("stream64", "streamed 40 KB request, 64 clients"),
                       ("chat1", "whole Chat turn, 1 client"), ("chat64", "whole Chat turn, 64 clients"),
                       ("chatstream1", "streamed Chat turn, 1 client"),
                       ("anth1", "whole Anthropic turn, 1 client"),
                       ("anthstream1", "streamed Anthropic turn, 1 client")):
        if not any(key in rows.get(n, {}) for n in names):
            continue
        line(f"{title}: p50 ms", key, "p50", lambda v: f"{v:.3f}")
        line(f"{title}: p99 ms", key, "p99", lambda v: f"{v:.3f}")
        line(f"{title}: req/s", key, "rps", lambda v: f"{v:,.0f}")
        line(f"{title}: CPU ms/request", key, "cpu", lambda v: f"{v:.3f}")
        line(f"{title}: context switches/100 req", key, "switches", lambda v: f"{v:,.0f}")
        line(f"{title}: errors", key, "errors", lambda v: f"{v}")
    if any("long" in rows.get(n, {}) for n in names):
        vals = [f"{rows[n]['long'][0]:,.0f}" if "long" in rows.get(n, {}) else "-" for n in names]
        print(f"{'long SSE reply (69 MB): MiB/s':44}" + "".join(f"{v:>14}" for v in vals))
    if any("streams" in rows.get(n, {}) for n in names):
        def mb(n, field):
            v = rows.get(n, {}).get("streams", {}).get(field)
            return f"{v:.0f}" if v is not None else "-"

        def counts(n):
            r = rows.get(n, {}).get("streams")
            return f"{r['served']}/{r['refused']}" if r else "-"
        for label, field in (("RSS idle, MB", "idle"), (f"RSS with {args.streams} open streams, MB", "open"),
                             ("RSS 5 s after the last stream ended, MB", "after"),
                             ("RSS once it stopped falling, MB", "settled")):
            print(f"{label:44}" + "".join(f"{mb(n, field):>14}" for n in names))
        print(f"{'streams served / refused':44}" + "".join(f"{counts(n):>14}" for n in names))
    st = rows.get("larkspan", {}).get("startup")
    if "startup" in rows.get("larkspan", {}):
        print(f"{'start-up to first proxied answer, ms':44}" + f"{'-':>14}{'-':>14}" +
              (f"{st * 1000:>14.0f}" if st is not None else f"{'failed':>14}"))

    big = rows.get("larkspan", {}).get("startup_1m")
    if big:
        firsts = [r["first"] for r in big["rounds"]]
        ok = [f for f in firsts if f is not None]
        label = f"start-up, {big['rows']:,}-row log, ms (median)"
        print(f"{label:44}" + f"{'-':>14}{'-':>14}" +
              (f"{statistics.median(ok) * 1000:>14.0f}" if len(ok) == len(firsts) else f"{'failed':>14}"))
        for text, value in (("RSS right after that start-up, MB", big["rounds"][-1]["rss"]),
                            ("RSS once its start-up work is done, MB", big["rounds"][-1]["quiet_rss"])):
            print(f"{text:44}" + f"{'-':>14}{'-':>14}{value:>14.0f}")

    # Ratios the targets speak of.
    d, x, l = (rows.get(n, {}) for n in names)
    print()
    if "whole1" in l and "whole1" in d:
        added = l["whole1"]["p50"] - d["whole1"]["p50"]
        msg = f"added p50 at 1 client: {added:.3f} ms"
        if "whole1" in x:
            nadded = x["whole1"]["p50"] - d["whole1"]["p50"]
            msg += f" (nginx adds {nadded:.3f} ms; ratio {added / nadded if nadded > 0 else float('inf'):.1f}x)"
        print(msg)
    if "whole64" in l and "whole64" in d:
        print(f"req/s at 64 clients: {100 * l['whole64']['rps'] / d['whole64']['rps']:.1f}% of direct; "
              f"CPU {l['whole64']['cpu']:.3f} ms/request")
    if l.get("burst"):
        b = l["burst"]
        print(f"whole64 burst: {b['request_rows']:,} request-log rows for {b['requests']:,} requests answered "
              f"(wrk's count; requests still in flight at its end are answered and not counted); "
              f"access log {b['access_rows']:,} rows (+{b['access_new']:,}, keeps 20,000), newest "
              f"{b['access_lag_ms'] / 1000:.1f} s old at the count; writer caught up {b['caught_up']:.1f} s "
              f"after the burst; drop lines {b['drops']}; RSS at the burst's end {b['rss_end']:.0f} MB, "
              f"peak {b['rss_peak']:.0f} MB, settled {b['rss_settled']:.0f} MB")
    if l.get("writer"):
        w = l["writer"]
        msg = (f"request-log writer: {w['rps']:,} rows/s (slowest round {w['slowest']:,}) with {w['prefilled']:,} rows "
               f"in one thread, longest lock wait of another reader {w['wait']:.1f} ms, "
               f"{w['stored']:,} of {w['expected']:,} rows stored")
        if "whole64" in l:
            msg += f"; the proxy at 64 clients: {l['whole64']['rps']:,.0f} req/s"
        print(msg)
        proxy_rps = l["whole64"]["rps"] if "whole64" in l else None

        def versus(rate):
            return f" ({rate / proxy_rps:.2f}x the proxy's req/s, target at least 1.5x)" if proxy_rps else ""
        print(f"request-log writer against the proxy: {w['rps']:,} rows/s{versus(w['rps'])}")
        if w.get("access"):
            a = w["access"]
            print(f"access-log writer: {a['rps']:,} rows/s (slowest round {a['slowest']:,}) with the "
                  f"{a['kept']:,} rows it keeps{versus(a['rps'])}")
        if w.get("both"):
            b = w["both"]
            print(f"both writers, whole requests with both rows: {b['rps']:,} requests/s "
                  f"(slowest round {b['slowest']:,}){versus(b['rps'])}")
    if "stream1" in l and "stream1" in d:
        added = l["stream1"]["p50"] - d["stream1"]["p50"]
        msg = f"streamed, added p50 at 1 client: {added:.3f} ms"
        if "stream1" in x:
            nadded = x["stream1"]["p50"] - d["stream1"]["p50"]
            msg += f" (nginx adds {nadded:.3f} ms; {added - nadded:+.3f} ms over nginx's)"
        print(msg)
    if "stream64" in l and "stream64" in d:
        msg = (f"streamed, req/s at 64 clients: {100 * l['stream64']['rps'] / d['stream64']['rps']:.1f}% of direct; "
               f"CPU {l['stream64']['cpu']:.3f} ms/request")
        if "stream64" in x:
            msg += f" (nginx {x['stream64']['cpu']:.3f})"
        print(msg)
    if "long" in l and "long" in d:
        msg = f"long SSE: {100 * l['long'][0] / d['long'][0]:.1f}% of direct"
        if "long" in x:
            msg += f", {l['long'][0] / x['long'][0]:.2f}x nginx"
        print(msg)
    for key, label in (("chat1", "whole Chat turn, 1 client"), ("chat64", "whole Chat turn, 64 clients"),
                       ("chatstream1", "streamed Chat turn, 1 client"),
                       ("anth1", "whole Anthropic turn, 1 client"),
                       ("anthstream1", "streamed Anthropic turn, 1 client")):
        if key in l and key in d:
            msg = (f"{label}: added p50 {l[key]['p50'] - d[key]['p50']:.3f} ms, "
                   f"added p99 {l[key]['p99'] - d[key]['p99']:.3f} ms")
            if key in x:
                msg += (f" (nginx adds {x[key]['p50'] - d[key]['p50']:.3f} / "
                        f"{x[key]['p99'] - d[key]['p99']:.3f} ms)")
            print(msg)
    if big:
        each = ", ".join(f"{r['first'] * 1000:.0f}" if r["first"] is not None else "failed" for r in big["rounds"])
        quiet = ", ".join(f"{r['quiet']:.1f} s" if r["quiet"] is not None else "over 60 s" for r in big["rounds"])
        print(f"start-up over {big['rows']:,} request-log rows ({big['size']:.0f} MB, made in {big['made']:.1f} s): "
              f"{each} ms to the first answer (target under 200); busy after it for {quiet}")
    if "streams" in l:
        r = l["streams"]
        after = f"{r['after'] - r['idle']:+.0f} MB" if r["after"] is not None else "-"
        grown = r["open"] - r["idle"]
        if "streams" in x:
            nginx = x["streams"]["open"] - x["streams"]["idle"]
            versus = f" ({grown / nginx:.2f}x nginx's +{nginx:.0f}, target at most 1.2x)" if nginx > 0 else ""
        else:
            versus = ""
        print(f"open streams: +{grown:.0f} MB over idle with {r['count']} open{versus}, {after} 5 s after "
              f"the last ended (target within 30); {r['served']} served, {r['refused']} refused")


if __name__ == "__main__":
    main()
