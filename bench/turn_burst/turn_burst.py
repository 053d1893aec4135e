#!/usr/bin/env python3
"""A burst of chat turns at once, each in a new chat, against the real KestraneBackend.

Starts the backend on loopback in a network namespace of its own (nothing can reach the
internet), with a chat database in a fresh folder, sends every turn at the same moment and
reads each stream to its end. Then checks the database and the console against what the
streams said:

  acknowledged missing    a "complete" with "persisted": true whose turn is not stored once
  saved, reported failed  an "error" whose chat holds a turn (a retry would save it twice)
  failed, not logged      an "error" with no "[chat-turn-failed]" line for its message
  empty chats             chats left without a turn: right after the burst, after the next
                          clean-up (one chat list, as the page asks for after every turn) and
                          after a restart
  empty, left silently    of those right after the burst, the ones no console line names
                          with "empty_chat_left"

  python3 bench/turn_burst/turn_burst.py [--turns 520] [--backend build/runtime/KestraneBackend]
      [--model build/fixtures/gemma4-demo/gemma4-demo.gguf] [--threads 4] [--local]
      [--cpu 3] [--busy-writer-ms 0] [--busy-writer-stretches 0.2:7] [--seed 1]

--local asks every turn what time it is: the backend answers that itself, so the burst measures
the turns' own work on the database, without the model (the tiny test model is loaded then).
--cpu N pins the backend to CPU N beside a busy loop pinned to the same CPU, as on a machine
whose other work keeps the backend's core busy.

--busy-writer-ms N adds another process's writer that holds the database's write lock for N ms
at a time, with as long a pause after each, for the whole burst; --busy-writer-stretches A:B
has it hold the lock for random stretches of A to B seconds instead (pauses of A to 1 s; the
same sequence for the same --seed). Some of the turns' writes then outwait the 5 s busy
time-out, as on a machine whose disk is slow to sync or beside another program that keeps the
database open.

Not run by CI: with the demo model 520 turns take minutes (one generation at a time, plus a
title call each). tests/server/turn/test_chat_turn.cpp runs a small burst against a database
that refuses some of its writes.
"""
import argparse, collections, json, os, random, socket, sqlite3, subprocess, sys, tempfile, threading, time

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


def start_backend(exe, folder, port, env, cpu):
    log = open(os.path.join(folder, "stderr.txt"), "a+")
    command = [exe, "--host", "127.0.0.1", "--port", str(port)]
    if cpu is not None:
        command = ["taskset", "-c", str(cpu)] + command
    backend = subprocess.Popen(command, cwd=folder, env=env, stdout=subprocess.PIPE, stderr=log, text=True)
    for line in backend.stdout:
        if "running at" in line:
            break
    else:
        raise SystemExit("the backend did not start; see " + log.name)
    return backend, log


def empty_chats(db):
    with sqlite3.connect(db) as conn:
        return [row[0] for row in conn.execute(
            "SELECT thread_id FROM threads t WHERE NOT EXISTS "
            "(SELECT 1 FROM turns WHERE turns.thread_id = t.thread_id)")]


def get(port, target):
    with socket.create_connection(("127.0.0.1", port), timeout=600) as s:
        s.sendall(f"GET {target} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\n\r\n".encode())
        raw = b""
        while chunk := s.recv(65536):
            raw += chunk
    return raw.split(b" ")[1].decode() if raw else "none"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--turns", type=int, default=520)
    parser.add_argument("--backend", default=os.path.join(ROOT, "build/runtime/KestraneBackend"))
    parser.add_argument("--model", default=None)
    parser.add_argument("--threads", type=int, default=4)
    parser.add_argument("--local", action="store_true")
    parser.add_argument("--cpu", type=int, default=None)
    parser.add_argument("--busy-writer-ms", type=int, default=0)
    parser.add_argument("--busy-writer-stretches", default=None)
    parser.add_argument("--seed", type=int, default=1)
    args = parser.parse_args()
    random.seed(args.seed)
    if args.model is None:
        fixture = "gemma4-tiny/gemma4-tiny.gguf" if args.local else "gemma4-demo/gemma4-demo.gguf"
        args.model = os.path.join(ROOT, "build/fixtures", fixture)
    stretches = None
    if args.busy_writer_stretches:
        low, high = (float(x) for x in args.busy_writer_stretches.split(":"))
        stretches = (low, high)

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
    hog = None
    if args.cpu is not None:
        hog = subprocess.Popen(["taskset", "-c", str(args.cpu), sys.executable, "-c", "while True: pass"])
    backend, log = start_backend(exe, folder, port, env, args.cpu)

    burst_over = threading.Event()

    def busy_writer():
        conn = sqlite3.connect(db, timeout=60, isolation_level=None)
        while not burst_over.is_set():
            if stretches:
                hold, pause = random.uniform(*stretches), random.uniform(stretches[0], 1.0)
            else:
                hold = pause = args.busy_writer_ms / 1000.0
            conn.execute("BEGIN IMMEDIATE")
            conn.execute("UPDATE threads SET last_updated = last_updated WHERE thread_id = 0")
            burst_over.wait(hold)
            conn.execute("COMMIT")
            burst_over.wait(pause)
        conn.close()

    writer = threading.Thread(target=busy_writer)
    if args.busy_writer_ms > 0 or stretches:
        writer.start()
    results = [None] * args.turns
    ask = "What time is it? (question {})" if args.local else "Question number {}: tell me about rivers."
    messages = [ask.format(i) for i in range(args.turns)]
    workers = [threading.Thread(target=chat, args=(port, messages[i], results, i)) for i in range(args.turns)]
    started = time.time()
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    elapsed = time.time() - started
    load = os.getloadavg()[0]
    burst_over.set()
    if writer.is_alive():
        writer.join()

    empty_after_burst = empty_chats(db)
    list_status = get(port, "/api/chats")
    empty_after_cleanup = empty_chats(db)
    backend.terminate()
    backend.wait()
    log.close()
    backend, log = start_backend(exe, folder, port, env, args.cpu)
    backend.terminate()
    backend.wait()
    log.close()
    empty_after_restart = empty_chats(db)
    if hog:
        hog.kill()
        hog.wait()

    endings = collections.Counter()
    errors = collections.Counter()
    acknowledged, failed = [], []
    for index, (status, events) in enumerate(results):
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
            failed.append((thread, messages[index]))
        else:
            endings["stream ended without complete or error"] += 1

    with sqlite3.connect(db) as conn:
        turns = dict(conn.execute("SELECT thread_id, COUNT(*) FROM turns GROUP BY thread_id"))
    logged = collections.Counter()
    failed_logged = set()
    named_left = set()
    with open(os.path.join(folder, "stderr.txt")) as lines:
        for line in lines:
            if not line.startswith("["):
                continue
            prefix, _, record = line.partition(" ")
            if not prefix.endswith("]"):
                continue
            logged[prefix] += 1
            try:
                entry = json.loads(record)
            except ValueError:
                continue
            if prefix == "[chat-turn-failed]":
                failed_logged.add(entry.get("user_preview"))
            if entry.get("empty_chat_left"):
                logged["with empty_chat_left"] += 1
                named_left.add(entry.get("thread_id"))

    if stretches:
        beside = f", beside a writer holding the lock for random stretches of {stretches[0]:g}-{stretches[1]:g} s"
    elif args.busy_writer_ms:
        beside = f", beside a writer holding the lock {args.busy_writer_ms} ms at a time"
    else:
        beside = ""
    pinned = f", on CPU {args.cpu} beside a busy loop" if args.cpu is not None else ""
    kind = "local-answer turns" if args.local else "turns"
    print(f"{args.turns} {kind} at once, each in a new chat{pinned}{beside}, in {elapsed:.0f} s "
          f"(load average {load:.0f})")
    for ending, count in endings.most_common():
        print(f"  {count:5d}  {ending}")
    for message, count in errors.most_common():
        print(f"         {count:5d} x {message}")
    print(f"  acknowledged missing: {sum(1 for t in acknowledged if turns.get(t) != 1)}")
    print(f"  saved, reported failed: {sum(1 for t, _ in failed if t is not None and turns.get(t, 0) > 0)}")
    print(f"  failed, not logged: {sum(1 for _, m in failed if m not in failed_logged)}")
    print(f"  empty chats: {len(empty_after_burst)} after the burst, "
          f"{len(empty_after_cleanup)} after the next clean-up (chat list: {list_status}), "
          f"{len(empty_after_restart)} after a restart")
    print(f"  empty, left silently: {sum(1 for t in empty_after_burst if t not in named_left)}")
    for prefix, count in logged.items():
        print(f"  logged {prefix}: {count}")
    print(f"  folder: {folder}")


if __name__ == "__main__":
    main()
