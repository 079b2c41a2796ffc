"""A simulated headset for the real adb client: `adb connect 127.0.0.1:PORT` attaches it.

It plays adbd on a loopback port with the services the app uses: the shell (only the
property query and the folder probe, interpreted here, never run by a host shell) and the
file sync service behind `adb push`. A sandbox folder stands for the headset's storage:
the headset path /sdcard/x is SANDBOX/sdcard/x.

    python3 fake_headset.py --sandbox DIR [--port 0] [--mode device|unauthorized|silent]
        [--model TEXT] [--features LIST] [--push-fail MESSAGE] [--slow SECONDS]

prints the bound port on its first line, logs every opened service to standard error
("open <service>", "sync <request> <path>"), and serves until it is ended.
"""

import argparse
import os
import posixpath
import re
import socket
import struct
import sys
import time

import adb_wire

# What a current headset advertises; the client picks shell and sync variants from these.
# Left out: ls_v2 and sendrecv_v2, whose LIS2 and SND2/RCV2 requests are not served here.
DEFAULT_FEATURES = ("shell_v2,cmd,stat_v2,fixed_push_mkdir,apex,abb,"
                    "fixed_push_symlink_timestamp,abb_exec,remount_shell,track_app")
SYNC_DATA_MAX = 64 * 1024

_PROBE = re.compile(r'\[ -d "([^"]*)" \] && echo yes')
_GETPROP = re.compile(r"getprop ([\w.]+)")

# Shell protocol v2 packets: one id byte, a 4-byte little-endian length, the data.
SHELL_STDOUT = 1
SHELL_STDERR = 2
SHELL_EXIT = 3


class Headset:
    def __init__(self, sandbox, mode="device", model="Quest 3", features=DEFAULT_FEATURES,
                 push_fail=None, slow=0.0, log=sys.stderr):
        self.sandbox = os.path.abspath(sandbox)
        self.mode = mode
        self.features = features
        self.push_fail = push_fail
        self.slow = slow
        self._log = log
        self.props = {"ro.product.model": model, "ro.product.name": "headset",
                      "ro.product.device": "headset"}

    def banner(self):
        props = "".join(f"{key}={value};" for key, value in self.props.items())
        return f"device::{props}features={self.features}"

    def before_ack(self):
        """Called before every received WRTE is acknowledged: the slow-link mode waits."""
        if self.slow:
            time.sleep(self.slow)

    def local_path(self, remote):
        """The sandbox path of a headset path; normalising at "/" keeps it inside."""
        return self.sandbox + posixpath.normpath("/" + remote)

    def handler_for(self, service):
        print(f"open {service}", file=self._log, flush=True)
        if service == "sync:":
            return self._sync
        name, _, command = service.partition(":")
        options = name.split(",")
        if options[0] != "shell" or not command:
            return None  # unknown services and interactive shells are refused
        v2 = "v2" in options and "shell_v2" in self.features.split(",")
        return lambda stream: self._shell(stream, command, v2)

    # ---- shell ----

    def _run_command(self, command):
        """Gives (stdout, stderr, exit status) for the command lines the app sends."""
        probe = _PROBE.fullmatch(command)
        if probe:
            found = os.path.isdir(self.local_path(probe.group(1)))
            return (b"yes\n", b"", 0) if found else (b"", b"", 1)
        getprop = _GETPROP.fullmatch(command)
        if getprop:
            return (self.props.get(getprop.group(1), "") + "\n").encode("utf-8"), b"", 0
        return b"", f"/system/bin/sh: {command}: inaccessible or not found\n".encode(), 127

    def _shell(self, stream, command, v2):
        out, err, status = self._run_command(command)
        if not v2:
            # The old shell service has one byte stream and no exit status.
            stream.write(out + err)
            return
        for packet_id, data in ((SHELL_STDOUT, out), (SHELL_STDERR, err)):
            if data:
                stream.write(struct.pack("<BI", packet_id, len(data)) + data)
        stream.write(struct.pack("<BIB", SHELL_EXIT, 1, status))

    # ---- file sync ----

    def _sync(self, stream):
        while True:
            request, length = struct.unpack("<4sI", stream.read_exact(8))
            if request == b"QUIT":
                return
            path = stream.read_exact(length).decode("utf-8", "surrogateescape")
            print(f"sync {request.decode('ascii', 'replace')} {path}", file=self._log, flush=True)
            if request == b"STAT":
                stream.write(b"STAT" + self._stat_v1(path))
            elif request in (b"STA2", b"LST2"):
                stream.write(request + self._stat_v2(path, request == b"STA2"))
            elif request == b"LIST":
                self._list(stream, path)
            elif request == b"SEND":
                if not self._receive_file(stream, path):
                    return  # adbd ends the sync session after a failed file
            else:
                self._fail(stream, f"unknown sync request {request!r}")
                return

    def _stat_v1(self, path):
        try:
            info = os.lstat(self.local_path(path))
        except OSError:
            return struct.pack("<3I", 0, 0, 0)  # v1 tells a missing path by mode 0
        return struct.pack("<3I", info.st_mode, info.st_size & 0xFFFFFFFF, int(info.st_mtime))

    def _stat_v2(self, path, follow):
        try:
            local = self.local_path(path)
            info = os.stat(local) if follow else os.lstat(local)
        except OSError as error:
            return struct.pack("<I", error.errno) + bytes(64)
        return struct.pack("<IQQIIIIQqqq", 0, info.st_dev, info.st_ino, info.st_mode,
                           info.st_nlink, 0, 0, info.st_size, int(info.st_atime),
                           int(info.st_mtime), int(info.st_ctime))

    def _list(self, stream, path):
        local = self.local_path(path)
        names = sorted(os.listdir(local)) if os.path.isdir(local) else []
        for name in [".", ".."] + names:
            info = os.lstat(os.path.join(local, name))
            encoded = name.encode("utf-8", "surrogateescape")
            stream.write(struct.pack("<4s4I", b"DENT", info.st_mode, info.st_size & 0xFFFFFFFF,
                                     int(info.st_mtime), len(encoded)) + encoded)
        stream.write(struct.pack("<4s4I", b"DONE", 0, 0, 0, 0))

    def _fail(self, stream, message):
        data = message.encode("utf-8")
        stream.write(struct.pack("<4sI", b"FAIL", len(data)) + data)

    def _receive_file(self, stream, spec):
        """SEND "path,mode", then DATA chunks and DONE with the mtime; True when stored."""
        path, _, mode_text = spec.rpartition(",")
        local = self.local_path(path)
        try:
            os.makedirs(os.path.dirname(local), exist_ok=True)
            out = open(local, "wb")
        except OSError as error:
            out = None  # like adbd: report at once, then take the file's data unused
            self._fail(stream, f"couldn't create file: {error.strerror}")
        try:
            while True:
                chunk_id, length = struct.unpack("<4sI", stream.read_exact(8))
                if chunk_id == b"DONE":
                    break  # its length field holds the file's mtime
                if chunk_id != b"DATA" or length > SYNC_DATA_MAX:
                    if out:
                        out = self._abandon(stream, out, local, "invalid data message")
                    return False
                data = stream.read_exact(length)
                if out and self.push_fail:
                    out = self._abandon(stream, out, local, self.push_fail)  # a full disk
                elif out:
                    out.write(data)
        except adb_wire.StreamClosed:
            if out:
                out.close()
                os.unlink(local)  # adbd drops a file whose sender went away
            raise
        if out and self.push_fail:
            out = self._abandon(stream, out, local, self.push_fail)  # an empty file
        if not out:
            return False
        out.close()
        os.chmod(local, int(mode_text) & 0o777 if mode_text.isdigit() else 0o644)
        os.utime(local, (length, length))
        stream.write(struct.pack("<4sI", b"OKAY", 0))
        return True

    def _abandon(self, stream, out, local, message):
        """Drops a half-written file and reports `message`; the caller drains the rest."""
        out.close()
        os.unlink(local)
        self._fail(stream, message)
        return None


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sandbox", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--mode", choices=("device", "unauthorized", "silent"),
                        default="device")
    parser.add_argument("--model", default="Quest 3")
    parser.add_argument("--features", default=DEFAULT_FEATURES)
    parser.add_argument("--push-fail", help="fail every pushed file with this message")
    parser.add_argument("--slow", type=float, default=0.0,
                        help="seconds to wait before taking each received message")
    args = parser.parse_args()
    headset = Headset(args.sandbox, args.mode, args.model, args.features, args.push_fail,
                      args.slow)
    listener = socket.create_server(("127.0.0.1", args.port))
    print(listener.getsockname()[1], flush=True)
    adb_wire.serve_forever(listener, headset)


if __name__ == "__main__":
    main()
