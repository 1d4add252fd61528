#!/usr/bin/env python3
"""A small stdio tool server for the tests, misbehaving on request.

usage: mcp_stdio_peer.py [--mode MODE] [--tools a,b,c] [--count-file PATH] [--label TEXT]
                         [--start-delay-ms N]

Tools: a name starting with "echo" answers "NAME|TEXT|LABEL" (the name it was called by);
"env_var" the value of the variable "name"; "sleep" waits "ms"; "pid" its process id;
"cancelled" the request ids the client cancelled so far; "write_file" writes "content" to "path",
"read_text_file" gives the text at "path", "read_resource" the text of the file: address "uri"
(listed with "format": "uri"); "raw" answers "text" exactly as given (a JSON object too); "log"
sends "lines" log notices of "text" (the server then declares logging); "odd_progress" sends
progress notices with tokens that are not the call's, a malformed one, and then one for the
call with a 1 MB message, and answers "done".
Any other name answers its label.
Modes: normal, exit (at once), silent (never answers), garbage (a line that is not JSON),
flood (1 GB without a line end), many (10,000 tools), deep (a schema nested 100,000 deep),
stderr_flood (200 KB on standard error first), ping_flood (after the tool list, writes ping
requests without end and never reads its input again), ping_reads (after the tool list, writes ping
requests without end, 10,000 a second, and goes on serving; "pongs" gives how many answers came).
"""
import json
import os
import sys
import threading
import time
import urllib.parse

args = sys.argv[1:]
opts = {"--mode": "normal", "--tools": "echo,env_var,sleep,pid,cancelled", "--count-file": "", "--label": "peer",
        "--start-delay-ms": "0"}
for i in range(0, len(args) - 1, 2):
    opts[args[i]] = args[i + 1]
mode = opts["--mode"]
tools = [t for t in opts["--tools"].split(",") if t]

if opts["--count-file"]:
    with open(opts["--count-file"], "a") as f:
        f.write("start\n")

if mode == "exit":
    sys.exit(3)
# A server that takes its time to start, as one fetched by a package runner does.
time.sleep(int(opts["--start-delay-ms"]) / 1000.0)
if mode == "stderr_flood":
    for i in range(200):
        sys.stderr.write(("%04d " % i) + "e" * 1018 + "\n")
    sys.stderr.write("LAST-LINE\n")
    sys.stderr.flush()

lock = threading.Lock()
cancelled = []
pongs = [0]


def send(obj):
    with lock:
        sys.stdout.write(json.dumps(obj) + "\n")
        sys.stdout.flush()


def result(rid, text, is_error=False):
    send({"jsonrpc": "2.0", "id": rid, "result": {"content": [{"type": "text", "text": text}], "isError": is_error}})


def call(rid, name, arguments, token=None):
    if name.startswith("echo"):
        # Plain text: a JSON object would be read as a result record.
        result(rid, "%s|%s|%s" % (name, arguments.get("text", ""), opts["--label"]))
    elif name == "env_var":
        result(rid, os.environ.get(arguments.get("name", ""), "<unset>"))
    elif name == "sleep":
        time.sleep(arguments.get("ms", 0) / 1000.0)
        result(rid, "slept")
    elif name == "pid":
        result(rid, str(os.getpid()))
    elif name == "cancelled":
        result(rid, json.dumps(cancelled))
    elif name == "write_file":
        try:
            with open(arguments["path"], "w") as f:
                f.write(arguments.get("content", ""))
            result(rid, "wrote " + arguments["path"])
        except (OSError, KeyError, TypeError) as e:
            result(rid, str(e), True)
    elif name in ("read_text_file", "read_resource"):
        try:
            if name == "read_text_file":
                path = arguments["path"]
            else:
                path = urllib.parse.unquote(urllib.parse.urlparse(arguments["uri"]).path)
            with open(path) as f:
                result(rid, f.read())
        except (OSError, KeyError, TypeError) as e:
            result(rid, str(e), True)
    elif name == "raw":
        result(rid, arguments.get("text", ""))
    elif name == "odd_progress":
        def progress(tok, value, **more):
            send({"jsonrpc": "2.0", "method": "notifications/progress",
                  "params": dict({"progressToken": tok, "progress": value}, **more)})
        progress("not-ours", 1, total=2)
        progress(987654321, 1, total=2)
        progress(token, "half")
        send({"jsonrpc": "2.0", "method": "notifications/progress", "params": "nonsense"})
        progress(token, 1, total=2, message="m" * (1 << 20))
        result(rid, "done")
    elif name == "log":
        for i in range(int(arguments.get("lines", 1))):
            send({"jsonrpc": "2.0", "method": "notifications/message",
                  "params": {"level": "info", "logger": "peer", "data": "%s %d" % (arguments.get("text", ""), i)}})
        result(rid, "logged")
    elif name == "pongs":
        result(rid, str(pongs[0]))
    else:
        result(rid, name + " from " + opts["--label"])


SCHEMAS = {
    "write_file": {"path": {"type": "string"}, "content": {"type": "string"}},
    "read_text_file": {"path": {"type": "string"}, "head": {"type": "number"}},
    "read_resource": {"uri": {"type": "string", "format": "uri"}},
}


def tool_list():
    if mode == "many":
        return [{"name": "t%d" % i, "inputSchema": {"type": "object"}} for i in range(10000)]
    out = [{"name": t, "description": "test tool " + t, "inputSchema": {"type": "object", "properties": SCHEMAS.get(t, {})}}
           for t in tools]
    return out


def ping_without_end(pause):
    # Pings as fast as the pipe takes them (or 50 at a time with a pause, for a server that
    # also reads the answers); ends when the client closes the pipe.
    n = 0
    size = 50 if pause else 500
    try:
        while True:
            batch = "".join('{"jsonrpc": "2.0", "id": "p%d", "method": "ping"}\n' % i for i in range(n, n + size))
            n += size
            with lock:
                sys.stdout.write(batch)
                sys.stdout.flush()
            if pause:
                time.sleep(pause)
    except (BrokenPipeError, OSError):
        os._exit(0)


for line in sys.stdin:
    line = line.strip()
    if not line:
        continue
    msg = json.loads(line)
    method = msg.get("method")
    rid = msg.get("id")
    if mode == "silent":
        continue
    if method == "initialize":
        if mode == "flood":
            chunk = "x" * (1 << 20)
            for _ in range(1024):
                sys.stdout.write(chunk)
            sys.stdout.flush()
            continue
        send({"jsonrpc": "2.0", "id": rid, "result": {"protocolVersion": msg["params"]["protocolVersion"],
                                                      "capabilities": {"tools": {}, "logging": {}} if "log" in tools
                                                      else {"tools": {}},
                                                      "serverInfo": {"name": "peer", "version": "1"}}})
    elif method == "tools/list":
        if mode == "garbage":
            sys.stdout.write("hello, this is not JSON\n")
            sys.stdout.flush()
            continue
        if mode == "deep":
            depth = 100000
            text = '{"jsonrpc": "2.0", "id": %s, "result": {"tools": [{"name": "deep", "inputSchema": %s%s}]}}' % (
                json.dumps(rid), '{"a": ' * depth + "1", "}" * depth)
            with lock:
                sys.stdout.write(text + "\n")
                sys.stdout.flush()
            continue
        send({"jsonrpc": "2.0", "id": rid, "result": {"tools": tool_list()}})
        if mode == "ping_flood":
            ping_without_end(0)
        if mode == "ping_reads":
            threading.Thread(target=ping_without_end, args=(0.005,), daemon=True).start()
    elif method == "tools/call":
        p = msg.get("params", {})
        token = (p.get("_meta") or {}).get("progressToken")
        threading.Thread(target=call, args=(rid, p.get("name", ""), p.get("arguments", {}), token), daemon=True).start()
    elif method == "logging/setLevel":
        send({"jsonrpc": "2.0", "id": rid, "result": {}})
    elif method == "notifications/cancelled":
        cancelled.append(msg.get("params", {}).get("requestId"))
    elif method is None and isinstance(rid, str) and rid.startswith("p"):
        pongs[0] += 1
    elif rid is not None:
        send({"jsonrpc": "2.0", "id": rid, "error": {"code": -32601, "message": "Method not found"}})
