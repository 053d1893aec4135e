#!/usr/bin/env python3
"""A burst of chat turns at once, each in a new chat, against the real KestraneBackend.

Starts the backend on loopback in a network namespace of its own (nothing can reach the
internet), with a chat database in a fresh folder, sends every turn at the same moment and
reads each stream to its end. Then checks the database against what the streams said:

  acknowledged missing   a "complete" with "persisted": true whose turn is not stored once
  saved, reported failed  an "error" whose chat holds a turn (a retry would save it twice)
  empty chats            chats left without a turn

and prints them with the events the turns ended with and the failures the console logged
(a turn whose own empty chat could not be removed says "empty_chat_left").

  python3 bench/turn_burst/turn_burst.py [--turns 520] [--backend build/runtime/KestraneBackend]
      [--model build/fixtures/gemma4-demo/gemma4-demo.gguf] [--threads 4] [--busy-writer-ms 0]

--busy-writer-ms N adds another process's writer that holds the database's write lock for N ms
at a time, with as long a pause after each, for the whole burst: some of the turns' writes then
outwait the busy time-out, as on a machine whose disk is slow to sync.

Not run by CI: with the demo model 520 turns take minutes (one generation at a time, plus a
title call each). tests/server/turn/test_chat_turn.cpp runs a small burst against a database
that refuses some of its writes.
"""
import argparse, collections, json, os, socket, sqlite3, subprocess, sys, tempfile, threading, time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def chat(port, message, out, index):
    body = json.dumps({"message": message}).encode()
    head = (f"POST /api/chat HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n"
            f"Content-Type: application/json\r\nContent-Length: {len(body)}\r\n\r\n").encode()
    raw = b""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=3600) as s:
            s.sendall(head + body)
            while chunk := s.recv(65536):
                raw += chunk
    except OSError as error:
        out[index] = ("connection: " + str(error), [])
        return
    status_line, _, rest = raw.partition(b"\r\n\r\n")
    status = status_line.split(b" ")[1].decode() if status_line else "none"
    events = []
    for line in rest.decode("utf-8", "replace").split("\n"):
        if line.startswith("data: "):
            try:
                events.append(json.loads(line[6:]))
            except ValueError:
                pass
    out[index] = (status, events)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=520)
    parser.add_argument("--backend", default=os.path.join(ROOT, "build/runtime/KestraneBackend"))
    parser.add_argument("--model", default=os.path.join(ROOT, "build/fixtures/gemma4-demo/gemma4-demo.gguf"))
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--busy-writer-ms", type=int, default=0)
    args = parser.parse_args()

    if os.environ.get("TURN_BURST_NAMESPACE") != "1":
        env = dict(os.environ, TURN_BURST_NAMESPACE="1")
        os.execvpe("unshare", ["unshare", "-rn", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)
    subprocess.run(["ip", "link", "set", "lo", "up"], check=True)

    folder = tempfile.mkdtemp(prefix="turn-burst-")
    os.makedirs(os.path.join(folder, "web"))
    with open(os.path.join(folder, "web", "index.html"), "w") as page:
        page.write("<p>burst</p>")
    exe = os.path.join(folder, "KestraneBackend")
    subprocess.run(["cp", args.backend, exe], check=True)
    db = os.path.join(folder, "chats.sqlite")
    port = free_port()
    env = {"PATH": "/usr/bin:/bin", "HOME": folder, "OPEN_BROWSER": "0", "AUTO_WEB": "0",
           "MODEL": os.path.abspath(args.model), "CHAT_DB": db, "MODEL_THREADS": str(args.threads)}
    log = open(os.path.join(folder, "stderr.txt"), "w+")
    backend = subprocess.Popen([exe, "--host", "127.0.0.1", "--port", str(port)], cwd=folder, env=env,
                               stdout=subprocess.PIPE, stderr=log, text=True)
    for line in backend.stdout:
        if "running at" in line:
            break
    else:
        raise SystemExit("the backend did not start; see " + log.name)

    burst_over = threading.Event()

    def busy_writer():
        conn = sqlite3.connect(db, timeout=60, isolation_level=None)
        hold = args.busy_writer_ms / 1000.0
        while not burst_over.is_set():
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("UPDATE threads SET last_updated = last_updated WHERE thread_id = 0")
            burst_over.wait(hold)
            conn.execute("COMMIT")
            burst_over.wait(hold)
        conn.close()

    writer = threading.Thread(target=busy_writer)
    if args.busy_writer_ms > 0:
        writer.start()
    results = [None] * args.turns
    workers = [threading.Thread(target=chat, args=(port, f"Question number {i}: tell me about rivers.", results, i))
               for i in range(args.turns)]
    started = time.time()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.time() - started
    burst_over.set()
    if writer.is_alive():
        writer.join()
    backend.terminate()
    backend.wait()

    endings = collections.Counter()
    errors = collections.Counter()
    acknowledged, failed = [], []
    for status, events in results:
        if status != "200":
            endings[f"status {status}"] += 1
            continue
        last = events[-1] if events else {}
        thread = next((e.get("thread_id") for e in events if e.get("type") == "thread"), None)
        if last.get("type") == "complete":
            endings[f"complete, persisted {str(last.get('persisted')).lower()}"] += 1
            if last.get("persisted"):
                acknowledged.append(thread)
        elif last.get("type") == "error":
            endings["error"] += 1
            errors[last.get("message", "")] += 1
            failed.append(thread)
        else:
            endings["stream ended without complete or error"] += 1

    with sqlite3.connect(db) as conn:
        turns = dict(conn.execute("SELECT thread_id, COUNT(*) FROM turns GROUP BY thread_id"))
        empty = conn.execute("SELECT COUNT(*) FROM threads t WHERE NOT EXISTS "
                             "(SELECT 1 FROM turns WHERE turns.thread_id = t.thread_id)").fetchone()[0]
    log.seek(0)
    logged = collections.Counter()
    for line in log:
        if line.startswith("[chat-"):
            logged[line.split(" ", 1)[0]] += 1
            if '"empty_chat_left": true' in line:
                logged["with empty_chat_left"] += 1

    beside = f", beside a writer holding the lock {args.busy_writer_ms} ms at a time" if args.busy_writer_ms else ""
    print(f"{args.turns} turns at once, each in a new chat{beside}, in {elapsed:.0f} s "
          f"(load average {os.getloadavg()[0]:.0f})")
    for ending, count in endings.most_common():
        print(f"  {count:5d}  {ending}")
    for message, count in errors.most_common():
        print(f"         {count:5d} x {message}")
    print(f"  acknowledged missing: {sum(1 for t in acknowledged if turns.get(t) != 1)}")
    print(f"  saved, reported failed: {sum(1 for t in failed if t is not None and turns.get(t, 0) > 0)}")
    print(f"  empty chats: {empty}")
    for prefix, count in logged.items():
        print(f"  logged {prefix}: {count}")
    print(f"  folder: {folder}")


if __name__ == "__main__":
    main()
