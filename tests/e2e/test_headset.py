"""The simulated headset against the real adb client: the forms the service relies on.

These pin down what the real client prints and how it copies, so the service's end-to-end
tests stand on a headset that the client treats like the real one.
"""

import os
import unittest

from e2e_support import SONGCORE, AdbTestCase, tree, wait_for

NO_SHELL_V2 = ("--features", "cmd,stat_v2,fixed_push_mkdir")
NO_FEATURES = ("--features", "")  # an old headset: plain shell, sync STAT v1
PROBE = '[ -d "{}" ] && echo yes'


def write_files(folder, files):
    for name, content in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(content)


class DeviceListing(AdbTestCase):
    def test_ready_headset_is_listed_with_its_properties(self):
        headset = self.start_headset()
        self.assertEqual(self.adb_server.devices(),
                         f"List of devices attached\n{headset.serial}\tdevice\n\n")
        self.assertIn("model:Quest_3 ", self.adb_server.adb("devices", "-l").stdout)

    def test_unauthorized_headset(self):
        headset = self.start_headset("--mode", "unauthorized", connect=False)
        connect = self.adb_server.adb("connect", headset.serial)
        # The client reports the refusal but still exits 0, and keeps the device listed.
        self.assertEqual((connect.returncode, connect.stdout),
                         (0, f"failed to authenticate to {headset.serial}\n"))
        self.assertIn(f"\n{headset.serial}\tunauthorized\n", self.adb_server.devices())
        shell = self.adb_server.adb("shell", "getprop", "ro.product.model")
        self.assertEqual(shell.returncode, 1)
        self.assertTrue(shell.stderr.startswith("error: device unauthorized.\n"), shell.stderr)

    def test_silent_headset_is_offline(self):
        headset = self.start_silent_headset()
        self.assertIn(f"\n{headset.serial}\toffline\n", self.adb_server.devices())
        shell = self.adb_server.adb("shell", "getprop", "ro.product.model")
        self.assertEqual((shell.returncode, shell.stderr), (1, "error: device offline\n"))

    def test_stopped_headset_stays_listed_as_offline(self):
        headset = self.start_headset()
        headset.stop()
        wait_for(lambda: f"{headset.serial}\toffline" in self.adb_server.devices(), 10,
                 "the device to turn offline")


class Shell(AdbTestCase):
    def test_commands_of_the_service(self):
        # With shell_v2 the exit status comes through; the old shell service always gives 0.
        for features, missing_status in (((), 1), (NO_SHELL_V2, 0), (NO_FEATURES, 0)):
            with self.subTest(features=features):
                self.adb_server.adb("disconnect")
                headset = self.start_headset(*features)
                headset.make_folder(SONGCORE)
                probe = PROBE.format(SONGCORE)
                cases = (
                    (("getprop", "ro.product.model"), "Quest 3\n", 0),
                    ((probe,), "yes\n", 0),
                    ((PROBE.format(SONGCORE + "/missing"),), "", missing_status),
                )
                for args, out, status in cases:
                    result = self.adb_server.adb("shell", *args)
                    self.assertEqual((result.stdout, result.stderr, result.returncode),
                                     (out, "", status), args)
                # The probe reaches the headset as one command line, quotes intact.
                service = "shell,v2,raw:" if not features else "shell:"
                self.assertIn(f"open {service}{probe}\n", headset.log())

    def test_arguments_are_joined_with_blanks_unquoted(self):
        headset = self.start_headset()
        self.adb_server.adb("shell", "getprop", "ro.product model")
        self.assertIn("open shell,v2,raw:getprop ro.product model\n", headset.log())


class Push(AdbTestCase):
    FILES = {"Info.dat": b'{"_version":"2.0.0"}', "song.egg": os.urandom(300_000),
             "covers/cover.jpg": os.urandom(1000), "empty.dat": b""}

    def push(self, local, remote):
        result = self.adb_server.adb("push", local, remote)
        return result.returncode, result.stdout, result.stderr

    def test_folder_into_existing_and_missing_destinations(self):
        for features in ((), NO_SHELL_V2, NO_FEATURES):
            with self.subTest(features=features):
                self.adb_server.adb("disconnect")
                headset = self.start_headset(*features)
                headset.make_folder(SONGCORE)
                local = os.path.join(self.make_folder("local"), "Größe & Co")
                write_files(local, self.FILES)

                # An existing destination folder receives the folder under its base name.
                status, out, err = self.push(local, SONGCORE)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, r"^.*Größe & Co/: 4 files pushed, 0 skipped\. .*\n$")
                landed = headset.path(SONGCORE + "/Größe & Co")
                self.assertEqual(tree(landed), self.FILES)

                # Pushing again merges into that folder: changed files replaced, none nested.
                write_files(local, {"song.egg": b"new"})
                self.assertEqual(self.push(local, SONGCORE)[0], 0)
                self.assertEqual(tree(landed), {**self.FILES, "song.egg": b"new"})

                # A missing destination becomes the copy itself, but only the first time.
                self.assertEqual(self.push(local, SONGCORE + "/Named")[0], 0)
                self.assertEqual(self.push(local, SONGCORE + "/Named")[0], 0)
                named = tree(headset.path(SONGCORE + "/Named"))
                self.assertIn("song.egg", named)
                self.assertIn("Größe & Co/song.egg", named)

    def test_full_headset_fails_on_standard_output(self):
        headset = self.start_headset("--push-fail", "No space left on device")
        headset.make_folder(SONGCORE)
        local = os.path.join(self.make_folder("local"), "Map")
        write_files(local, {"Info.dat": b"{}"})
        status, out, err = self.push(local, SONGCORE)
        self.assertEqual((status, err), (1, ""))
        self.assertIn(f"adb: error: failed to copy '{local}/Info.dat' to "
                      f"'{SONGCORE}/Map/Info.dat': remote No space left on device\n", out)
        # The folder was made before the file failed; the file itself is gone.
        self.assertEqual(os.listdir(headset.path(SONGCORE + "/Map")), [])

    def test_headset_that_goes_away_during_the_copy(self):
        headset = self.start_headset("--slow", "0.5")
        headset.make_folder(SONGCORE)
        local = os.path.join(self.make_folder("local"), "Map")
        write_files(local, {"Info.dat": b"{}", "song.egg": os.urandom(2_000_000)})
        pusher = self.spawn_adb("push", local, SONGCORE)
        wait_for(lambda: "sync SEND" in headset.log(), 10, "the copy to start")
        headset.stop()
        out, err = pusher.communicate(timeout=30)
        self.assertEqual((pusher.returncode, err), (1, ""))
        self.assertRegex(out, r"adb: error: failed to copy .*: couldn't read from device\n")


if __name__ == "__main__":
    unittest.main()
