"""The Windows installer under Wine: built by CPack's NSIS generator, installed silently, the
installed server run with a fake adb.exe in its bin folder and driven from Linux over
loopback, then uninstalled, leaving nothing behind.

  windows_package_test.py --build DIR --cpack CPACK --fake-adb FAKE.exe --version V --wine WINE
The Wine prefix is the one in WINEPREFIX (the build's own, from the test's environment).
"""
import argparse
import io
import json
import os
import pathlib
import shutil
import subprocess
import sys
import time
import urllib.request
import uuid
import zipfile

PORT = 8766
FOLDER = "CubeLathe Dara"
LEVELS = "sdcard/ModData/com.beatgames.beatsaber/Mods/SongCore/CustomLevels"


def drive_c() -> pathlib.Path:
    return pathlib.Path(os.environ["WINEPREFIX"]) / "drive_c"


def wine_env(**extra: str) -> dict:
    # winemenubuilder would copy the Start-menu shortcut into the host's own menus.
    env = dict(os.environ, WINEDEBUG="-all",
               WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d")
    env.update(extra)
    return env


def wait_for(what: str, ready, seconds: float = 60) -> None:
    deadline = time.monotonic() + seconds
    while not ready():
        if time.monotonic() > deadline:
            sys.exit(f"FAIL: {what} within {seconds} s")
        time.sleep(0.2)


def request(path: str, body: bytes = None, headers: dict = None):
    req = urllib.request.Request(f"http://127.0.0.1:{PORT}{path}", data=body,
                                 headers=headers or {})
    with urllib.request.urlopen(req, timeout=30) as answer:
        return answer.status, answer.read()


def answers() -> bool:
    try:
        return request("/")[0] == 200
    except OSError:
        return False


def push(name: str, members: dict) -> dict:
    archive = io.BytesIO()
    with zipfile.ZipFile(archive, "w") as z:
        for member, data in members.items():
            z.writestr(member, data)
    boundary = uuid.uuid4().hex
    body = (f"--{boundary}\r\nContent-Disposition: form-data; name=\"map\"; "
            f"filename=\"{name}\"\r\nContent-Type: application/zip\r\n\r\n").encode()
    body += archive.getvalue() + f"\r\n--{boundary}--\r\n".encode()
    status, answer = request("/api/dara", body,
                             {"Content-Type": f"multipart/form-data; boundary={boundary}"})
    assert status == 200, (status, answer)
    return json.loads(answer)


def main() -> None:
    parser = argparse.ArgumentParser()
    for option in ("--build", "--cpack", "--fake-adb", "--version", "--wine"):
        parser.add_argument(option, required=True)
    args = parser.parse_args()
    out = pathlib.Path(args.build) / "tests" / "package" / "nsis"
    shutil.rmtree(out, ignore_errors=True)
    subprocess.run([args.cpack, "-G", "NSIS", "-B", str(out)], cwd=args.build, check=True,
                   stdout=subprocess.DEVNULL)
    installer = out / f"cubelathe-dara-{args.version}-win64.exe"
    assert installer.is_file(), installer

    home = drive_c() / "Program Files" / FOLDER
    menu = drive_c() / "ProgramData" / "Microsoft" / "Windows" / "Start Menu" / "Programs" / FOLDER
    headset = drive_c() / "dara-package-headset"
    for stale in (home, menu, headset):
        shutil.rmtree(stale, ignore_errors=True)

    subprocess.run([args.wine, str(installer), "/S"], env=wine_env(), check=True)
    installed = sorted(p.name for p in home.iterdir())
    assert installed == ["Uninstall.exe", "appicon", "bin", "cubelathe-dara-server.exe",
                         "cubelathe-dara.exe", "licenses", "static"], installed
    assert not any((home / "bin").iterdir()), "bin is empty"
    assert (home / "static" / "index.html").is_file()
    assert (home / "appicon" / "cubelathe-dara.ico").is_file()
    assert (menu / f"{FOLDER}.lnk").is_file(), list(menu.iterdir())

    shutil.copyfile(args.fake_adb, home / "bin" / "adb.exe")
    (headset / LEVELS).mkdir(parents=True)
    server = subprocess.Popen(
        [args.wine, str(home / "cubelathe-dara-server.exe")],
        env=wine_env(FAKE_ADB_ROOT="C:\\dara-package-headset"), stdin=subprocess.DEVNULL)
    try:
        wait_for("the installed server answers", answers)
        status, page = request("/")
        assert b"<html" in page.lower(), page[:200]
        status, state = request("/api/quest/status")
        assert json.loads(state)["state"] == "ok", state
        assert push("Caf\u00e9.zip", {"Info.dat": "{}", "song.egg": "ogg"}) == \
            {"ok": True, "name": "Caf\u00e9"}
        assert (headset / LEVELS / "Caf\u00e9" / "song.egg").read_bytes() == b"ogg"
    finally:
        server.terminate()
        server.wait(timeout=30)
    (home / "bin" / "adb.exe").unlink()
    shutil.rmtree(headset)

    # The uninstaller copies itself away and runs from there: the folder going is its end.
    subprocess.run([args.wine, str(home / "Uninstall.exe"), "/S"], env=wine_env(), check=True)
    wait_for("the uninstaller removes the installation", lambda: not home.exists())
    assert not menu.exists(), list(menu.iterdir())
    key = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + FOLDER
    query = subprocess.run([args.wine, "reg", "query", key], env=wine_env(),
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    assert query.returncode != 0, "the uninstall entry is gone"
    print("installer: installed, served, pushed, uninstalled")


if __name__ == "__main__":
    main()
