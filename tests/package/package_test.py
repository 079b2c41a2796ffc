"""The Debian package: what it holds and that the installed programs find their files.

`build` packs the build folder with CPack into an output folder (the fixture of the others).
Every other case unpacks that .deb into a throwaway root of its own with dpkg-deb -x and
removes it afterwards, so nothing is installed on the machine itself. The installed page gets
a marker line appended, which tells it apart from the source tree's copy that the programs
would fall back to if they did not find the installed one.
"""

import argparse
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.request

PACKAGE = "cubelathe-dara"
ICON_SIZES = (16, 24, 32, 48, 64, 128, 256, 512)
DATA = f"usr/share/{PACKAGE}"
HICOLOR = "usr/share/icons/hicolor"
MARKER = b"\n<!-- installed copy -->\n"
NO_DEVICES = "List of devices attached\n"
ARGS = None  # command line, parsed in main


def tool(name, debian_package):
    path = shutil.which(name)
    if path is None:
        raise AssertionError(f"{name} is missing: install the Debian package {debian_package}")
    return path


def the_deb():
    debs = [f for f in os.listdir(ARGS.out) if f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError(f"expected one .deb in {ARGS.out}, found {debs}")
    return os.path.join(ARGS.out, debs[0])


def run(*argv, **kwargs):
    return subprocess.run(argv, check=True, capture_output=True, text=True, **kwargs).stdout


def source_page_files():
    """Paths below static/ of every file of the page in the source tree."""
    static = os.path.join(ARGS.source, "pusher", "static")
    return sorted(os.path.relpath(os.path.join(folder, name), static)
                  for folder, _, names in os.walk(static) for name in names)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def png_size(path):
    header = read(path)[:24]
    if header[:8] != b"\x89PNG\r\n\x1a\n" or header[12:16] != b"IHDR":
        raise AssertionError(f"{path} is not a PNG")
    return struct.unpack(">II", header[16:24])


def desktop_entry(path):
    entry = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            key, sep, value = line.rstrip("\n").partition("=")
            if sep:
                entry[key] = value
    return entry


def http_get(url, timeout=2):
    # No proxy: a proxy set in the environment must not see loopback requests.
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    with opener.open(url, timeout=timeout) as answer:
        return answer.status, answer.read()


def listening_sockets(port):
    """The sockets listening on 127.0.0.1:`port`, as /proc names their links."""
    with open("/proc/net/tcp") as table:
        rows = [line.split() for line in list(table)[1:]]
    return {f"socket:[{row[9]}]" for row in rows
            if row[1] == f"0100007F:{port:04X}" and row[3] == "0A"}


def owns_one_of(pid, sockets):
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            if os.readlink(os.path.join(fds, fd)) in sockets:
                return True
        except OSError:
            pass  # closed meanwhile
    return False


def wait_until_sole_listener(process, port, timeout=20):
    # Another program on the port would answer in our place, even beside ours when both set
    # SO_REUSEPORT: only our own child may listen there.
    deadline = time.monotonic() + timeout
    while True:
        if process.poll() is not None:
            raise AssertionError(f"the program ended with status {process.returncode}")
        sockets = listening_sockets(port)
        if owns_one_of(process.pid, sockets):
            if len(sockets) > 1:
                raise AssertionError(f"another program listens on port {port} too")
            return
        if time.monotonic() > deadline:
            raise AssertionError(f"the program did not listen on port {port} within {timeout} s")
        time.sleep(0.05)


def end_process(process):
    """Ends a child of ours by PID and reaps it."""
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(5)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()


class Build(unittest.TestCase):
    def test_build(self):
        tool("dpkg-shlibdeps", "dpkg-dev")
        shutil.rmtree(ARGS.out, ignore_errors=True)
        os.makedirs(ARGS.out)
        config = os.path.join(ARGS.build, "CPackConfig.cmake")
        result = subprocess.run([ARGS.cpack, "--config", config, "-G", "DEB", "-B", ARGS.out],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        arch = run("dpkg", "--print-architecture").strip()
        self.assertEqual(os.path.basename(the_deb()), f"{PACKAGE}_{ARGS.version}_{arch}.deb")


class InstalledRoot(unittest.TestCase):
    """Each case gets the package unpacked into a root folder of its own."""

    def setUp(self):
        self.scratch = tempfile.mkdtemp(prefix="dara-package-")
        self.addCleanup(shutil.rmtree, self.scratch, ignore_errors=True)
        self.root = os.path.join(self.scratch, "root")
        run("dpkg-deb", "-x", the_deb(), self.root)

    def installed(self, relative):
        return os.path.join(self.root, relative)


class Contents(InstalledRoot):
    def test_control_fields(self):
        fields = {}
        for line in run("dpkg-deb", "-f", the_deb()).splitlines():
            key, sep, value = line.partition(": ")
            if sep and not line.startswith(" "):
                fields[key] = value
        self.assertEqual(fields["Package"], PACKAGE)
        self.assertEqual(fields["Version"], ARGS.version)
        self.assertEqual(fields["Recommends"], "adb")
        self.assertEqual(fields["Section"], "utils")
        self.assertRegex(fields["Maintainer"], r"^\S.* <\S+@\S+>$")
        self.assertTrue(fields["Description"].strip())
        # Found by dpkg-shlibdeps from the programs' own links: a sign it ran.
        depends = [d.split()[0] for d in fields["Depends"].split(", ")]
        for library in ("libc6", "libstdc++6", "libwebkit2gtk-4.1-0", "libgtk-3-0", "libzip4"):
            self.assertIn(library, depends)
        # The HTTP layer is header-only: no HTTP or TLS library is loaded at start-up.
        self.assertFalse(any(d.startswith(("libcpp-httplib", "libssl")) for d in depends), depends)

    def test_holds_the_programs_page_icons_and_entry_only(self):
        listing = run("dpkg-deb", "-c", the_deb()).splitlines()
        files = {}
        for line in listing:
            mode, owner, *_, path = line.split()
            if not mode.startswith("d"):
                files[os.path.normpath(path)] = (mode, owner)
        programs = {f"usr/bin/{PACKAGE}", f"usr/bin/{PACKAGE}-server"}
        expected = programs | {
            f"usr/share/applications/{PACKAGE}.desktop",
            f"{DATA}/appicon/icon_512.png",
            f"usr/lib/udev/rules.d/70-{PACKAGE}-quest.rules",
        } | {f"{HICOLOR}/{n}x{n}/apps/{PACKAGE}.png" for n in ICON_SIZES
        } | {f"{DATA}/static/{f}" for f in source_page_files()}
        self.assertEqual(sorted(files), sorted(expected))
        for path, (mode, owner) in files.items():
            self.assertEqual(owner, "root/root", path)
            self.assertEqual(mode, "-rwxr-xr-x" if path in programs else "-rw-r--r--", path)

    def test_udev_rule_opens_the_headset_to_the_user(self):
        rule = self.installed(f"usr/lib/udev/rules.d/70-{PACKAGE}-quest.rules")
        with open(rule, encoding="utf-8") as text:
            lines = [line.strip() for line in text if line.strip() and not line.startswith("#")]
        self.assertEqual(lines, ['SUBSYSTEM=="usb", ATTR{idVendor}=="2833", TAG+="uaccess"'])
        # Installing reloads the rules, so a headset plugged in again is open at once.
        self.assertIn("udevadm control --reload-rules", run("dpkg-deb", "-I", the_deb(), "postinst"))

    def test_page_and_icons_come_from_the_source_image(self):
        static = os.path.join(ARGS.source, "pusher", "static")
        for name in source_page_files():
            self.assertEqual(read(self.installed(f"{DATA}/static/{name}")),
                             read(os.path.join(static, name)), name)
        icon = read(os.path.join(ARGS.source, "appicon", "icon_512.png"))
        self.assertEqual(read(self.installed(f"{DATA}/appicon/icon_512.png")), icon)
        self.assertEqual(read(self.installed(f"{HICOLOR}/512x512/apps/{PACKAGE}.png")), icon)
        for n in ICON_SIZES:
            path = self.installed(f"{HICOLOR}/{n}x{n}/apps/{PACKAGE}.png")
            self.assertEqual(png_size(path), (n, n), path)

    def test_desktop_entry(self):
        path = self.installed(f"usr/share/applications/{PACKAGE}.desktop")
        result = subprocess.run([tool("desktop-file-validate", "desktop-file-utils"), path],
                                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(result.stdout + result.stderr, "", "the validator has remarks")
        entry = desktop_entry(path)
        self.assertEqual(entry["Name"], "CubeLathe Dara")
        self.assertEqual(entry["Type"], "Application")
        self.assertEqual(entry["Terminal"], "false")
        self.assertTrue(entry["Comment"])
        self.assertTrue(entry["Categories"])
        self.assertEqual(entry["Exec"], PACKAGE)
        self.assertTrue(os.access(self.installed(f"usr/bin/{entry['Exec']}"), os.X_OK))
        self.assertEqual(entry["Icon"], PACKAGE)
        # GTK names the window's class after the program, so the menu can tie the two.
        self.assertEqual(entry["StartupWMClass"], entry["Exec"])


class Installed(InstalledRoot):
    """The installed programs, run from the throwaway root with a fake adb on PATH."""

    def setUp(self):
        super().setUp()
        self.page = read(self.installed(f"{DATA}/static/index.html")) + MARKER
        with open(self.installed(f"{DATA}/static/index.html"), "ab") as f:
            f.write(MARKER)
        fakes = os.path.join(self.scratch, "fakes")
        os.makedirs(fakes)
        os.symlink(ARGS.fake_adb, os.path.join(fakes, "adb"))
        self.opened = os.path.join(self.scratch, "opened")
        with open(os.path.join(fakes, "xdg-open"), "w") as f:
            f.write('#!/bin/sh\nprintf "%s\\n" "$1" >>"$DARA_TEST_OPENED"\n')
        os.chmod(os.path.join(fakes, "xdg-open"), 0o755)
        home = os.path.join(self.scratch, "home")
        runtime = os.path.join(self.scratch, "runtime")
        os.makedirs(home)
        os.makedirs(runtime, mode=0o700)
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        self.env.update(PATH=fakes + os.pathsep + os.environ["PATH"], HOME=home,
                        XDG_RUNTIME_DIR=runtime, TMPDIR=self.scratch,
                        FAKE_ADB_DEVICES=NO_DEVICES, DARA_TEST_OPENED=self.opened)

    def start(self, program):
        # Started from an unrelated folder: nothing may be found relative to the working one.
        log_path = os.path.join(self.scratch, f"{program}.log")
        with open(log_path, "wb") as log:
            process = subprocess.Popen([self.installed(f"usr/bin/{program}")], env=self.env,
                                       cwd=self.scratch, stdout=log, stderr=subprocess.STDOUT)
        self.addCleanup(lambda: sys.stderr.write(f"--- {program}:\n{read(log_path).decode()}"))
        self.addCleanup(end_process, process)
        return process

    def assert_serves_installed_files(self, url, process):
        wait_until_sole_listener(process, int(url.rpartition(":")[2]))
        self.assertEqual(http_get(url + "/"), (200, self.page))
        status, body = http_get(url + "/api/quest/status")
        self.assertEqual((status, json.loads(body)), (200, {"state": "none", "devices": []}))
        for name in source_page_files():
            if name != "index.html":
                self.assertEqual(http_get(f"{url}/static/{name}"),
                                 (200, read(self.installed(f"{DATA}/static/{name}"))), name)

    def test_server_serves_the_installed_page(self):
        server = self.start(f"{PACKAGE}-server")
        self.assert_serves_installed_files("http://127.0.0.1:8766", server)

    def test_launcher_without_display_opens_the_page_in_the_browser(self):
        # The launcher takes its icon from appicon/ beside the static/ that it serves.
        self.assertTrue(os.path.isfile(self.installed(f"{DATA}/appicon/icon_512.png")))
        launcher = self.start(PACKAGE)
        deadline = time.monotonic() + 40  # the readiness poll alone may take 15 s
        while not os.path.exists(self.opened):
            self.assertIsNone(launcher.poll(), "the launcher ended")
            self.assertLess(time.monotonic(), deadline, "the browser was never opened")
            time.sleep(0.1)
        time.sleep(0.2)  # let the fake finish its one line
        with open(self.opened) as f:
            urls = f.read().splitlines()
        self.assertEqual(len(urls), 1, urls)
        self.assertRegex(urls[0], r"^http://127\.0\.0\.1:\d+$")
        self.assert_serves_installed_files(urls[0], launcher)
        self.assertIsNone(launcher.poll(), "the launcher must keep serving")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("case", choices=["build", "contents", "server", "launcher"])
    parser.add_argument("--build", required=True, help="the build folder with CPackConfig.cmake")
    parser.add_argument("--out", required=True, help="where the .deb is made")
    parser.add_argument("--source", required=True)
    parser.add_argument("--version", required=True)
    parser.add_argument("--cpack", default="cpack")
    parser.add_argument("--fake-adb", required=True)
    ARGS = parser.parse_args()
    tests = {
        "build": "Build",
        "contents": "Contents",
        "server": "Installed.test_server_serves_the_installed_page",
        "launcher": "Installed.test_launcher_without_display_opens_the_page_in_the_browser",
    }
    program = unittest.main(module=__name__, argv=[sys.argv[0], "-v", tests[ARGS.case]],
                            exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
