#!/usr/bin/env python3
"""Start-up time and idle memory of the desktop, run under xvfb-run by bench/startup.sh.

(a) cold start to the login window mapped, and to the main window mapped with a stored key
    against a stand-in account service on loopback, beside a minimal Qt Widgets program that
    opens one window (the floor);
(b) proportional set size of the desktop and its tool server together, 5 s after the main
    window is ready, idle.
"""
import http.server
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

BIN, FLOOR, STORE_KEY = sys.argv[1], sys.argv[2], sys.argv[3]
RUNS = int(os.environ.get("RUNS", "5"))


class Account(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = json.dumps({"name": "bench", "icon": ""}).encode()
        self.send_response(200 if self.path.endswith("/account") else 404)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


def mapped(title):
    out = subprocess.run(["xwininfo", "-name", title], capture_output=True, text=True).stdout
    return "IsViewable" in out


def time_to_window(cmd, title, env):
    start = time.perf_counter()
    log = tempfile.TemporaryFile()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=log)
    try:
        while not mapped(title):
            if proc.poll() is not None:
                log.seek(0)
                raise RuntimeError(f"{cmd[0]} ended before its window showed: {log.read().decode(errors='replace')[-2000:]}")
            if time.perf_counter() - start > 30:
                raise RuntimeError(f"no window {title!r} within 30 s")
            time.sleep(0.01)
        return time.perf_counter() - start, proc
    except BaseException:
        proc.kill()
        raise


def pss_kb(pid):
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def stop(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    time.sleep(0.2)


def wait_for_display():
    # xvfb-run may hand over before the server takes clients on a loaded machine.
    deadline = time.time() + 20
    while subprocess.run(["xwininfo", "-root"], capture_output=True).returncode != 0:
        if time.time() > deadline:
            raise RuntimeError("the virtual display did not come up")
        time.sleep(0.05)


def main():
    wait_for_display()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Account)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    home = tempfile.mkdtemp()
    config = os.path.join(home, "build.yaml")
    with open(config, "w") as f:
        f.write(f"name: Korvex\nmode: b2c\napi_base_url: http://127.0.0.1:{server.server_port}/api/v1\n"
                "search_base_url: http://127.0.0.1:9\nmcp_servers: []\nfeatures:\n  web_search: true\n"
                "  local_pc: true\n  vision: true\n  python_sandbox: true\n")
    env = dict(os.environ, HOME=home, BUILD_CONFIG=config)
    env.pop("API_KEY", None)
    login_title = "Korvex — Login"
    main_title = "Korvex-agent"

    floor, login, main_window = [], [], []
    for _ in range(RUNS):
        t, p = time_to_window([FLOOR], "korvex-bench-floor", env)
        floor.append(t)
        stop(p)
        key_file = os.path.join(home, ".korvex", ".api_key")
        if os.path.exists(key_file):
            os.remove(key_file)
        t, p = time_to_window([BIN], login_title, env)
        login.append(t)
        stop(p)
        subprocess.run([STORE_KEY, "bench-key"], env=env, check=True)
        t, p = time_to_window([BIN], main_title, env)
        main_window.append(t)
        stop(p)

    # Idle memory: main window with a stored key, the tool server connected, 5 s of quiet.
    subprocess.run([STORE_KEY, "bench-key"], env=env, check=True)
    _, p = time_to_window([BIN], main_title, env)
    deadline = time.time() + 15
    while not children(p.pid) and time.time() < deadline:
        time.sleep(0.05)
    time.sleep(5)
    kids = children(p.pid)
    desktop_kb = pss_kb(p.pid)
    server_kb = sum(pss_kb(k) for k in kids)
    stop(p)

    med = statistics.median
    print(f"start-up (median of {RUNS} cold starts, to the window mapped)")
    print(f"  floor: minimal Qt Widgets window   {med(floor) * 1000:7.1f} ms")
    print(f"  login window                       {med(login) * 1000:7.1f} ms   {med(login) / med(floor):.2f}x the floor (goal <= 1.5x)")
    print(f"  main window, stored key checked    {med(main_window) * 1000:7.1f} ms   {med(main_window) / med(floor):.2f}x the floor")
    print("idle memory 5 s after the main window is ready (proportional set size)")
    print(f"  desktop {desktop_kb / 1024:.1f} MB + tool server {server_kb / 1024:.1f} MB "
          f"({len(kids)} process) = {(desktop_kb + server_kb) / 1024:.1f} MB (goal < 80 MB)")


main()
