#!/usr/bin/env python3
"""A remote tool server for the tests that floods its client, over streamable HTTP or SSE.

usage: mcp_http_flood.py [--get MODE] [--noisy MODE] [--limit BYTES] [--seconds S]

Prints "port N" once it listens on 127.0.0.1. Streamable HTTP at /mcp: the handshake, one
tools/list ("ok" answers "fine"; "noisy" answers on an event stream that first carries the
--noisy MODE's bytes), and the server's own GET stream carrying the --get MODE. The SSE transport
at /sse (its messages POSTed to /messages): the same tools, the answers written into the stream
between the --get MODE's bytes, which begin once the tools have been listed.
MODE is one of
  none     no GET stream (405); the SSE stream carries only answers
  flood    1 KB notifications/message events as fast as the client takes them
  endless  "data: " and then bytes without a line end
Either runs until the client goes away, LIMIT bytes are written or S seconds have passed;
then "sent N" is printed (N: the bytes of MODE written on that stream) and the stream stays
open, quiet, until the client goes away.
"""
import json
import queue
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = sys.argv[1:]
opts = {"--get": "none", "--noisy": "flood", "--limit": str(1 << 30), "--seconds": "10"}
for i in range(0, len(args) - 1, 2):
    opts[args[i]] = args[i + 1]
MODE = opts["--get"]
NOISY = opts["--noisy"]
LIMIT = int(opts["--limit"])
SECONDS = float(opts["--seconds"])

NOTE = json.dumps({"jsonrpc": "2.0", "method": "notifications/message",
                   "params": {"level": "info", "logger": "flood", "data": "x" * 900}})
EVENT = ("data: " + NOTE + "\n\n").encode()
CHUNKS = {"flood": EVENT * (256 * 1024 // len(EVENT)), "endless": b"y" * (256 * 1024)}
TOOLS = [{"name": "ok", "inputSchema": {"type": "object"}}, {"name": "noisy", "inputSchema": {"type": "object"}}]

out_lock = threading.Lock()
listed = threading.Event()


def say(line):
    with out_lock:
        sys.stdout.write(line + "\n")
        sys.stdout.flush()


def answer(msg):
    rid, method = msg.get("id"), msg.get("method")
    if method == "initialize":
        result = {"protocolVersion": "2025-06-18", "capabilities": {"tools": {}, "logging": {}},
                  "serverInfo": {"name": "flood", "version": "1"}}
    elif method == "tools/list":
        result = {"tools": TOOLS}
    elif method == "tools/call":
        result = {"content": [{"type": "text", "text": "fine"}], "isError": False}
    elif method == "ping":
        result = {}
    else:
        return {"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}}
    return {"jsonrpc": "2.0", "id": rid, "result": result}


def pour(write, mode, pending=None):
    """MODE's bytes until the limit, the time or the client's leaving; answers go in between."""
    sent = 0
    end = time.monotonic() + SECONDS
    chunk = CHUNKS.get(mode)
    if mode == "endless":
        write(b"data: ")
    try:
        while chunk and sent < LIMIT and time.monotonic() < end:
            while pending is not None and not pending.empty():
                write(pending.get_nowait())
            write(chunk)
            sent += len(chunk)
    except OSError:
        say("sent %d" % sent)
        return False
    say("sent %d" % sent)
    return True


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    disable_nagle_algorithm = True  # headers and body go in two writes: no delayed-ACK wait
    sse_queues = {}

    def log_message(self, *a):
        pass

    def head(self, status, ctype=None, extra=None, length=None):
        self.send_response(status)
        if ctype:
            self.send_header("Content-Type", ctype)
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        if length is not None:
            self.send_header("Content-Length", str(length))
        else:
            self.send_header("Connection", "close")
        self.end_headers()

    def body(self, status, ctype, data, extra=None):
        self.head(status, ctype, extra, len(data))
        self.wfile.write(data)

    def stream_until_gone(self, pending=None):
        if not pour(self.wfile.write, MODE, pending):
            return
        # Quiet from here on, but still open (and still answering on the SSE stream).
        try:
            while True:
                item = pending.get(timeout=0.5) if pending is not None else None
                if item:
                    self.wfile.write(item)
                elif pending is None:
                    time.sleep(0.5)
                    self.wfile.write(b": still here\n\n")
        except (OSError, queue.Empty):
            pass

    def do_GET(self):
        if self.path == "/sse":
            pending = queue.Queue()
            Handler.sse_queues["s1"] = pending
            self.head(200, "text/event-stream")
            self.wfile.write(b"event: endpoint\ndata: /messages?session=s1\n\n")
            self.wfile.flush()
            # The handshake first: the answers of its requests go out as they come.
            try:
                while not listed.is_set() or not pending.empty():
                    try:
                        self.wfile.write(pending.get(timeout=0.1))
                    except queue.Empty:
                        pass
            except OSError:
                return
            if MODE == "none":
                try:
                    while True:
                        self.wfile.write(pending.get())
                except OSError:
                    return
            self.stream_until_gone(pending)
            return
        if MODE == "none":
            return self.body(405, "text/plain", b"no stream")
        self.head(200, "text/event-stream")
        self.stream_until_gone()

    def do_DELETE(self):
        self.body(200, "text/plain", b"")

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        msg = json.loads(self.rfile.read(length))
        if self.path.startswith("/messages"):
            if "id" in msg and "method" in msg:
                line = "data: " + json.dumps(answer(msg)) + "\n\n"
                Handler.sse_queues["s1"].put(line.encode())
                if msg["method"] == "tools/list":
                    listed.set()
            return self.body(202, "text/plain", b"")
        if "id" not in msg:
            return self.body(202, "text/plain", b"")
        reply = answer(msg)
        extra = {"Mcp-Session-Id": "flood-1"}
        if msg.get("method") == "tools/call" and msg["params"].get("name") == "noisy":
            self.head(200, "text/event-stream", extra)
            if pour(self.wfile.write, NOISY):
                try:
                    self.wfile.write(("\n\ndata: " + json.dumps(reply) + "\n\n").encode())
                except OSError:
                    pass
            return
        self.body(200, "application/json", json.dumps(reply).encode(), extra)


class Server(ThreadingHTTPServer):
    daemon_threads = True


server = Server(("127.0.0.1", 0), Handler)
say("port %d" % server.server_address[1])
server.serve_forever()
