"""A stand-in for the model service for scripts/screenshots: the account check, a fast model
that always asks the user, and a main model that writes a small CSV file and then answers.

    demo_service.py PORT TARGET_FILE [ACCOUNT_DELAY_SECONDS] [LOG_FILE]

Each answer is appended to LOG_FILE as one line ("account 200", "classifier", "main 1", ...) once
it has been sent, so that a script can wait for the program's requests instead of guessing.
"""
import http.server, json, sys, itertools, time
port = int(sys.argv[1]); target = sys.argv[2]
account_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
log_file = sys.argv[4] if len(sys.argv) > 4 else None
step = itertools.count()
def completion(msg):
    return {"id": "c", "object": "chat.completion", "model": "m", "choices": [{"index": 0, "message": msg, "finish_reason": "stop"}], "usage": {"prompt_tokens": 2300, "completion_tokens": 40}}
def call(i, name, args):
    return {"id": i, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
def note(line):
    if log_file:
        with open(log_file, "a") as f:
            f.write(line + "\n")
class H(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body, what):
        b = json.dumps(body).encode()
        self.send_response(code); self.send_header("Content-Type", "application/json"); self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
        self.wfile.flush()
        note(what)
    def do_GET(self):
        if self.path.endswith("/account"):
            time.sleep(account_delay)
            ok = self.headers.get("Authorization") == "Bearer demo-key"
            code = 200 if ok else 401
            return self.reply(code, {"name": "maria", "icon": ""} if ok else {"error": "bad key"}, f"account {code}")
        self.reply(404, {}, "not found")
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0)); body = json.loads(self.rfile.read(n) or b"{}")
        if body.get("model", "").endswith("35b-a3b"):
            return self.reply(200, completion({"role": "assistant", "content": "NEEDS_REVIEW"}), "classifier")
        turn = next(step)
        k = turn % 2
        if k == 0:
            msg = {"role": "assistant", "content": None, "tool_calls": [call("m1", "message", {"text": "Writing the report..."}), call("w1", "local_pc", {"action": "write", "path": target, "content": "name,qty\napples,3\npears,5\n"})]}
        else:
            msg = {"role": "assistant", "content": None, "tool_calls": [call("m2", "message", {"text": "Done: **report.csv** has three rows.\n\n| name | qty |\n|---|---|\n| apples | 3 |\n| pears | 5 |\n\n```python\nimport csv\nprint(list(csv.reader(open('report.csv'))))\n```", "attachments": [{"file_path": target}]}), call("f", "finish", {})]}
        self.reply(200, completion(msg), f"main {turn + 1}")
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
