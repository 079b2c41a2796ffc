"""Drives the benchmark programs, side by side with their floors, and writes the table.

Started by bench/run after the release build; see bench/run for the options.
"""

import argparse
import hashlib
import json
import os
import platform
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
import urllib.request
import zipfile
from pathlib import Path

PORT = 8766
URL = f"http://127.0.0.1:{PORT}"
SONGCORE = "sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels"
MIB = 1024 * 1024
# The page's primary button, painted only once the page itself has been laid out.
CONTENT_COLOUR = "8ab4ff"
WINDOW_SIZE = ("560", "760")

MAPS = [(size, method) for size in (100, 250) for method in ("stored", "deflated")]
MANY_MEMBERS = 20000
UNZIP_PY = "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])"


def log(text):
    print(text, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, **kwargs)


def timed(argvs, env=None):
    """Runs the commands one after another; returns the wall time in ms."""
    start = time.perf_counter()
    for argv in argvs:
        subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, env=env)
    return (time.perf_counter() - start) * 1000


def sync():
    """Writes back what the previous run left dirty, so that no run pays for another's."""
    os.sync()


def port_answers():
    try:
        with socket.create_connection(("127.0.0.1", PORT), timeout=1):
            return True
    except OSError:
        return False


def wait_port_free():
    """The service binds its port with address reuse, so a second server would share it with
    another program's: make sure that nobody else listens there."""
    deadline = time.monotonic() + 60
    while port_answers():
        if time.monotonic() > deadline:
            raise SystemExit(f"bench: another program listens on 127.0.0.1:{PORT}")
        time.sleep(0.1)


class Bench:
    def __init__(self, source, build, rounds, client):
        self.source = source
        self.build = build
        self.rounds = rounds
        self.client = client  # what sends each push: our lean sender or curl
        self.bin = build / "bench"
        self.cache = build / "bench-cache"
        self.work = build / "bench-work"
        self.app = self.work / "app"
        self.headset = self.work / "headset"
        self.target = self.headset / SONGCORE
        self.tmp = self.work / "tmp"
        self.rows = []
        self.raw = []  # every recorded time, per pair, for a look at the spread
        self.floor_removal = []  # what removing the floor's temporary folder costs, untimed
        self.server = None
        self.env = dict(os.environ)
        self.env.update(
            TMPDIR=str(self.tmp),
            DARA_BENCH_HEADSET=str(self.headset),
            HOME=str(self.work / "home"),
            XDG_RUNTIME_DIR=str(self.work / "runtime"),
            NO_AT_BRIDGE="1",
        )

    # --- set-up -------------------------------------------------------------------------

    def prepare(self):
        shutil.rmtree(self.work, ignore_errors=True)
        for folder in (self.app / "bin", self.target, self.tmp, self.work / "home"):
            folder.mkdir(parents=True)
        (self.work / "runtime").mkdir(mode=0o700)
        # A copy of the programs beside static/ makes that folder their BASE, so the shipped
        # adb they find is the fake one.
        (self.app / "static").symlink_to(self.source / "pusher" / "static")
        shutil.copy2(self.bin / "dara-bench-fake-adb", self.app / "bin" / "adb")
        for program in ("cubelathe-dara-server", "cubelathe-dara"):
            if (self.build / program).exists():
                shutil.copy2(self.build / program, self.app / program)
        self.make_archives()

    def archive(self, name):
        return self.cache / f"{name}.zip"

    def make_archives(self):
        self.cache.mkdir(exist_ok=True)
        recipe = hashlib.sha256((self.source / "bench" / "make_archives.cpp").read_bytes())
        stamp = self.cache / "recipe.sha256"
        if not stamp.exists() or stamp.read_text() != recipe.hexdigest():
            for old in self.cache.glob("*.zip"):
                old.unlink()
            stamp.write_text(recipe.hexdigest())
        wanted = [(f"map-{s}-{m}", ["map", str(s), m]) for s, m in MAPS]
        wanted.append((f"many-{MANY_MEMBERS}", ["many", str(MANY_MEMBERS)]))
        for name, args in wanted:
            path = self.archive(name)
            if path.exists():
                continue
            log(f"generating {path.name}")
            partial = path.with_suffix(".part")
            run([self.bin / "dara-bench-make-archives", *args, partial])
            partial.rename(path)

    # --- the service ----------------------------------------------------------------------

    def start_server(self, app=None, env=None):
        wait_port_free()
        self.server = subprocess.Popen(
            [(app or self.app) / "cubelathe-dara-server"], env=env or self.env, cwd=self.work,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            try:
                with urllib.request.urlopen(URL + "/", timeout=1):
                    return
            except OSError:
                if self.server.poll() is not None:
                    raise SystemExit("bench: the service ended at start (is port 8766 taken?)")
                time.sleep(0.01)
        raise SystemExit("bench: the service did not answer at /")

    def stop_server(self):
        if self.server:
            self.server.send_signal(signal.SIGTERM)
            try:
                self.server.wait(5)
            except subprocess.TimeoutExpired:
                self.server.kill()
                self.server.wait()
            self.server = None

    def proc_status(self, field):
        for line in Path(f"/proc/{self.server.pid}/status").read_text().splitlines():
            if line.startswith(field + ":"):
                return int(line.split()[1]) * 1024
        raise KeyError(field)

    # --- measurement helpers --------------------------------------------------------------

    def alternate(self, sides, prepare=None, warm_up=1, rounds=None):
        """Runs every side once per round, rotating which goes first, after `warm_up`
        unrecorded rounds. Each side is a function that returns its time in ms."""
        rounds = rounds or self.rounds
        times = {name: [] for name in sides}
        names = list(sides)
        for round_no in range(-warm_up, rounds):
            shift = round_no % len(names)
            for name in names[shift:] + names[:shift]:
                if prepare:
                    prepare()
                ms = sides[name]()
                if round_no >= 0:
                    times[name].append(ms)
        self.raw.append(times)
        return {name: statistics.median(values) for name, values in times.items()}

    def add(self, measurement, value, floor_name, floor, goal, limit, unit="ms"):
        ratio = value / floor if floor else None
        met = ratio is not None and ratio <= limit
        self.rows.append(dict(measurement=measurement, value=value, floor_name=floor_name,
                              floor=floor, ratio=ratio, goal=goal, met=met, unit=unit))
        log(f"  {measurement}: {value:.2f} {unit} vs {floor_name} {floor:.2f} {unit}"
            f" -> {ratio:.3f}x (goal {goal}) {'met' if met else 'MISSED'}")

    def add_absolute(self, measurement, value, goal, limit, unit="ms", floor_name="", floor=None):
        met = value <= limit
        self.rows.append(dict(measurement=measurement, value=value, floor_name=floor_name,
                              floor=floor, ratio=None, goal=goal, met=met, unit=unit))
        log(f"  {measurement}: {value:.2f} {unit} (goal {goal}) {'met' if met else 'MISSED'}")

    # --- 1. push pipeline -----------------------------------------------------------------

    def clear_headset(self):
        for entry in self.target.iterdir():
            shutil.rmtree(entry)

    def push_once(self, archive, expect_name):
        if self.client == "curl":
            client = ["curl", "-s", "-S", "-F", f"map=@{archive}", URL + "/api/dara"]
        else:
            client = [self.bin / "dara-bench-upload", str(PORT), archive]
        start = time.perf_counter()
        answer = subprocess.run(client, check=True, capture_output=True, text=True).stdout
        ms = (time.perf_counter() - start) * 1000
        if json.loads(answer) != {"ok": True, "name": expect_name}:
            raise SystemExit(f"bench: unexpected push answer {answer!r}")
        return ms

    def floor_push(self, archive, name):
        work = self.tmp / "floor"
        start = time.perf_counter()
        (work / "m").mkdir(parents=True)
        run(["cp", archive, work / "map.zip"])
        run(["bsdtar", "-xf", work / "map.zip", "-C", work / "m"])
        run(["cp", "-r", work / "m", self.target / name])
        ms = (time.perf_counter() - start) * 1000
        removal_start = time.perf_counter()
        shutil.rmtree(work)
        self.floor_removal.append((time.perf_counter() - removal_start) * 1000)
        return ms

    def check_pushed(self, archive, name):
        """The copy on the 'headset' holds every byte that the archive unpacks to."""
        with zipfile.ZipFile(archive) as z:
            expected = sum(i.file_size for i in z.infolist() if not i.is_dir())
        got = sum(p.stat().st_size for p in (self.target / name).rglob("*") if p.is_file())
        if got != expected:
            raise SystemExit(f"bench: {name} on the headset holds {got} bytes, not {expected}")

    def push_phases(self, archive, name):
        """Where one push spends its time, seen from outside: the service's temporary folder,
        its "m" and "push" folders and the copy on the headset appear in this order."""
        marks = {}
        done = threading.Event()

        def watch():
            while not done.is_set():
                now = time.perf_counter()
                work = next(self.tmp.glob("clpush-*"), None)
                if work and "temp" not in marks:
                    marks["temp"] = now
                if work and "m" not in marks and (work / "m").exists():
                    marks["m"] = now
                if work and "push" not in marks and (work / "push").exists():
                    marks["push"] = now
                if "temp" in marks and not work and "gone" not in marks:
                    marks["gone"] = now
                time.sleep(0.0005)

        watcher = threading.Thread(target=watch)
        start = time.perf_counter()
        watcher.start()
        self.push_once(archive, name)
        end = time.perf_counter()
        done.set()
        watcher.join()
        steps = [("checks", "temp"), ("upload", "m"), ("extract", "push"),
                 ("copy + clean-up", "gone")]
        parts, last = [], start
        for label, mark in steps:
            if mark in marks:
                parts.append(f"{label} {(marks[mark] - last) * 1000:.0f}")
                last = marks[mark]
        parts.append(f"answer {(end - last) * 1000:.0f} ms")
        return ", ".join(parts)

    def bench_push(self):
        log("push pipeline: POST /api/dara against cp + bsdtar -xf + cp -r")
        self.start_server()
        try:
            for size, method in MAPS:
                name = f"map-{size}-{method}"
                archive = self.archive(name)
                self.push_once(archive, name)
                self.check_pushed(archive, name)

                def prepare():
                    self.clear_headset()
                    sync()

                result = self.alternate({
                    "dara": lambda: self.push_once(archive, name),
                    "floor": lambda: self.floor_push(archive, name),
                }, prepare=prepare)
                self.clear_headset()
                sync()
                phases = self.push_phases(archive, name)
                self.clear_headset()
                self.add(f"push {size} MiB {method}", result["dara"],
                         "cp + bsdtar + cp -r", result["floor"], "<= 1.15x", 1.15)
                self.rows[-1]["note"] = (
                    f"one traced push: {phases}; the floor leaves its temporary folder, whose"
                    f" removal takes another {statistics.median(self.floor_removal):.1f} ms")
                self.floor_removal.clear()
                if list(self.tmp.iterdir()):
                    raise SystemExit("bench: the service left a temporary folder behind")
        finally:
            self.stop_server()

    # --- 2. and 7. extraction -------------------------------------------------------------

    def bench_extract(self, name):
        archive = self.archive(name)
        dest = self.tmp / "x"
        python = sys.executable

        def tool(argv, make_dest):
            def side():
                if make_dest:
                    dest.mkdir()
                return timed([argv])
            return side

        # bsdtar and Python need the folder to exist; extract_map and unzip create it.
        sides = {
            "extract_map": tool([self.bin / "dara-bench-extract", archive, dest, archive.name],
                                False),
            "bsdtar": tool(["bsdtar", "-xf", archive, "-C", dest], True),
            "unzip": tool(["unzip", "-q", archive, "-d", dest], False),
            "python zipfile": tool([python, "-c", UNZIP_PY, archive, dest], True),
        }

        def prepare():
            shutil.rmtree(dest, ignore_errors=True)
            sync()

        result = self.alternate(sides, prepare=prepare)
        shutil.rmtree(dest, ignore_errors=True)
        return result

    def add_extraction(self, label, archive):
        """One row: extract_map against bsdtar, the other unpackers in the note."""
        result = self.bench_extract(archive)
        others = ", ".join(f"{k} {v:.1f}" for k, v in result.items() if k not in
                           ("extract_map", "bsdtar"))
        self.add(label, result["extract_map"], "bsdtar -xf", result["bsdtar"], "<= 0.95x", 0.95)
        self.rows[-1]["note"] = others + " ms"

    def bench_extraction(self):
        log("extraction: extract_map against bsdtar -xf, unzip -q and Python's zipfile")
        for size, method in MAPS:
            self.add_extraction(f"extract {size} MiB {method}", f"map-{size}-{method}")

    def bench_many(self):
        log(f"many small members: extract_map against bsdtar -xf, {MANY_MEMBERS} members")
        self.add_extraction(f"extract {MANY_MEMBERS} members", f"many-{MANY_MEMBERS}")

    # --- 3. memory ------------------------------------------------------------------------

    def bench_memory(self):
        log("memory: peak RSS of the service during a 250 MiB push")
        for method in ("stored", "deflated"):
            name = f"map-250-{method}"
            self.start_server()
            try:
                urllib.request.urlopen(URL + "/api/quest/status", timeout=5).read()
                urllib.request.urlopen(URL + "/", timeout=5).read()
                idle = self.proc_status("VmRSS")
                samples = []
                done = threading.Event()

                def sample():
                    while not done.is_set():
                        samples.append(self.proc_status("VmRSS"))
                        time.sleep(0.005)

                sampler = threading.Thread(target=sample)
                sampler.start()
                self.push_once(self.archive(name), name)
                done.set()
                sampler.join()
                peak = self.proc_status("VmHWM")
                self.clear_headset()
            finally:
                self.stop_server()
            self.add_absolute(f"peak RSS, 250 MiB {method} push", peak / MIB, "<= idle + 32 MiB",
                              idle / MIB + 32, unit="MiB", floor_name="idle RSS",
                              floor=idle / MIB)
            self.rows[-1]["note"] = (f"growth {(peak - idle) / MIB:.1f} MiB; "
                                     f"highest sampled RSS {max(samples) / MIB:.1f} MiB")

    def bench_slow_uploads(self, count=200, sent=512 * 1024):
        log(f"memory: {count} uploads in flight at once, each stalled after {sent // 1024} KiB")
        self.start_server()
        sockets = []
        try:
            urllib.request.urlopen(URL + "/api/quest/status", timeout=5).read()
            idle = self.proc_status("VmRSS")
            head = (b"--b\r\nContent-Disposition: form-data; name=\"map\"; filename=\"slow.zip\""
                    b"\r\nContent-Type: application/zip\r\n\r\n")
            length = 64 * MIB
            for _ in range(count):
                connection = socket.create_connection(("127.0.0.1", PORT), timeout=10)
                connection.sendall(
                    f"POST /api/dara HTTP/1.1\r\nHost: 127.0.0.1:{PORT}\r\n"
                    "Content-Type: multipart/form-data; boundary=b\r\n"
                    f"Content-Length: {length}\r\n\r\n".encode() + head + b"x" * sent)
                sockets.append(connection)
            # Every upload has been taken in and saved as far as it came.
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline:
                folders = [p for p in Path(self.env["TMPDIR"]).glob("clpush-*/map.zip")]
                if len(folders) == count and all(p.stat().st_size >= sent for p in folders):
                    break
                time.sleep(0.05)
            loaded = self.proc_status("VmRSS")
        finally:
            for connection in sockets:
                connection.close()
            self.stop_server()
        extra = (loaded - idle) / MIB
        self.add_absolute(f"extra RSS, {count} slow uploads", extra, "<= 64 MiB", 64, unit="MiB")
        self.add_absolute("RSS per upload in flight", (loaded - idle) / count / 1024,
                          "<= 256 KiB", 256, unit="KiB")

    # --- 4. status request ----------------------------------------------------------------

    def bench_status(self):
        log("status request: GET /api/quest/status against its adb commands run directly")
        self.start_server()
        try:
            out = subprocess.run([self.bin / "dara-bench-status", self.app / "bin" / "adb",
                                  str(PORT), str(max(100, self.rounds * 100))],
                                 check=True, capture_output=True, text=True, env=self.env).stdout
        finally:
            self.stop_server()
        values = dict(line.split() for line in out.splitlines())
        # The stand-in answers in a tenth of the real tool's time, so this pair magnifies the
        # service's own cost per request.
        self.add("status request, stand-in adb", float(values["status_ms"]),
                 "3 adb runs + 1 static GET", float(values["direct_ms"]), "<= 1.05x", 1.05)
        cost = float(values["status_ms"]) - float(values["direct_ms"])
        self.rows[-1]["note"] = f"the service's own cost per request (status minus floor): " \
                                f"{cost:.2f} ms"

    def bench_status_real_adb(self):
        """The same pair with Debian's adb and the tests' emulated headset in place of the
        stand-in: the tool's own client and server, the headset answering over its protocol."""
        adb = shutil.which("adb")
        if adb is None:
            log("status request with the real adb: skipped (no adb on PATH)")
            return
        log("status request with the real adb and the emulated headset (tests/e2e)")
        sys.path.insert(0, str(self.source / "tests" / "e2e"))
        import e2e_support  # pylint: disable=import-outside-toplevel
        folder = self.work / "real-adb"
        for part in ("adb", "headset"):
            (folder / part).mkdir(parents=True, exist_ok=True)
        # No bin/adb beside this copy of the service: it takes the one on PATH.
        app = self.work / "app-real-adb"
        app.mkdir(exist_ok=True)
        if not (app / "static").exists():
            (app / "static").symlink_to(self.source / "pusher" / "static")
        shutil.copy2(self.app / "cubelathe-dara-server", app / "cubelathe-dara-server")
        adb_server = e2e_support.AdbServer(str(folder / "adb"))
        headset = e2e_support.Headset(str(folder / "headset"))
        adb_server.start()
        try:
            headset.start()
            adb_server.adb("connect", headset.serial)
            headset.make_folder("/" + SONGCORE)
            env = dict(self.env, ADB_SERVER_SOCKET=f"tcp:localhost:{adb_server.port}",
                       PATH=f"{Path(adb).parent}:/usr/bin:/bin")
            self.start_server(app, env)
            try:
                out = subprocess.run([self.bin / "dara-bench-status", adb, str(PORT),
                                      str(max(100, self.rounds * 20)), headset.serial],
                                     check=True, capture_output=True, text=True, env=env).stdout
            finally:
                self.stop_server()
        finally:
            headset.stop()
            adb_server.stop()
        values = dict(line.split() for line in out.splitlines())
        self.add("status request, real adb", float(values["status_ms"]),
                 "3 adb runs + 1 static GET", float(values["direct_ms"]), "<= 1.05x", 1.05)

    # --- 5. server start-up ---------------------------------------------------------------

    def bench_startup(self):
        log("start-up of the server-only entry: exec to the first answer at /")
        wait_port_free()
        out = subprocess.run([self.bin / "dara-bench-startup", str(PORT),
                              str(max(20, self.rounds * 10)), self.app / "cubelathe-dara-server"],
                             check=True, capture_output=True, text=True, env=self.env).stdout
        value = float(out.split()[1])
        self.add_absolute("server start-up", value, "<= 10 ms", 10.0)

    # --- 6. app start-up ------------------------------------------------------------------

    def bench_window(self):
        if not (self.app / "cubelathe-dara").exists() or not (
                self.bin / "dara-bench-bare-window").exists():
            log("app start-up: skipped (no window build)")
            return
        log("app start-up: exec to the first paint of the page, against a bare WebKitGTK window")
        display = self.start_xvfb()
        env = dict(self.env, DISPLAY=display)
        probe = [self.bin / "dara-bench-first-paint", CONTENT_COLOUR, *WINDOW_SIZE, "20000"]

        def first_paint(program):
            out = subprocess.run([*probe, *program], check=True, capture_output=True, text=True,
                                 env=env).stdout
            return float(out.split()[1])

        def app():
            wait_port_free()
            return first_paint([self.app / "cubelathe-dara"])

        def bare():
            # The bare window needs the service already running; the app starts its own.
            self.start_server()
            try:
                return first_paint([self.bin / "dara-bench-bare-window", URL + "/"])
            finally:
                self.stop_server()

        try:
            result = self.alternate({"app": app, "bare": bare}, warm_up=2)
        finally:
            self.xvfb.terminate()
            self.xvfb.wait()
        self.add("app start-up to first paint", result["app"], "bare WebKitGTK window",
                 result["bare"], "<= 1.1x", 1.1)

    def start_xvfb(self):
        number = next(n for n in range(91, 200) if not Path(f"/tmp/.X11-unix/X{n}").exists()
                      and not Path(f"/tmp/.X{n}-lock").exists())
        display = f":{number}"
        self.xvfb = subprocess.Popen(["Xvfb", display, "-screen", "0", "1024x800x24", "-nolisten",
                                      "tcp"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not Path(f"/tmp/.X11-unix/X{number}").exists():
            if time.monotonic() > deadline or self.xvfb.poll() is not None:
                raise SystemExit("bench: Xvfb did not start")
            time.sleep(0.02)
        return display

    # --- the table ------------------------------------------------------------------------

    def table(self):
        lines = ["| Measurement | Dara | Floor | Floor median | Ratio | Goal | Met |",
                 "|---|---:|---|---:|---:|---|---|"]
        for row in self.rows:
            unit = row["unit"]
            floor = f"{row['floor']:.2f} {unit}" if row["floor"] is not None else ""
            ratio = f"{row['ratio']:.3f}x" if row["ratio"] is not None else ""
            lines.append(f"| {row['measurement']} | {row['value']:.2f} {unit} | "
                         f"{row['floor_name']} | {floor} | {ratio} | {row['goal']} | "
                         f"{'yes' if row['met'] else '**no**'} |")
        notes = [f"- {row['measurement']}: {row['note']}" for row in self.rows if row.get("note")]
        return "\n".join(lines + ([""] + notes if notes else []))


def machine():
    cpu = next((line.split(":", 1)[1].strip() for line in
                Path("/proc/cpuinfo").read_text().splitlines() if line.startswith("model name")),
               platform.processor())
    memory = next(line.split()[1] for line in Path("/proc/meminfo").read_text().splitlines()
                  if line.startswith("MemTotal"))
    source, fstype = subprocess.run(["df", "--output=source,fstype", "."], capture_output=True,
                                    text=True).stdout.splitlines()[-1].split()
    rotational = Path(f"/sys/block/{Path(source).name}/queue/rotational")
    kind = ""
    if rotational.exists():
        kind = ", rotational" if rotational.read_text().strip() == "1" else ", non-rotational"
    return (f"{os.cpu_count()} CPUs, {cpu}, {int(memory) // 1024} MiB RAM, "
            f"disk {source} ({fstype}{kind}), Linux {platform.release()}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--source", type=Path, required=True)
    parser.add_argument("--build", type=Path, required=True)
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--client", choices=("lean", "curl"), default="lean")
    parser.add_argument("--only",
                        # Start-up before the status pairs: after their thousands of process
                        # starts, exec itself runs slower for a while, for any binary.
                        default="startup,push,extract,memory,slow,status,status-real,many,"
                                "window")
    args = parser.parse_args()
    bench = Bench(args.source.resolve(), args.build.resolve(), args.rounds, args.client)
    bench.prepare()
    os.chdir(bench.work)
    steps = {"push": bench.bench_push, "extract": bench.bench_extraction,
             "memory": bench.bench_memory, "slow": bench.bench_slow_uploads,
             "status": bench.bench_status, "status-real": bench.bench_status_real_adb,
             "startup": bench.bench_startup, "many": bench.bench_many,
             "window": bench.bench_window}
    started = time.monotonic()
    for step in args.only.split(","):
        steps[step]()
    table = bench.table()
    print(table)
    (bench.build / "bench-raw.json").write_text(json.dumps(bench.raw, indent=1))
    report = bench.build / "bench-results.md"
    report.write_text(
        "# CubeLathe Dara benchmarks\n\n"
        f"Machine: {machine()}\n\n"
        f"Medians of {args.rounds} alternating rounds after a warm-up"
        f" ({time.monotonic() - started:.0f} s in all).\n\n"
        f"{table}\n\nReproduce: `bench/run`\n")
    log(f"written {report}")


if __name__ == "__main__":
    main()
