#!/usr/bin/env python3
"""Drives the HTTP layer bench: every server of bench/http against the same loads, loopback only.

Started by bench/http/run, which builds first. Every process it starts is ended by its PID, every
wait is bounded, and the whole run has a deadline (--deadline seconds).
"""
import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import time
from pathlib import Path

CANDIDATES = [  # key, binary, label
    ("a", "srv_httplib", "(a) cpp-httplib as shipped"),
    ("b", "srv_httplib_own", "(b) cpp-httplib + our socket reads"),
    ("c", "srv_beast", "(c) Boost.Beast (asio)"),
    ("d", "srv_civetweb", "(d) CivetWeb"),
    ("e", "srv_posix", "(e) POSIX sockets, ours"),
]
EXPERIMENTS = [  # throughput only
    ("c+", "srv_beast_splice", "(c+) Beast + splice() into the file, experiment"),
    ("e+", "srv_posix_splice", "(e+) POSIX + splice() into the file, experiment"),
]
MiB = 1024 * 1024

started = []  # Popen objects of servers still running


def stop(proc):
    if proc.poll() is None:
        proc.terminate()
        try:
            proc.wait(timeout=3)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait(timeout=3)
    if proc in started:
        started.remove(proc)


def stop_all():
    for proc in list(started):
        stop(proc)


def port_free(port):
    """True when nothing listens there (a bind test would trip over TIME_WAIT leftovers)."""
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return False
    except OSError:
        return True


def start_server(build, binary, port, updir, index, idle=30, cap=256):
    if not port_free(port):
        raise SystemExit(f"port {port} is taken; set --base-port")
    proc = subprocess.Popen([str(build / binary), str(port), str(updir), str(index), str(idle), str(cap)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    started.append(proc)
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1):
                return proc
        except OSError:
            time.sleep(0.01)
    stop(proc)
    raise SystemExit(f"{binary} did not start")


def timed(cmd, timeout=120):
    t0 = time.perf_counter()
    r = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
    dt = time.perf_counter() - t0
    return dt, r


def clear(folder):
    for f in folder.iterdir():
        f.unlink()


def make_file(path, size):
    if path.exists() and path.stat().st_size == size:
        return
    with open("/dev/urandom", "rb") as src, open(path, "wb") as dst:
        left = size
        while left:
            chunk = src.read(min(left, 4 * MiB))
            dst.write(chunk)
            left -= len(chunk)


def throughput(args, build, work, cands, ports):
    """Medians per (entry, load). Entries: cp, the candidates, the experiments."""
    updir = work / "up"
    files = {100: work / "body-100MiB", 250: work / "body-250MiB"}
    for size, path in files.items():
        make_file(path, size * MiB)
    loads = [("100", files[100], "length"), ("250", files[250], "length"),
             ("250 chunked", files[250], "chunked"), ("250 curl", files[250], "curl")]
    entries = ["cp"] + [c[0] for c in cands]
    times = {(e, load[0]): [] for e in entries for load in loads}
    for rnd in range(args.rounds):
        for load_name, path, mode in loads:
            order = entries[rnd % len(entries):] + entries[:rnd % len(entries)]  # alternate who goes first
            for e in order:
                if e == "cp" and mode != "length":
                    continue
                if e == "cp":
                    dt, r = timed(["cp", str(path), str(updir / "cp-copy")])
                    ok = r.returncode == 0
                elif mode == "curl":
                    url = f"http://127.0.0.1:{ports[e]}/upload"
                    dt, r = timed(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "-X", "POST",
                                   "-H", "Expect:", "-H", "Content-Type: application/octet-stream",
                                   "-T", str(path), url])
                    ok = r.stdout.strip() == "200"
                else:
                    cmd = [str(build / "hb"), "upload", str(ports[e]), str(path)]
                    if mode == "chunked":
                        cmd.append("chunked")
                    dt, r = timed(cmd)
                    ok = r.returncode == 0
                if not ok:
                    raise SystemExit(f"{e} {load_name}: failed: {r.stdout} {r.stderr}")
                if rnd == 0 and e != "cp":  # the first round checks the bytes once
                    got = [f for f in updir.iterdir()]
                    if len(got) != 1 or subprocess.run(["cmp", "-s", str(got[0]), str(path)]).returncode:
                        raise SystemExit(f"{e} {load_name}: the stored file differs")
                clear(updir)
                times[(e, load_name)].append(dt)
        print(f"  throughput round {rnd + 1}/{args.rounds} done", file=sys.stderr)
    return {k: statistics.median(v) for k, v in times.items() if v}, [l[0] for l in loads]


STARTUP_EXTRAS = [  # key, binary, extra arguments (IDLE_S CAP), label
    ("d16", "srv_civetweb", ["30", "16"], "(d) CivetWeb with 16 worker threads instead of 256"),
]


def startup(args, build, work, cands, base_port, index):
    out = {}
    updir = work / "up"
    runs = [(k, b, []) for k, b, _ in cands] + [(k, b, x) for k, b, x, _ in STARTUP_EXTRAS if (build / b).exists()]
    for i, (key, binary, extra) in enumerate(runs):
        port = base_port + 50 + i
        r = subprocess.run([str(build / "hb"), "startup", str(args.startup_rounds), str(port), "--",
                            str(build / binary), str(port), str(updir), str(index)] + extra,
                           capture_output=True, text=True, timeout=120)
        m = re.search(r"median_ms ([\d.]+)", r.stdout)
        f = re.search(r"failures (\d+)", r.stdout)
        if not m or not f:
            raise SystemExit(f"startup {binary}: {r.stdout} {r.stderr}")
        out[key] = f"{float(m.group(1)):.2f}" + (f" ({f.group(1)} of {args.startup_rounds} failed: "
                                                  f"{r.stderr.strip().splitlines()[0]})" if int(f.group(1)) else "")
    return out


def memory(args, build, work, cands, base_port, index):
    out = {}
    updir = work / "up"
    for i, (key, binary, _) in enumerate(cands):
        for burst in (0, 512 * 1024):
            port = base_port + 60 + i
            proc = start_server(build, binary, port, updir, index, idle=30, cap=256)
            try:
                subprocess.run(["curl", "-sS", "-o", "/dev/null", f"http://127.0.0.1:{port}/"], timeout=10)
                time.sleep(0.3)
                r = subprocess.run([str(build / "hb"), "slow", str(port), str(args.slow), str(args.slow_secs),
                                    str(burst), str(proc.pid)], capture_output=True, text=True,
                                   timeout=args.slow_secs + 60)
            finally:
                stop(proc)
                clear(updir)
            vals = dict(re.findall(r"(\w+) (-?\d+)", r.stdout))
            if "inflight_rss_kib" not in vals:
                raise SystemExit(f"memory {binary}: {r.stdout} {r.stderr}")
            idle, busy = int(vals["idle_rss_kib"]), int(vals["inflight_rss_kib"])
            out[(key, burst)] = {
                "idle": idle, "busy": busy, "per": (busy - idle) / args.slow,
                "threads": int(vals["threads"]), "idle_threads": int(vals["idle_threads"]),
                "accepted": int(vals["accepted"]), "open": int(vals["open"]),
            }
    return out


def bufsweep(args, build, work, index):
    """(c) with smaller reads: 250 MiB upload time and per-upload RSS with the buffers filled."""
    variants = [(k, f"srv_beast_b{k}") for k in (128, 192, 224)] + [(256, "srv_beast")]
    variants = [v for v in variants if (build / v[1]).exists()]
    updir, path = work / "up", work / "body-250MiB"
    make_file(path, 250 * MiB)
    ports = {k: args.base_port + 80 + i for i, (k, _) in enumerate(variants)}
    for k, binary in variants:
        start_server(build, binary, ports[k], updir, index)
    times = {k: [] for k in ["cp"] + [v[0] for v in variants]}
    for rnd in range(args.rounds):
        for k in list(times)[rnd % len(times):] + list(times)[:rnd % len(times)]:
            if k == "cp":
                dt, r = timed(["cp", str(path), str(updir / "cp-copy")])
            else:
                dt, r = timed([str(build / "hb"), "upload", str(ports[k]), str(path)])
            if r.returncode:
                raise SystemExit(f"bufsweep {k}: {r.stdout} {r.stderr}")
            clear(updir)
            times[k].append(dt)
    stop_all()
    out = {k: {"s": statistics.median(v)} for k, v in times.items()}
    for k, binary in variants:
        port = ports[k]
        proc = start_server(build, binary, port, updir, index)
        try:
            r = subprocess.run([str(build / "hb"), "slow", str(port), str(args.slow), str(args.slow_secs),
                                str(512 * 1024), str(proc.pid)], capture_output=True, text=True,
                               timeout=args.slow_secs + 60)
        finally:
            stop(proc)
            clear(updir)
        vals = dict(re.findall(r"(\w+) (-?\d+)", r.stdout))
        out[k]["per"] = (int(vals["inflight_rss_kib"]) - int(vals["idle_rss_kib"])) / args.slow
    return out


def probe(args, build, work, cands, base_port, index):
    out = {}
    updir = work / "up"
    for i, (key, binary, _) in enumerate(cands):
        port = base_port + 70 + i
        proc = start_server(build, binary, port, updir, index, idle=2, cap=16)
        try:
            ss = subprocess.run(["ss", "-ltnH", f"sport = :{port}"], capture_output=True, text=True, timeout=10)
            fields = ss.stdout.split()
            rows = {"backlog": fields[2] if len(fields) > 2 else "?"}
            r = subprocess.run([str(build / "hb"), "probe", str(port), "2", "16"], capture_output=True,
                               text=True, timeout=300)
            for line in r.stdout.splitlines():
                name, _, result = line.partition(": ")
                rows[name] = result
            out[key] = rows
        finally:
            stop(proc)
            clear(updir)
    return out


def code_lines(path):
    """Non-blank, non-comment lines, less the bench's own #if BENCH_ scaffolding."""
    n, skip = 0, 0
    for line in path.read_text().splitlines():
        s = line.strip()
        if re.match(r"#if(n?def)? BENCH_", s):
            skip += 1
        if skip:
            if s.startswith("#endif"):
                skip -= 1
            continue
        if s and not s.startswith("//"):
            n += 1
    return n


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--source", required=True)
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--startup-rounds", type=int, default=20)
    ap.add_argument("--slow", type=int, default=200)
    ap.add_argument("--slow-secs", type=int, default=6)
    ap.add_argument("--base-port", type=int, default=18400)
    ap.add_argument("--only", default="throughput,startup,memory,bufsweep,probe")
    ap.add_argument("--deadline", type=int, default=1800)
    args = ap.parse_args()

    def on_signal(signum, _frame):
        raise SystemExit(f"stopped by signal {signum}")
    signal.signal(signal.SIGTERM, on_signal)
    signal.signal(signal.SIGALRM, lambda *_: on_signal("deadline", None))
    signal.alarm(args.deadline)

    build, source = Path(args.build), Path(args.source)
    work = build / "work"
    if work.exists():
        shutil.rmtree(work / "up", ignore_errors=True)
    (work / "up").mkdir(parents=True, exist_ok=True)
    index = source / "index.html"
    cands = [c for c in CANDIDATES if (build / c[1]).exists()]
    for c in CANDIDATES:
        if c not in cands:
            print(f"{c[1]} was not built; skipped", file=sys.stderr)
    only = set(args.only.split(","))
    lines = []
    cpus = len(os.sched_getaffinity(0))
    load0 = open("/proc/loadavg").read().split()[:3]
    lines.append(f"Machine: nproc {os.cpu_count()}, this run on {cpus} CPU(s) "
                 f"({','.join(map(str, sorted(os.sched_getaffinity(0))))}); filesystem of the work folder: "
                 f"{subprocess.run(['findmnt', '-no', 'FSTYPE', '--target', str(work)], capture_output=True, text=True).stdout.strip()}\n")
    try:
        if "throughput" in only:
            ports = {}
            tp = cands + [x for x in EXPERIMENTS if (build / x[1]).exists()]
            for i, (key, binary, _) in enumerate(tp):
                ports[key] = args.base_port + i
                start_server(build, binary, ports[key], work / "up", index)
            med, loads = throughput(args, build, work, tp, ports)
            stop_all()
            cp100, cp250 = med[("cp", "100")], med[("cp", "250")]
            lines.append(f"### Upload, median of {args.rounds} alternating rounds (seconds; ratio to `cp` of the same file)\n")
            lines.append("| candidate | 100 MiB | 250 MiB | 250 MiB chunked | 250 MiB, curl -T |")
            lines.append("| --- | --- | --- | --- | --- |")
            lines.append(f"| floor: `cp` | {cp100:.3f} | {cp250:.3f} | | |")
            for key, _, label in tp:
                cells = []
                for load in loads:
                    v = med[(key, load)]
                    floor = cp100 if load == "100" else cp250
                    cells.append(f"{v:.3f} ({v / floor:.2f}×)")
                lines.append(f"| {label} | " + " | ".join(cells) + " |")
            lines.append("")
        if "startup" in only:
            st = startup(args, build, work, cands, args.base_port, index)
            lines.append(f"### Start-up: exec to the first answer at GET /, median of {args.startup_rounds} (ms)\n")
            lines.append("| candidate | ms |")
            lines.append("| --- | --- |")
            for key, _, label in cands:
                lines.append(f"| {label} | {st[key]} |")
            for key, _, _, label in STARTUP_EXTRAS:
                if key in st:
                    lines.append(f"| {label} | {st[key]} |")
            lines.append("")
        if "memory" in only:
            mem = memory(args, build, work, cands, args.base_port, index)
            lines.append(f"### Memory: {args.slow} uploads in flight, each trickling 2 bytes/s ({args.slow_secs} s); RSS in KiB\n")
            lines.append("| candidate | idle RSS (threads) | trickle: RSS, per upload | 512 KiB burst then trickle: RSS, per upload | accepted / in flight |")
            lines.append("| --- | --- | --- | --- | --- |")
            for key, _, label in cands:
                t, b = mem[(key, 0)], mem[(key, 512 * 1024)]
                lines.append(f"| {label} | {t['idle']} ({t['idle_threads']}) | {t['busy']}, {t['per']:.0f} | "
                             f"{b['busy']}, {b['per']:.0f} | {t['accepted']} / {t['open']} |")
            lines.append("")
        if "bufsweep" in only:
            bs = bufsweep(args, build, work, index)
            lines.append(f"### (c) Beast with other read sizes: 250 MiB upload (median of {args.rounds}) and memory per upload with the buffers filled\n")
            lines.append("| read buffer | 250 MiB upload, s (× cp) | KiB per upload, 512 KiB burst then trickle |")
            lines.append("| --- | --- | --- |")
            for k in [k for k in bs if k != "cp"]:
                lines.append(f"| {k} KiB | {bs[k]['s']:.3f} ({bs[k]['s'] / bs['cp']['s']:.2f}×) | {bs[k]['per']:.0f} |")
            lines.append(f"| (`cp`) | {bs['cp']['s']:.3f} | |")
            lines.append("")
        if "probe" in only:
            pr = probe(args, build, work, cands, args.base_port, index)
            names = list(next(iter(pr.values())).keys())
            lines.append("### Limits as probed (server started with idle 2 s, cap 16 where it has one)\n")
            lines.append("| probe | " + " | ".join(c[2] for c in cands) + " |")
            lines.append("| --- |" + " --- |" * len(cands))
            for n in names:
                lines.append(f"| {n} | " + " | ".join(pr[c[0]].get(n, "") for c in cands) + " |")
            lines.append("")
        lines.append("### Lines of our code per server (non-blank, non-comment)\n")
        lines.append("| candidate | file | lines |")
        lines.append("| --- | --- | --- |")
        for key, binary, label in CANDIDATES:
            lines.append(f"| {label} | {binary}.cpp | {code_lines(source / (binary + '.cpp'))} |")
        lines.append("")
        lines.append(f"Load average at the start {' '.join(load0)}, at the end "
                     f"{' '.join(open('/proc/loadavg').read().split()[:3])} (other work on the machine shows here).")
    finally:
        stop_all()
        shutil.rmtree(work / "up", ignore_errors=True)
    text = "\n".join(lines) + "\n"
    (build / "http-bench-results.md").write_text(text)
    print(text)


if __name__ == "__main__":
    main()
