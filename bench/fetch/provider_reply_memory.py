#!/usr/bin/env python3
"""What one search provider reply costs the real program: the built kestrane-terminal runs in
tmux with the tiny test model and a SearXNG stand-in on loopback, and its /search reads one
reply of each shape. Printed per shape: the search's outcome and how far the process's peak
resident memory (VmHWM, reset just before the search) rose above what it held.

Runs itself in a network namespace of its own (unshare -rn), where only loopback exists.
"""

import argparse
import http.server
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

CAP = 1024 * 1024
OVER = 16 * 1024 * 1024
PATIENCE = 60.0  # seconds: only turns a hang into a failure


def repeated(open_text, item, separator, close, size):
    count = max(0, (size - len(open_text) - len(close) + len(separator)) // (len(item) + len(separator)))
    return (open_text + separator.join([item] * count) + close).encode()


def real_like_reply(rows):
    import json

    results = [
        {
            "title": f"Result {n} about tea",
            "url": f"https://example.com/tea/{n}",
            "content": "Tea is an aromatic beverage prepared by pouring hot water over cured leaves. " * 3,
            "engine": "example",
            "engines": ["example", "other"],
            "positions": [n, n + 1],
            "score": 1.0 / (n + 1),
            "category": "general",
            "parsed_url": ["https", "example.com", f"/tea/{n}", "", "", ""],
        }
        for n in range(rows)
    ]
    return json.dumps({"query": "tea", "number_of_results": rows, "results": results}).encode()


SHAPES = [
    ("real-looking reply, 40 rows", real_like_reply(40)),
    ("empty objects, at the cap", repeated('{"results":[', "{}", ",", "]}", CAP)),
    ("empty strings, at the cap", repeated('{"results":[', '""', ",", "]}", CAP)),
    ("empty objects, 16 MiB", repeated('{"results":[', "{}", ",", "]}", OVER)),
    ("empty strings, 16 MiB", repeated('{"results":[', '""', ",", "]}", OVER)),
]


class StandIn(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(StandIn.body)))
        self.end_headers()
        try:
            self.wfile.write(StandIn.body)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def log_message(self, *args):
        pass


def vm_hwm(pid):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) * 1024
    raise RuntimeError("no VmHWM")


def tmux(socket, *args):
    return subprocess.run(["tmux", "-S", socket, *args], check=True, capture_output=True, text=True).stdout


def wait_for(socket, words):
    end = time.monotonic() + PATIENCE
    while time.monotonic() < end:
        screen = tmux(socket, "capture-pane", "-p")
        for word in words:
            if word in screen:
                return screen
        time.sleep(0.05)
    raise RuntimeError("the terminal never showed " + " or ".join(words) + ":\n" + screen)


def measure(args, folder, port, index, name, body):
    StandIn.body = body
    socket = os.path.join(folder, f"tmux-{index}.sock")
    command = (
        f"exec env LANG=C.UTF-8 MODEL_THREADS=2 SEARCH_PROVIDER=searxng SEARXNG_URL=http://127.0.0.1:{port} "
        f"{args.terminal} --model {args.model} --chat-db {folder}/chats.sqlite 2>>{folder}/stderr"
    )
    tmux(socket, "new-session", "-d", "-x", "140", "-y", "40", command)
    try:
        wait_for(socket, ["Ask Gemma to do anything"])
        pid = int(tmux(socket, "display-message", "-p", "#{pane_pid}").strip())
        with open(f"/proc/{pid}/clear_refs", "w") as clear:
            clear.write("5")
        before = vm_hwm(pid)
        tmux(socket, "send-keys", "-l", "/search tea")
        tmux(socket, "send-keys", "Enter")
        screen = wait_for(socket, ["Search results:", "Search failed:"])
        grown = vm_hwm(pid) - before
        outcome = next(
            line[line.index("Search ") :].split(" ─")[0]
            for line in screen.splitlines()
            if "Search results: " in line or "Search failed: " in line
        )
        print(f"{name:32} {len(body):>9} bytes  +{grown / 1e6:6.1f} MB  {outcome}", flush=True)
    finally:
        subprocess.run(["tmux", "-S", socket, "kill-server"], capture_output=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--terminal", default="build/runtime/kestrane-terminal")
    parser.add_argument("--model", default="build/fixtures/gemma4-tiny")
    args = parser.parse_args()
    args.terminal = os.path.abspath(args.terminal)
    args.model = os.path.abspath(args.model)

    if os.environ.get("PROVIDER_REPLY_MEMORY_NAMESPACE") != "1":
        environment = dict(os.environ, PROVIDER_REPLY_MEMORY_NAMESPACE="1")
        script = "ip link set lo up && exec " + " ".join([sys.executable, os.path.abspath(__file__), *sys.argv[1:]])
        return subprocess.run(["unshare", "-rn", "sh", "-c", script], env=environment).returncode

    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), StandIn)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    folder = tempfile.mkdtemp(prefix="provider-reply-memory-")
    try:
        for index, (name, body) in enumerate(SHAPES):
            measure(args, folder, server.server_address[1], index, name, body)
    finally:
        server.shutdown()
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
