"""Processes for end-to-end tests: a private adb server, simulated headsets and the service.

Every process is started by a test case and ended by PID in its clean-ups, which run even
when the test fails. The adb server forks away from the client that starts it, so its PID
is looked up from its listening socket; it is stopped with kill-server and killed by PID
only when it outlives that.
"""

import io
import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request
import uuid
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))
ADB = "/usr/bin/adb"
SEARCH_PATH = "/usr/bin:/bin"
SONGCORE = "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels"
SONGLOADER = "/sdcard/ModData/com.beatgames.beatsaber/Mods/SongLoader/CustomLevels"
EMULATOR_PORTS = range(5554, 5586)  # the adb server probes these for emulators by itself


def free_port():
    while True:
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            port = probe.getsockname()[1]
        if port not in EMULATOR_PORTS:
            return port


def wait_for(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while not predicate():
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out waiting for {what}")
        time.sleep(0.05)


def end_process(process):
    """Ends a child of ours by PID and reaps it."""
    if process is None:
        return  # never started
    if process.poll() is None:
        process.terminate()
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for pipe in (process.stdout, process.stderr):
        if pipe:
            pipe.close()


def pid_alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


def listener_pid(port):
    """PID of the process listening on the loopback TCP port, or None."""
    inodes = set()
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        try:
            with open(table) as lines:
                for line in list(lines)[1:]:
                    fields = line.split()
                    if fields[1].endswith(f":{port:04X}") and fields[3] == "0A":
                        inodes.add(f"socket:[{fields[9]}]")
        except OSError:
            pass
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
            if any(os.readlink(f"/proc/{pid}/fd/{fd}") in inodes for fd in fds):
                return int(pid)
        except OSError:
            continue
    return None


class AdbServer:
    """An adb server of the test's own on a free port, with a throw-away HOME."""

    def __init__(self, folder):
        self.port = free_port()
        self.pid = None
        # TMPDIR takes the server's log; HOME takes the key it makes on first start.
        self.env = {"PATH": SEARCH_PATH, "HOME": folder, "TMPDIR": folder, "LANG": "C.UTF-8"}
        self.log_path = os.path.join(folder, f"adb.{os.getuid()}.log")

    def adb(self, *args, timeout=30):
        return subprocess.run([ADB, "-P", str(self.port), *args], env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=timeout)

    def spawn(self, *args):
        """The client running in the background, its output in pipes as text."""
        return subprocess.Popen([ADB, "-P", str(self.port), *args], env=self.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True)

    def start(self):
        self.adb("start-server")
        self.pid = listener_pid(self.port)
        if self.pid is None:
            raise AssertionError(f"adb server did not come up on port {self.port}")

    def stop(self):
        pid = self.pid or listener_pid(self.port)
        try:
            self.adb("kill-server", timeout=10)
        except subprocess.TimeoutExpired:
            pass
        if pid is None:
            return
        try:
            wait_for(lambda: not pid_alive(pid), 5, "adb server to end")
        except AssertionError:
            os.kill(pid, signal.SIGKILL)  # last resort, by the PID we looked up
            wait_for(lambda: not pid_alive(pid), 5, "adb server to die")

    def devices(self):
        return self.adb("devices").stdout


class Headset:
    """The simulated headset process and its storage sandbox."""

    def __init__(self, folder, *options):
        self.sandbox = os.path.join(folder, "sandbox")
        os.makedirs(os.path.join(self.sandbox, "sdcard"), exist_ok=True)
        self.log_path = os.path.join(folder, "headset.log")
        self.options = options
        self.process = None
        self.port = None

    def start(self):
        with open(self.log_path, "ab") as log:
            self.process = subprocess.Popen(
                [sys.executable, os.path.join(HERE, "fake_headset.py"), "--sandbox",
                 self.sandbox, *self.options],
                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=log)
        line = self.process.stdout.readline()
        self.process.stdout.close()
        if not line.strip().isdigit():
            raise AssertionError(f"fake headset did not start: {self.log()}")
        self.port = int(line)

    def stop(self):
        end_process(self.process)

    @property
    def serial(self):
        return f"127.0.0.1:{self.port}"

    def path(self, remote):
        return self.sandbox + remote

    def make_folder(self, remote):
        os.makedirs(self.path(remote), exist_ok=True)

    def log(self):
        with open(self.log_path, encoding="utf-8") as log:
            return log.read()


class Service:
    """dara-test-server on a free port, with the test's adb server and only /usr/bin on PATH."""

    def __init__(self, folder, server_binary, adb_server):
        self.base = os.path.join(folder, "base")
        os.makedirs(os.path.join(self.base, "static"))  # and no bin/: adb comes from PATH
        with open(os.path.join(self.base, "static", "index.html"), "w") as page:
            page.write("<!doctype html><title>test page</title>\n")
        self.tmp = os.path.join(folder, "service-tmp")
        os.makedirs(self.tmp)
        self.log_path = os.path.join(folder, "service.log")
        self.binary = server_binary
        self.env = {"PATH": SEARCH_PATH, "HOME": adb_server.env["HOME"], "TMPDIR": self.tmp,
                    "LANG": "C.UTF-8", "ADB_SERVER_SOCKET": f"tcp:localhost:{adb_server.port}"}
        self.process = None
        self.port = None

    def start(self):
        out_path = os.path.join(os.path.dirname(self.log_path), "service.out")
        with open(out_path, "wb") as out, open(self.log_path, "wb") as log:
            self.process = subprocess.Popen([self.binary, "0", self.base], env=self.env,
                                            stdin=subprocess.DEVNULL, stdout=out, stderr=log)

        def first_line():
            with open(out_path, "rb") as out:
                return out.readline()

        wait_for(lambda: first_line().endswith(b"\n") or self.process.poll() is not None, 10,
                 "dara-test-server to print its port")
        line = first_line()
        if not line.strip().isdigit():
            raise AssertionError(f"dara-test-server printed {line!r} for its port")
        self.port = int(line)

    def stop(self):
        end_process(self.process)

    def request(self, method, path, body=None, headers=None, timeout=60):
        """Gives (status, parsed JSON or raw bytes) for one request with Host 127.0.0.1:PORT."""
        url = f"http://127.0.0.1:{self.port}{path}"
        request = urllib.request.Request(url, data=body, method=method, headers=headers or {})
        try:
            with urllib.request.urlopen(request, timeout=timeout) as answer:
                status, data, kind = answer.status, answer.read(), answer.headers.get_content_type()
        except urllib.error.HTTPError as error:
            status, data, kind = error.code, error.read(), error.headers.get_content_type()
        return status, json.loads(data) if kind == "application/json" else data

    def status_answer(self, serial=None):
        query = "" if serial is None else "?serial=" + urllib.parse.quote(serial)
        return self.request("GET", "/api/quest/status" + query)

    def status(self):
        """The headline of the status: its state and model, without the device list."""
        status, answer = self.status_answer()
        return status, {key: answer[key] for key in ("state", "model") if key in answer}

    def push(self, file_name, content, serial=None):
        fields = [] if serial is None else [("serial", None, serial.encode())]
        body, content_type = multipart_body(fields + [("map", file_name, content)])
        return self.request("POST", "/api/dara", body, {"Content-Type": content_type},
                            timeout=330)

    def leftover_temp_folders(self):
        return [name for name in os.listdir(self.tmp) if name.startswith("clpush-")]


def multipart_body(files):
    """multipart/form-data of (field name, file name, content) parts; names sent as UTF-8. A
    part without a file name is a plain text field."""
    boundary = "e2e-" + uuid.uuid4().hex
    body = io.BytesIO()
    for field, file_name, content in files:
        head = f"--{boundary}\r\nContent-Disposition: form-data; name=\"{field}\""
        if file_name is not None:
            head += f"; filename=\"{file_name}\"\r\nContent-Type: application/zip"
        body.write((head + "\r\n\r\n").encode("utf-8"))
        body.write(content)
        body.write(b"\r\n")
    body.write(f"--{boundary}--\r\n".encode("ascii"))
    return body.getvalue(), f"multipart/form-data; boundary={boundary}"


def zip_bytes(members):
    """A zip archive of {member name: bytes}; non-ASCII names get the UTF-8 flag."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as archive:
        for name, content in members.items():
            archive.writestr(name, content)
    return buffer.getvalue()


def tree(folder):
    """{relative path: bytes} of every file below `folder`."""
    found = {}
    for root, _dirs, files in os.walk(folder):
        for name in files:
            path = os.path.join(root, name)
            with open(path, "rb") as content:
                found[os.path.relpath(path, folder)] = content.read()
    return found


class AdbTestCase(unittest.TestCase):
    """Gives each test its own folder, adb server and headsets, all ended in clean-ups."""

    def setUp(self):
        scratch = tempfile.TemporaryDirectory(prefix="dara-e2e-")
        self.addCleanup(scratch.cleanup)
        self.folder = scratch.name
        self.adb_server = AdbServer(self.make_folder("adb"))
        self.addCleanup(self.adb_server.stop)
        self.adb_server.start()

    def make_folder(self, name):
        """A new folder in the test's scratch folder, its name starting with `name`."""
        return tempfile.mkdtemp(prefix=name + "-", dir=self.folder)

    def start_headset(self, *options, connect=True):
        headset = Headset(self.make_folder("headset"), *options)
        self.addCleanup(headset.stop)
        headset.start()
        if connect:
            self.adb_server.adb("connect", headset.serial)
        return headset

    def start_silent_headset(self):
        """A headset that never answers; `adb connect` waits 10 s for it, so it is left to
        wait in the background while the server already lists the device."""
        headset = self.start_headset("--mode", "silent", connect=False)
        self.spawn_adb("connect", headset.serial)
        wait_for(lambda: headset.serial in self.adb_server.devices(), 10, "device listing")
        return headset

    def spawn_adb(self, *args):
        process = self.adb_server.spawn(*args)
        self.addCleanup(end_process, process)
        return process
