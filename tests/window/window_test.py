#!/usr/bin/env python3
"""The application window on a virtual X server of its own (Xvfb).

    window_test.py --demo D --app A --tool T --fake-adb F --artifacts DIR CASE

CASE is one of the functions named case_* below. The demo program (D) shows a test page of
known colours through run_window; the app (A) is the real program with its own page. T is the
Xlib tool that finds, measures, samples and closes windows. Screenshots go to DIR.

Every process a case starts is ended by its PID. Exits 77 (skipped) when Xvfb or another
outside tool that the case needs is not installed.
"""

import argparse
import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zipfile

SKIPPED = 77
TITLE = "CubeLathe Dara"
BACKGROUND = "#0b0d14"
# Colours of the demo's test page and a point inside each of its boxes.
BOX = ((100, 60), "#e04020")
AWAY = ((140, 200), "#20c040")
POPUP = ((140, 320), "#2040e0")
INSIDE = ((140, 440), "#c0c020")
SECOND_PAGE = ((400, 600), "#8020a0")
EMPTY_SPOT = (400, 600)
# Budgets for things that take well under a second here; generous so a loaded machine
# does not fail them. They catch hangs, not slowness (that is the benchmarks' job).
APPEAR_S = 20
EXIT_S = 5


class Skip(Exception):
    pass


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def need(*tools):
    for tool in tools:
        if shutil.which(tool) is None:
            raise Skip(f"{tool} is not installed")


def ms(seconds):
    return f"{seconds * 1000:.0f} ms"


class Session:
    """One case's world: an X server, a scratch folder with a fake xdg-open (and a fake adb)
    first on PATH, a private HOME, and every process started, ended by PID at the end."""

    def __init__(self, args):
        self.args = args
        self.scratch = tempfile.mkdtemp(prefix="dara-window-")
        self.bin = os.path.join(self.scratch, "bin")
        self.home = os.path.join(self.scratch, "home")
        self.opened_log = os.path.join(self.scratch, "opened")
        os.makedirs(self.bin)
        os.makedirs(self.home)
        os.makedirs(os.path.join(self.scratch, "headset"))
        with open(os.path.join(self.bin, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$*" >>"$FAKE_XDG_OPEN_LOG"\n')
        os.chmod(os.path.join(self.bin, "xdg-open"), 0o755)
        # The app's page asks for the headset; it must never reach a real adb server.
        os.symlink(args.fake_adb, os.path.join(self.bin, "adb"))
        self.processes = []
        self.display = None
        self.devices = "List of devices attached\n\n"

    def close(self):
        for proc in reversed(self.processes):
            if proc.poll() is None:
                proc.kill()
            proc.wait()
        shutil.rmtree(self.scratch, ignore_errors=True)

    def start_x(self):
        if self.display:
            return
        need("Xvfb")
        read_end, write_end = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24",
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.processes.append(xvfb)
        os.close(write_end)
        number = b""
        deadline = time.monotonic() + 15
        while not number.endswith(b"\n"):
            ready, _, _ = select.select([read_end], [], [], max(0, deadline - time.monotonic()))
            chunk = os.read(read_end, 16) if ready else b""
            check(chunk, "Xvfb did not report its display")
            number += chunk
        os.close(read_end)
        self.display = ":" + number.decode().strip()

    def env(self, with_display=True):
        env = dict(os.environ)
        for name in ("DISPLAY", "WAYLAND_DISPLAY"):
            env.pop(name, None)
        if with_display:
            env["DISPLAY"] = self.display
        env.update(PATH=self.bin + os.pathsep + env.get("PATH", ""), HOME=self.home,
                   FAKE_XDG_OPEN_LOG=self.opened_log,
                   FAKE_ADB_ROOT=os.path.join(self.scratch, "headset"),
                   FAKE_ADB_DEVICES=self.devices)
        for name in ("XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME"):
            env.pop(name, None)
        return env

    def start(self, argv, with_display=True):
        program = Program(argv, self.env(with_display))
        self.processes.append(program.proc)
        return program

    def tool(self, *argv):
        out = subprocess.run([self.args.tool, *map(str, argv)], env=self.env(),
                             capture_output=True, text=True, timeout=120)
        check(out.returncode == 0, f"dara-x11-tool {' '.join(map(str, argv))}: "
                                   f"{out.stderr.strip()}")
        return out.stdout.strip()

    def opened(self):
        try:
            with open(self.opened_log) as f:
                return f.read().splitlines()
        except FileNotFoundError:
            return []

    def screenshot(self, window, name):
        need("import")
        os.makedirs(self.args.artifacts, exist_ok=True)
        path = os.path.join(self.args.artifacts, name)
        subprocess.run(["import", "-window", window, path], env=self.env(), check=True,
                       timeout=60)
        print(f"screenshot: {path}")


class Program:
    """A started program whose output lines are collected as they arrive."""

    def __init__(self, argv, env):
        self.started = time.monotonic()
        self.proc = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        self.lines = []
        self.errors = []
        self._readers = [self._read(self.proc.stdout, self.lines),
                         self._read(self.proc.stderr, self.errors)]

    @staticmethod
    def _read(stream, into):
        reader = threading.Thread(target=lambda: into.extend(stream), daemon=True)
        reader.start()
        return reader

    def wait_line(self, text, timeout=APPEAR_S):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if any(line.rstrip("\n") == text for line in self.lines):
                return
            check(self.proc.poll() is None, f"ended with {self.proc.returncode} before "
                                            f"printing {text!r}; stderr: {self.stderr()}")
            time.sleep(0.01)
        raise Failure(f"never printed {text!r}")

    def first_line(self):
        deadline = time.monotonic() + APPEAR_S
        while not self.lines and time.monotonic() < deadline and self.proc.poll() is None:
            time.sleep(0.01)
        check(self.lines, f"printed nothing; stderr: {self.stderr()}")
        return self.lines[0].strip()

    def wait_exit(self, timeout=EXIT_S):
        """The exit status and how long it took to come, from now."""
        start = time.monotonic()
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise Failure(f"still running {timeout} s later")
        for reader in self._readers:
            reader.join(5)
        return status, time.monotonic() - start

    def stderr(self):
        return "".join(self.errors).strip() or "(empty)"

    def descendants(self):
        """PIDs of every live process below this one (WebKit's helpers among them)."""
        children = {}
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                stat = proc_stat(int(entry))
                if stat:
                    children.setdefault(stat[1], []).append(int(entry))
        found, todo = [], [self.proc.pid]
        while todo:
            kids = children.get(todo.pop(), [])
            found += kids
            todo += kids
        return found


def proc_stat(pid):
    """(state, parent pid) of a process, or None when it is gone."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return fields[0], int(fields[1])
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def wait_gone(pids, timeout=EXIT_S):
    """True once every process in `pids` has ended (a zombie awaiting its reaper counts)."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        live = [p for p in pids if (proc_stat(p) or ("Z",))[0] not in ("Z", "X")]
        if not live:
            return True
        time.sleep(0.02)
    return False


def no_toolkit_noise(program):
    """GLib's warnings and criticals look like "(prog:123): Gtk-WARNING **: ..."."""
    noisy = [line for line in program.errors if "-WARNING" in line or "-CRITICAL" in line]
    check(not noisy, f"the toolkit complained: {''.join(noisy).strip()}")


def open_window(session, argv):
    """Starts a program on the session's display; returns it and its window once shown."""
    program = session.start(argv)
    window = session.tool("find", TITLE, APPEAR_S * 1000)
    print(f"window mapped {ms(time.monotonic() - program.started)} after start")
    return program, window


def show_demo(session, page_delay_ms=0):
    """The demo with its page painted; returns the program, its window and its URL."""
    session.start_x()
    program, window = open_window(session, [session.args.demo, str(page_delay_ms)])
    (x, y), colour = BOX
    session.tool("wait-pixel", window, x, y, colour, APPEAR_S * 1000)
    print(f"page painted {ms(time.monotonic() - program.started)} after start")
    return program, window, program.first_line()


def expect_clean_exit(session, program, end, how):
    """Ends `program` with `end()` while its helpers and a request thread are still running;
    it must exit 0, promptly, with WebKit's helper processes gone too."""
    helpers = program.descendants()
    check(helpers, "no WebKit helper processes were found")
    end()
    status, took = program.wait_exit()
    print(f"exit status {status} {ms(took)} after {how}")
    check(status == 0, f"exit status {status} after {how}; stderr: {program.stderr()}")
    check(wait_gone(helpers), f"helper processes outlived the window: {helpers}")
    no_toolkit_noise(program)


def case_appearance(session):
    program, window, _ = show_demo(session)
    check(session.tool("size", window) == "560 760", "window is not 560x760")
    check(session.tool("min-size", window) == "480 640", "minimum size is not 480x640")
    check(session.tool("pixel", window, *EMPTY_SPOT) == BACKGROUND,
          "the page's transparent parts do not show the window background")
    session.screenshot(window, "window.png")
    check(session.opened() == [], f"a browser was opened: {session.opened()}")
    no_toolkit_noise(program)


def case_loading_background(session):
    # The page is held back for 12 s: until then the window must show its background colour,
    # not white. On a fresh machine the first paint can take seconds (the renderer fills its
    # shader cache), hence the long hold.
    session.start_x()
    program, window = open_window(session, [session.args.demo, "12000"])
    for spot in (BOX[0], EMPTY_SPOT, (5, 5), (555, 755)):
        session.tool("wait-pixel", window, *spot, BACKGROUND, 10000)
    check("GET /\n" not in program.lines, "the page arrived too early for this check")
    session.screenshot(window, "window-loading.png")
    (x, y), colour = BOX
    session.tool("wait-pixel", window, x, y, colour, APPEAR_S * 1000)


def click(session, window, spot):
    need("xdotool")
    x, y = spot
    subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y), "click", "1"],
                   env=session.env(), check=True, timeout=30)


def wait_opened(session, count):
    deadline = time.monotonic() + APPEAR_S
    while len(session.opened()) < count and time.monotonic() < deadline:
        time.sleep(0.02)
    return session.opened()


def case_links(session):
    program, window, url = show_demo(session)
    port = url.rsplit(":", 1)[1]
    # Another origin (another name for the same host): to the browser, not into the window.
    click(session, window, AWAY[0])
    check(wait_opened(session, 1) == [f"http://localhost:{port}/elsewhere"],
          f"opened {session.opened()}")
    # A link that asks for a new window: to the browser as well.
    click(session, window, POPUP[0])
    check(wait_opened(session, 2)[1:] == [f"{url}/popup"], f"opened {session.opened()}")
    time.sleep(0.3)
    check(session.tool("pixel", window, *BOX[0]) == BOX[1], "the window left the page")
    check(not any(line.startswith(("GET /elsewhere", "GET /popup")) for line in program.lines),
          "the window itself loaded a link meant for the browser")
    # A link of the app's own origin stays in the window.
    click(session, window, INSIDE[0])
    session.tool("wait-pixel", window, *SECOND_PAGE[0], SECOND_PAGE[1], APPEAR_S * 1000)
    check(len(session.opened()) == 2, f"opened {session.opened()}")


def case_drop(session):
    program, window, _ = show_demo(session)
    song = os.path.join(session.scratch, "song.zip")
    with open(song, "w") as f:
        f.write("not really a zip, but a file with text a window could show\n")
    # Onto the page's file input: the page gets the file.
    session.tool("drop", window, *BOX[0], "file://" + song, APPEAR_S * 1000)
    program.wait_line("DROPPED song.zip")
    # Onto a part of the page that takes no files: the window must not load the file.
    session.tool("drop", window, *EMPTY_SPOT, "file://" + song, APPEAR_S * 1000)
    time.sleep(0.5)
    check(session.tool("pixel", window, *BOX[0]) == BOX[1], "the window left the page")
    check(session.tool("pixel", window, *EMPTY_SPOT) == BACKGROUND, "the window left the page")
    check(session.opened() == [], f"opened {session.opened()}")


def case_close(session):
    program, window, _ = show_demo(session)
    program.wait_line("OPEN /hang")
    expect_clean_exit(session, program, lambda: session.tool("close", window),
                      "WM_DELETE_WINDOW")
    # The web view keeps nothing: no cache, cookies or storage of WebKit's under HOME.
    kept = [os.path.join(root, name) for root, dirs, files in os.walk(session.home)
            for name in dirs + files if "webkit" in name.lower()]
    check(not kept, f"web data left in the home folder: {kept}")


def case_sigterm(session):
    for sig in (signal.SIGTERM, signal.SIGINT):
        program, window, _ = show_demo(session)
        program.wait_line("OPEN /hang")
        expect_clean_exit(session, program, lambda: program.proc.send_signal(sig), sig.name)


def case_no_display(session):
    program = session.start([session.args.demo], with_display=False)
    status, _ = program.wait_exit(APPEAR_S)
    check(status == 3, f"exit status {status}, not the WindowError of the demo")
    check(program.errors == ["window error: no display to open the window on\n"],
          f"standard error: {program.stderr()}")


def show_app(session):
    session.start_x()
    program, window = open_window(session, [session.args.app])
    took = session.tool("wait-drawn", window, BACKGROUND, APPEAR_S * 1000)
    print(f"page drawn {took} ms after the window was found")
    return program, window


def case_app_window(session):
    program, window = show_app(session)
    check(session.tool("size", window) == "560 760", "window is not 560x760")
    check(session.tool("min-size", window) == "480 640", "minimum size is not 480x640")
    check(session.tool("pixel", window, 3, 3) == BACKGROUND, "the page's corner is not dark")
    time.sleep(1)  # let the page settle for the picture
    session.screenshot(window, "window-app.png")
    check(session.opened() == [], f"a browser was opened: {session.opened()}")
    no_toolkit_noise(program)


def case_app_close(session):
    program, window = show_app(session)
    expect_clean_exit(session, program, lambda: session.tool("close", window),
                      "WM_DELETE_WINDOW")
    program, window = open_window(session, [session.args.app])
    session.tool("wait-drawn", window, BACKGROUND, APPEAR_S * 1000)
    expect_clean_exit(session, program, lambda: program.proc.send_signal(signal.SIGTERM),
                      "SIGTERM")


def case_app_drop(session):
    # A map archive dropped anywhere on the real page is installed on the (fake) headset.
    session.devices = "List of devices attached\nQ\tdevice\n"
    levels = os.path.join(session.scratch, "headset", "sdcard", "ModData",
                          "com.beatgames.beatsaber", "Mods", "SongCore", "CustomLevels")
    os.makedirs(levels)
    song = os.path.join(session.scratch, "Dropped Song.zip")
    with zipfile.ZipFile(song, "w") as archive:
        archive.writestr("Info.dat", '{"_songName": "Dropped"}')
    program, window = show_app(session)
    # The page's own drop handling must be there first: wait for its primary button.
    session.tool("wait-pixel", window, 280, 350, "#8ab4ff", APPEAR_S * 1000)
    session.tool("drop", window, 280, 600, "file://" + song, APPEAR_S * 1000)
    installed = os.path.join(levels, "Dropped Song", "Info.dat")
    deadline = time.monotonic() + APPEAR_S
    while not os.path.exists(installed) and time.monotonic() < deadline:
        time.sleep(0.1)
    check(os.path.exists(installed), f"the dropped map was not installed; {program.stderr()} {program.lines}")
    check(session.opened() == [], f"opened {session.opened()}")


def case_app_no_display(session):
    program = session.start([session.args.app], with_display=False)
    # The launcher waits for its service, fails to show the window and opens the browser.
    opened = wait_opened(session, 1)
    check(len(opened) == 1 and opened[0].startswith("http://127.0.0.1:"),
          f"opened {opened}; stderr: {program.stderr()}")
    url = opened[0]
    print(f"browser fallback {ms(time.monotonic() - program.started)} after start")
    with urllib.request.urlopen(url + "/", timeout=10) as answer:
        check(answer.status == 200, f"GET / answered {answer.status}")
    check(program.proc.poll() is None, "the process ended instead of serving")
    report = program.stderr()
    check("could not open its window" in report and url in report, f"no failure report: {report}")
    check("dara::" not in report and "Error" not in report, f"internals in the report: {report}")
    no_toolkit_noise(program)


def main():
    parser = argparse.ArgumentParser()
    for option in ("--demo", "--app", "--tool", "--fake-adb", "--artifacts"):
        parser.add_argument(option, required=True)
    parser.add_argument("case")
    args = parser.parse_args()
    run = globals().get("case_" + args.case)
    if run is None:
        parser.error(f"no case {args.case!r}")
    session = Session(args)
    try:
        run(session)
    except Skip as skip:
        print(f"skipped: {skip}")
        return SKIPPED
    except Failure as failure:
        print(f"FAILED: {failure}")
        return 1
    finally:
        session.close()
    print("passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
