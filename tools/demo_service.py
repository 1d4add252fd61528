"""A stand-in for the model service for scripts/screenshots: the account check, a fast model
that always asks the user, and a main model that writes a small CSV file and then answers.

    demo_service.py PORT TARGET_FILE [ACCOUNT_DELAY_SECONDS]
"""
import http.server, json, sys, itertools, time
port = int(sys.argv[1]); target = sys.argv[2]
account_delay = float(sys.argv[3]) if len(sys.argv) > 3 else 0.0
step = itertools.count()
def completion(msg):
    return {"id": "c", "object": "chat.completion", "model": "m", "choices": [{"index": 0, "message": msg, "finish_reason": "stop"}], "usage": {"prompt_tokens": 2300, "completion_tokens": 40}}
def call(i, name, args):
    return {"id": i, "type": "function", "function": {"name": name, "arguments": json.dumps(args)}}
class H(http.server.BaseHTTPRequestHandler):
    def reply(self, code, body):
        b = json.dumps(body).encode()
        self.send_response(code); self.send_header("Content-Type", "application/json"); self.send_header("Content-Length", str(len(b))); self.end_headers(); self.wfile.write(b)
    def do_GET(self):
        if self.path.endswith("/account"):
            time.sleep(account_delay)
            ok = self.headers.get("Authorization") == "Bearer demo-key"
            return self.reply(200 if ok else 401, {"name": "maria", "icon": ""} if ok else {"error": "bad key"})
        self.reply(404, {})
    def do_POST(self):
        n = int(self.headers.get("Content-Length", 0)); body = json.loads(self.rfile.read(n) or b"{}")
        if body.get("model", "").endswith("35b-a3b"):
            return self.reply(200, completion({"role": "assistant", "content": "NEEDS_REVIEW"}))
        k = next(step) % 2
        if k == 0:
            msg = {"role": "assistant", "content": None, "tool_calls": [call("m1", "message", {"text": "Writing the report..."}), call("w1", "local_pc", {"action": "write", "path": target, "content": "name,qty\napples,3\npears,5\n"})]}
        else:
            msg = {"role": "assistant", "content": None, "tool_calls": [call("m2", "message", {"text": "Done: **report.csv** has three rows.\n\n| name | qty |\n|---|---|\n| apples | 3 |\n| pears | 5 |\n\n```python\nimport csv\nprint(list(csv.reader(open('report.csv'))))\n```", "attachments": [{"file_path": target}]}), call("f", "finish", {})]}
        self.reply(200, completion(msg))
    def log_message(self, *a): pass
http.server.ThreadingHTTPServer(("127.0.0.1", port), H).serve_forever()
