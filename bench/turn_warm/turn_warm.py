#!/usr/bin/env python3
"""Warm turns over HTTP: KestraneBackend against llama-server on the same GGUF, interleaved.

Both servers run the same file with the same threads and context; llama-server with
cache_prompt on and a full-size sliding-window cache, as the backend keeps it. Each round
asks both, one after the other: a new chat's short first message, a hidden call with another
system prompt (the backend's router, llama-server's equivalent request), and the chat's second
turn. Prints first-token times and their ratios.

  python3 bench/turn_warm/turn_warm.py --model <folder with the E2B-shaped .gguf> \
      [--backend build/runtime/KestraneBackend] [--llama-server build/llama-server/bin/llama-server] \
      [--threads 8] [--rounds 3]

Not run by CI: the model is made by hand (make_test_model --preset e2b) and the run takes
minutes. Build llama-server with bench/turn_warm/build_llama_server.sh.
"""
import argparse, glob, json, os, socket, subprocess, sys, tempfile, time, urllib.request

SYSTEM = ("You are Kestrane, a private assistant. " +
          " ".join(f"Rule {i}: answer plainly, cite sources when asked, keep answers short." for i in range(48)))
ROUTER = "Decide whether the message needs a web search. Answer yes or no."


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_http(url, timeout=600):
    end = time.time() + timeout
    while time.time() < end:
        try:
            with urllib.request.urlopen(url, timeout=5) as r:
                return json.loads(r.read() or b"{}")
        except Exception:
            time.sleep(0.5)
    raise SystemExit(f"no answer from {url}")


def post_stream(url, body, first_of):
    """POSTs JSON, reads the streamed answer; returns (first-token seconds, events)."""
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    t0 = time.perf_counter()
    first, events = None, []
    with urllib.request.urlopen(req, timeout=900) as r:
        for raw in r:
            line = raw.decode("utf-8", "replace").strip()
            if not line.startswith("data:"):
                continue
            data = line[5:].strip()
            if data == "[DONE]":
                break
            try:
                event = json.loads(data)
            except ValueError:
                continue
            events.append(event)
            if first is None and first_of(event):
                first = time.perf_counter() - t0
    return first, events


def post_json(url, body):
    req = urllib.request.Request(url, json.dumps(body).encode(), {"Content-Type": "application/json"})
    t0 = time.perf_counter()
    with urllib.request.urlopen(req, timeout=900) as r:
        out = json.loads(r.read())
    return time.perf_counter() - t0, out


def ours_first(event):
    return event.get("type") == "chunk" and event.get("content")


def llama_first(event):
    for c in event.get("choices", []):
        if (c.get("delta") or {}).get("content"):
            return True
    return False


def llama_chat(base, messages, max_tokens=16):
    first, events = post_stream(base + "/v1/chat/completions",
                                {"messages": messages, "stream": True, "max_tokens": max_tokens,
                                 "temperature": 0, "cache_prompt": True,
                                 "timings_per_token": False}, llama_first)
    text = "".join((c.get("delta") or {}).get("content") or ""
                   for e in events for c in e.get("choices", []))
    timings = next((e["timings"] for e in reversed(events) if "timings" in e), {})
    return first, text, timings


def main():
    ap = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--model", required=True)
    ap.add_argument("--backend", default=os.path.join(root, "build/runtime/KestraneBackend"))
    ap.add_argument("--llama-server", default=os.path.join(root, "build/llama-server/bin/llama-server"))
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--context", type=int, default=32768)
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    gguf = a.model if a.model.endswith(".gguf") else sorted(glob.glob(os.path.join(a.model, "*.gguf")))[0]
    tmp = tempfile.mkdtemp(prefix="turn-warm-")
    p_ours, p_llama = free_port(), free_port()
    env = dict(os.environ, MODEL_THREADS=str(a.threads), MODEL_CONTEXT_SIZE=str(a.context))
    ours = subprocess.Popen([a.backend, "--model", os.path.dirname(gguf), "--port", str(p_ours), "--system", SYSTEM,
                             "--chat-db", os.path.join(tmp, "chats.sqlite"), "--temperature", "0",
                             "--max-tokens", "16"], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(tmp, "backend.log"), "w"))
    llama = subprocess.Popen([a.llama_server, "-m", gguf, "--port", str(p_llama), "--host", "127.0.0.1",
                              "-t", str(a.threads), "-tb", str(a.threads), "-c", str(a.context),
                              "-np", "1", "--swa-full", "-fa", "auto", "--no-warmup"],
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "llama.log"), "w"))
    try:
        ob, lb = f"http://127.0.0.1:{p_ours}", f"http://127.0.0.1:{p_llama}"
        while '"ready"' not in json.dumps(wait_http(ob + "/api/health")):
            time.sleep(1)
        wait_http(lb + "/health")
        rows = []
        for rnd in range(a.rounds):
            # llama-server: the same three steps; its evaluated-token counts are exact.
            l_hi, l_text, l_t1 = llama_chat(lb, [{"role": "system", "content": SYSTEM},
                                                 {"role": "user", "content": f"Hi {rnd}"}])
            l_router, _, l_tr = llama_chat(lb, [{"role": "system", "content": ROUTER},
                                                {"role": "user", "content": f"Hi {rnd}"}], 4)
            l_second, _, l_t2 = llama_chat(lb, [{"role": "system", "content": SYSTEM},
                                                {"role": "user", "content": f"Hi {rnd}"},
                                                {"role": "assistant", "content": l_text},
                                                {"role": "user", "content": "Tell me more."}])
            # The backend: a new chat, its router call, its second turn.
            o_hi, events = post_stream(ob + "/api/chat", {"message": f"Hi {rnd}"}, ours_first)
            thread = next((e.get("thread_id") for e in events if e.get("thread_id")), None)
            o_router, _ = post_json(ob + "/api/search-decision", {"message": "Tell me more.", "thread_id": thread})
            o_second, _ = post_stream(ob + "/api/chat", {"message": "Tell me more.", "thread_id": thread}, ours_first)
            rows.append((o_hi, l_hi, o_router, o_second, l_second, l_t1, l_t2))
            user_only_ms = l_t2.get("prompt_ms", 0.0)
            print(f"round {rnd}: new chat first token  ours {o_hi*1000:7.0f} ms  llama-server {l_hi*1000:7.0f} ms"
                  f"  ratio {o_hi/l_hi:5.2f}   (llama-server evaluated {l_t1.get('prompt_n')} of "
                  f"{l_t1.get('prompt_n', 0) + l_t1.get('cache_n', 0)} tokens)")
            print(f"round {rnd}: router call           ours {o_router*1000:7.0f} ms  llama-server {l_router*1000:7.0f} ms")
            print(f"round {rnd}: second turn first tok ours {o_second*1000:7.0f} ms  llama-server {l_second*1000:7.0f} ms"
                  f"  ratio {o_second/l_second:5.2f}   (llama-server evaluated {l_t2.get('prompt_n')} tokens in "
                  f"{user_only_ms:.0f} ms; bound 1.2x+50 ms = {1.2*user_only_ms+50:.0f} ms)")
            sys.stdout.flush()
        if rows[1:]:
            steady = rows[1:]
            mean = lambda xs: sum(xs) / len(xs)
            print(f"steady rounds: new-chat ratio {mean([r[0]/r[1] for r in steady]):.2f}, "
                  f"second-turn ratio {mean([r[3]/r[4] for r in steady]):.2f}")
    finally:
        for p in (ours, llama):
            p.terminate()
            try:
                p.wait(30)
            except subprocess.TimeoutExpired:
                p.kill()
        print(f"logs in {tmp}")


if __name__ == "__main__":
    main()
