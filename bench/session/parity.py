#!/usr/bin/env python3
"""Raw speed beside llama-bench: bench_session and llama-bench from the same llama.cpp source,
on the same GGUF with the same threads, run in turn (ours, references, then the order rotated
each round) so that load from other work on the machine falls on all. Two references: llama-bench
built with the backend's flags (build/llama-server) and llama.cpp's own default Release build
(build/llama-default); one not built is left out. Names the CPU, prints each round with the load
average, then medians, bests and the ratios ours / reference for generation (tg128 against 128
greedy tokens, per decode step) and prompt processing (pp512, pp2048 against cold prompts of
exactly that many tokens, decoded in steps of 512).

  python3 bench/session/parity.py --model <folder or .gguf> [--threads 8] [--rounds 5] \
      [--preset release] [--bench-session <preset's build>/bench/session/bench_session] \
      [--llama-bench build/llama-server/bin/llama-bench] \
      [--llama-default build/llama-default/bin/llama-bench]

Ours is the release preset's bench_session (bash scripts/build.sh release bench_session), the
build users run; --preset default times the test build's. Build the references with
bench/turn_warm/build_llama_server.sh (and its --default).
"""
import argparse, glob, json, os, statistics, subprocess, sys

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
PROMPTS = (512, 2048)
GEN = 128


def load_note():
    return "load average " + " ".join(f"{x:.2f}" for x in os.getloadavg())


def ours(a, gguf):
    env = dict(os.environ, MODEL_THREADS=str(a.threads), KESTRANE_BENCH_MODEL=gguf)
    out = subprocess.run(
        [a.bench_session, "--benchmark_format=json",
         f"--benchmark_filter=BM_Generate{GEN}/|BM_PromptExact/"],
        env=env, check=True, capture_output=True, text=True).stdout
    got = {}
    for b in json.loads(out)["benchmarks"]:
        if "error_message" in b:
            sys.exit(f"{b['name']}: {b['error_message']}")
        if b["name"].startswith(f"BM_Generate{GEN}/"):
            if int(b["gen_tokens"]) != GEN:
                sys.exit(f"generation ended after {b['gen_tokens']} tokens, not {GEN}")
            got[f"tg{GEN}"] = b["decode_tps"]
        else:
            got[f"pp{int(b['prompt_tokens'])}"] = b["prompt_tps"]
    return got


def reference(llama_bench, a, gguf):
    out = subprocess.run(
        [llama_bench, "-m", gguf, "-t", str(a.threads), "-p", ",".join(map(str, PROMPTS)),
         "-n", str(GEN), "-r", "3", "-o", "json"],
        check=True, capture_output=True, text=True).stdout
    got = {}
    for r in json.loads(out):
        key = f"pp{r['n_prompt']}" if r["n_gen"] == 0 else f"tg{r['n_gen']}"
        got[key] = r["avg_ts"]
    return got


def cpu_note():
    name, flags = "unknown CPU", set()
    with open("/proc/cpuinfo") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key.strip() == "model name" and name == "unknown CPU":
                name = value.strip()
            elif key.strip() == "flags" and not flags:
                flags = set(value.split())
    has = lambda *need: "yes" if all(n in flags for n in need) else "no"
    return (f"{name}; AVX-512 {has('avx512f')}, AVX-512 VNNI {has('avx512_vnni')}, "
            f"AMX {has('amx_tile', 'amx_int8')}")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--model", required=True)
    p.add_argument("--threads", type=int, default=8)
    p.add_argument("--rounds", type=int, default=5)
    p.add_argument("--preset", default="release", help="the preset whose bench_session is ours")
    p.add_argument("--bench-session", help="default: bench/session/bench_session in the preset's build")
    p.add_argument("--llama-bench", default=os.path.join(ROOT, "build/llama-server/bin/llama-bench"))
    p.add_argument("--llama-default", default=os.path.join(ROOT, "build/llama-default/bin/llama-bench"))
    a = p.parse_args()
    if not a.bench_session:
        build = "build" if a.preset == "default" else f"build-{a.preset}"
        a.bench_session = os.path.join(ROOT, build, "bench/session/bench_session")
    if not os.path.exists(a.bench_session):
        sys.exit(f"no bench_session at {a.bench_session} (bash scripts/build.sh {a.preset} bench_session)")
    gguf = a.model
    if os.path.isdir(gguf):
        found = sorted(glob.glob(os.path.join(gguf, "*.gguf")))
        if not found:
            sys.exit(f"no .gguf in {gguf}")
        gguf = found[0]
    runs = [("ours", ours)]
    for name, path, how in (("llama-bench", a.llama_bench, ""),
                            ("llama default", a.llama_default, " --default")):
        if os.path.exists(path):
            runs.append((name, lambda a, g, path=path: reference(path, a, g)))
        else:
            print(f"no {name} at {path} (bash bench/turn_warm/build_llama_server.sh{how}): left out")
    if len(runs) == 1:
        sys.exit("no reference to run beside ours")
    print(f"CPU: {cpu_note()}")
    print(f"ours {a.bench_session}")
    print(f"model {gguf}, {a.threads} threads, {os.cpu_count()} CPUs; start: {load_note()}")
    rows = {name: [] for name, _ in runs}
    keys = [f"tg{GEN}"] + [f"pp{n}" for n in PROMPTS]
    for rnd in range(1, a.rounds + 1):
        shift = (rnd - 1) % len(runs)
        for name, run in runs[shift:] + runs[:shift]:
            before = load_note()
            got = run(a, gguf)
            rows[name].append(got)
            print(f"round {rnd} {name:13} " + "  ".join(f"{k} {got[k]:7.2f} t/s" for k in keys)
                  + f"   ({before})", flush=True)
    print(f"end: {load_note()}")
    for name, _ in runs[1:]:
        print(f"ratios ours / {name} (tokens per second):")
        for k in keys:
            o = [r[k] for r in rows["ours"]]
            l = [r[k] for r in rows[name]]
            print(f"  {k:7} median {statistics.median(o):7.2f} / {statistics.median(l):7.2f} = "
                  f"{statistics.median(o) / statistics.median(l):.2f}x   best {max(o):7.2f} / "
                  f"{max(l):7.2f} = {max(o) / max(l):.2f}x")


if __name__ == "__main__":
    main()
