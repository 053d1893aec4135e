#!/usr/bin/env python3
"""Warm turns over HTTP: KestraneBackend against llama-server on the same GGUF, interleaved.

Both servers run the same file with the same threads and context; llama-server with
cache_prompt on and a full-size sliding-window cache, as the backend keeps it. Each round
asks both, one after the other: a new chat's short first message, a hidden call with another
system prompt (the backend's router, llama-server's equivalent request), and the chat's second
turn. Prints first-token times, evaluated prompt tokens (llama-server's timings; the backend's from
its stats) and the acceptance ratios, with the machine's load.

  python3 bench/turn_warm/turn_warm.py --model <folder with the E2B-shaped .gguf> \
      [--preset release] [--backend <preset's build>/runtime/KestraneBackend] \
      [--llama-server build/llama-server/bin/llama-server] [--threads 8] [--rounds 3]

The backend is the release preset's (bash scripts/build.sh release), the build users run;
--preset default runs the test build's.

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


def llama_chat(base, messages, max_tokens):
    first, events = post_stream(base + "/v1/chat/completions",
                                {"messages": messages, "stream": True, "max_tokens": max_tokens,
                                 "temperature": 0, "cache_prompt": True,
                                 # Thinking off, as the backend runs: the same template
                                 # renders the same prompt tokens on both sides.
                                 "chat_template_kwargs": {"enable_thinking": False},
                                 "timings_per_token": False}, llama_first)
    text = "".join((c.get("delta") or {}).get("content") or ""
                   for e in events for c in e.get("choices", []))
    timings = next((e["timings"] for e in reversed(events) if "timings" in e), {})
    return first, text, timings


def evaluated(stats):
    """Prompt tokens the backend evaluated itself (the rest came from its prompt cache): the
    runtime's exact count, which the timing record carries."""
    timing = (stats or {}).get("runtime_timing") or {}
    count = timing.get("prompt_evaluated_tokens")
    return count if isinstance(count, int) else None


def ours_chat(base, message, thread=None):
    body = {"message": message}
    if thread is not None:
        body["thread_id"] = thread
    first, events = post_stream(base + "/api/chat", body, ours_first)
    thread = next((e.get("thread_id") for e in events if e.get("thread_id")), thread)
    complete = next((e for e in reversed(events) if e.get("type") == "complete"), {})
    generation = complete.get("generation") or {}
    text = "".join(e.get("content") or "" for e in events if e.get("type") == "chunk")
    generation = dict(generation, persisted=complete.get("persisted"))
    return first, thread, text, generation


def start_backend(a, gguf, tmp, name, rounds, temperature=0.0):
    port = free_port()
    env = dict(os.environ, MODEL_THREADS=str(a.threads), MODEL_CONTEXT_SIZE=str(a.context),
               ANSWER_CONTINUATION_MAX_ROUNDS=str(rounds))
    proc = subprocess.Popen([a.backend, "--model", os.path.dirname(gguf), "--port", str(port), "--system", SYSTEM,
                             "--chat-db", os.path.join(tmp, name + ".sqlite"), "--temperature", str(temperature),
                             "--max-tokens", str(a.max_tokens)], env=env, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(tmp, name + ".log"), "w"))
    base = f"http://127.0.0.1:{port}"
    while '"ready"' not in json.dumps(wait_http(base + "/api/health")):
        if proc.poll() is not None:
            raise SystemExit(f"backend exited; see {tmp}/{name}.log")
        time.sleep(1)
    return proc, base


def stop(procs):
    for p in procs:
        p.terminate()
        try:
            p.wait(30)
        except subprocess.TimeoutExpired:
            p.kill()


def load_note():
    one, five, _ = os.getloadavg()
    return f"load average {one:.1f} (5 min {five:.1f}) on {os.cpu_count()} CPUs"


def main():
    ap = argparse.ArgumentParser()
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    ap.add_argument("--model", required=True)
    ap.add_argument("--preset", default="release", help="the preset whose KestraneBackend runs")
    ap.add_argument("--backend", help="default: runtime/KestraneBackend in the preset's build")
    ap.add_argument("--llama-server", default=os.path.join(root, "build/llama-server/bin/llama-server"))
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--context", type=int, default=32768)
    ap.add_argument("--rounds", type=int, default=3)
    # Both sides answer with the same cap; a random-weight model seldom ends on its own, so
    # the cap sets the answer's length and the backend's continuation rounds are off here (the
    # continuation check below runs them on a backend of its own).
    ap.add_argument("--max-tokens", type=int, default=48)
    a = ap.parse_args()
    if not a.backend:
        build = "build" if a.preset == "default" else f"build-{a.preset}"
        a.backend = os.path.join(root, build, "runtime/KestraneBackend")
    if not os.path.exists(a.backend):
        sys.exit(f"no backend at {a.backend} (bash scripts/build.sh {a.preset} KestraneBackend kestrane_web)")
    gguf = a.model if a.model.endswith(".gguf") else sorted(glob.glob(os.path.join(a.model, "*.gguf")))[0]
    tmp = tempfile.mkdtemp(prefix="turn-warm-")
    p_llama = free_port()
    llama = subprocess.Popen([a.llama_server, "-m", gguf, "--port", str(p_llama), "--host", "127.0.0.1",
                              "-t", str(a.threads), "-tb", str(a.threads), "-c", str(a.context),
                              "-np", "1", "--swa-full", "-fa", "auto", "--no-warmup"],
                             stdout=subprocess.DEVNULL, stderr=open(os.path.join(tmp, "llama.log"), "w"))
    procs = [llama]
    try:
        ours, ob = start_backend(a, gguf, tmp, "backend", 0)
        procs.append(ours)
        lb = f"http://127.0.0.1:{p_llama}"
        wait_http(lb + "/health")
        print(f"start: {load_note()}")
        rows = []
        for rnd in range(a.rounds):
            hi = f"Hi {rnd}"
            # The backend: a new chat, a router call, the chat's second turn.
            o_hi, thread, o_text, o_g1 = ours_chat(ob, hi)
            o_router, _ = post_json(ob + "/api/search-decision", {"message": "Tell me more.", "thread_id": thread})
            o_second, _, _, o_g2 = ours_chat(ob, "Tell me more.", thread)
            # llama-server: the same steps on the same history (the backend's first answer).
            l_hi, _, l_t1 = llama_chat(lb, [{"role": "system", "content": SYSTEM},
                                            {"role": "user", "content": hi}], a.max_tokens)
            l_router, _, _ = llama_chat(lb, [{"role": "system", "content": ROUTER},
                                             {"role": "user", "content": "Tell me more."}], 4)
            # An answer cut at the cap is not saved, so the backend's second turn then has no
            # history; llama-server gets the same prompt either way.
            history = ([{"role": "user", "content": hi}, {"role": "assistant", "content": o_text}]
                       if o_g1.get("persisted") else [])
            l_second, _, l_t2 = llama_chat(lb, [{"role": "system", "content": SYSTEM}] + history +
                                           [{"role": "user", "content": "Tell me more."}], a.max_tokens)
            s1, s2 = o_g1.get("stats") or {}, o_g2.get("stats") or {}
            row = dict(o_hi=o_hi, l_hi=l_hi, o_router=o_router, l_router=l_router, o_second=o_second,
                       l_second=l_second, o_ev1=evaluated(s1), o_p1=s1.get("prompt_tokens"),
                       o_ev2=evaluated(s2), o_p2=s2.get("prompt_tokens"), l_ev1=l_t1.get("prompt_n"),
                       l_ms1=l_t1.get("prompt_ms", 0.0), l_ev2=l_t2.get("prompt_n"),
                       l_cached2=l_t2.get("cache_n"))
            rows.append(row)
            bound = 1.2 * row["l_ms1"] + 50
            print(f"round {rnd} ({load_note()}):")
            print(f"  new chat first token   ours {o_hi*1000:7.0f} ms (evaluated {row['o_ev1']} of {row['o_p1']})"
                  f"  llama-server {l_hi*1000:7.0f} ms (evaluated {row['l_ev1']}, {row['l_ms1']:.0f} ms)"
                  f"  bound 1.2x+50 ms = {bound:.0f} ms  ratio to bound {o_hi*1000/bound:5.2f}")
            print(f"  router call            ours {o_router*1000:7.0f} ms  llama-server {l_router*1000:7.0f} ms")
            print(f"  first answer saved: {o_g1.get('persisted')}")
            print(f"  second turn first tok  ours {o_second*1000:7.0f} ms (evaluated {row['o_ev2']} of {row['o_p2']})"
                  f"  llama-server {l_second*1000:7.0f} ms (evaluated {row['l_ev2']}, cached {row['l_cached2']})")
            sys.stdout.flush()
        steady = rows[1:] or rows
        mean = lambda xs: sum(xs) / len(xs) if xs else float("nan")
        print("acceptance (steady rounds):")
        print(f"  new chat first token / (1.2 x user-turn prefill + 50 ms): "
              f"{mean([r['o_hi']*1000/(1.2*r['l_ms1']+50) for r in steady]):.2f}  (pass <= 1.00)")
        ev = [r['o_ev2']/r['l_ev2'] for r in steady if r['o_ev2'] is not None and r['l_ev2']]
        print(f"  second turn evaluated tokens, ours / llama-server's: {mean(ev):.2f}  (pass <= 1.10)")
        print(f"  second turn first token, ours / llama-server's: {mean([r['o_second']/r['l_second'] for r in steady]):.2f}")
        # After a router call with another system prompt, the second turn must not evaluate the
        # chat's prefix again: what it evaluates is the turn's new tokens, so about llama-server's.
        print(f"  router call between turns: second turn evaluated {[r['o_ev2'] for r in steady]} of "
              f"{[r['o_p2'] for r in steady]} prompt tokens (llama-server, no router slot: {[r['l_ev2'] for r in steady]})")
        stop([ours])
        procs.remove(ours)

        # Continuation rounds: one answer that reaches the cap twice more. Greedy decoding of
        # random weights repeats one token, which the repetition guard stops before any
        # continuation; the default sampling (temperature 1) gives noise that runs to the cap.
        cont, cb = start_backend(a, gguf, tmp, "continuations", 2, temperature=1.0)
        procs.append(cont)
        # An earlier turn, as a running app would have had: its cells, and those of its own
        # continuation rounds when it reaches the cap (a round's prompt opens with the fixed
        # continuation system prompt, which the chat's cells do not hold).
        ours_chat(cb, "Hi")
        g, tries = {}, 0
        while tries < 3 and (g.get("continuation_rounds") or 0) < 2:
            tries += 1
            _, _, _, g = ours_chat(cb, "Write a long story about a river.")
        segments = g.get("segments") or []
        print(f"continuations ({load_note()}): {g.get('continuation_rounds')} rounds after {tries} "
              f"answer(s), first answer finish {(g.get('stats') or {}).get('finish_reason')}, "
              f"repeated {g.get('repeated')}, error {g.get('error_message')}")
        if (g.get("continuation_rounds") or 0) < 2:
            print("  CHECK NOT RUN: no answer reached two continuation rounds")
        # A round's prompt is the previous round's with the answer so far grown and a new request
        # at its end, so each round keeps at least the previous round's reused prefix plus the
        # answer text that round's history already held; a round that re-evaluated its whole
        # prompt would reuse nothing.
        reuses = []
        for seg in segments:
            seg = seg if isinstance(seg, dict) else {}
            st = seg.get("stats") or {}
            p, gen, e = st.get("prompt_tokens"), st.get("generation_tokens"), evaluated(st)
            reused = p - e if isinstance(p, int) and isinstance(e, int) else None
            reuses.append((seg.get("round"), reused, gen))
            print(f"  round {seg.get('round', '?')} ({seg.get('reason')}): prompt {p}, evaluated {e}, "
                  f"reused {reused}, generated {gen}")
        later = [(r, u, prev_u) for (r, u, _), (_, prev_u, _) in zip(reuses[2:], reuses[1:]) if r]
        if later:
            grew = all(u is not None and prev_u is not None and u > prev_u for _, u, prev_u in later)
            print(f"  later rounds reuse more than the round before: "
                  f"{[(u, prev_u) for _, u, prev_u in later]}  ({'pass' if grew else 'FAIL'})")
    finally:
        stop(procs)
        print(f"logs in {tmp}")


if __name__ == "__main__":
    main()
