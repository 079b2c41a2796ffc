"""The service end to end: dara-test-server, the real adb client and server, a simulated
headset. DARA_TEST_SERVER names the server binary (set by CTest)."""

import fcntl
import os
import signal
import threading
import time
import unittest

from e2e_support import (SONGCORE, SONGLOADER, AdbTestCase, Service, pid_alive, tree, wait_for,
                         zip_bytes)

SERVER = os.environ.get("DARA_TEST_SERVER", "")
NO_SHELL_V2 = ("--features", "cmd,stat_v2,fixed_push_mkdir")
NO_FEATURES = ("--features", "")
READY = {"state": "ok", "model": "Quest 3"}

# A map's files, as the headset must end up holding them.
SONG = {"Info.dat": b'{"_version": "2.0.0", "_songName": "x"}',
        "ExpertPlus.dat": os.urandom(2000),
        "song.egg": os.urandom(700_000),  # several sync chunks and transport messages
        "covers/cover.jpg": os.urandom(5000)}


def inside(folder, files):
    return {f"{folder}/{name}": content for name, content in files.items()}


@unittest.skipUnless(os.access(SERVER, os.X_OK), "DARA_TEST_SERVER names no program")
class ServiceTestCase(AdbTestCase):
    def setUp(self):
        super().setUp()
        self.service = Service(self.make_folder("service"), SERVER, self.adb_server)
        self.addCleanup(self.service.stop)
        self.service.start()

    def ready_headset(self, *options, target=SONGCORE):
        headset = self.start_headset(*options)
        headset.make_folder(target)
        return headset

    def assertPushed(self, answer, name):
        self.assertEqual(answer, (200, {"ok": True, "name": name}))
        self.assertEqual(self.service.leftover_temp_folders(), [])

    def assertRefused(self, answer, status, error_code):
        self.assertEqual(answer[0], status, answer)
        self.assertEqual(answer[1]["error_code"], error_code, answer)
        self.assertEqual(self.service.leftover_temp_folders(), [])


class Status(ServiceTestCase):
    def test_no_device(self):
        self.assertEqual(self.service.status(), (200, {"state": "none"}))
        self.assertRefused(self.service.push("map.zip", zip_bytes(SONG)), 400, "none")

    def test_ready_headset_on_every_shell_flavour(self):
        # The old shell service exits 0 whatever the probe found: only "yes" may count.
        for features in ((), NO_SHELL_V2, NO_FEATURES):
            with self.subTest(features=features):
                self.adb_server.adb("disconnect")
                headset = self.start_headset(*features)
                self.assertEqual(self.service.status(),
                                 (200, {"state": "no_mods", "model": "Quest 3"}))
                headset.make_folder(SONGLOADER)
                self.assertEqual(self.service.status(), (200, READY))
                headset.make_folder(SONGCORE)
                self.assertEqual(self.service.status(), (200, READY))

    def test_headset_without_mods_refuses_pushes(self):
        self.start_headset("--model", "  Quest Pro ")
        self.assertEqual(self.service.status(), (200, {"state": "no_mods", "model": "Quest Pro"}))
        self.assertRefused(self.service.push("map.zip", zip_bytes(SONG)), 400, "no_mods")

    def test_unauthorized_headset(self):
        self.start_headset("--mode", "unauthorized")
        self.assertEqual(self.service.status(), (200, {"state": "unauthorized"}))
        self.assertRefused(self.service.push("map.zip", zip_bytes(SONG)), 400, "unauthorized")

    def test_headset_that_never_answers_is_offline(self):
        self.start_silent_headset()
        self.assertEqual(self.service.status(), (200, {"state": "offline"}))
        self.assertRefused(self.service.push("map.zip", zip_bytes(SONG)), 400, "offline")

    def test_headset_that_goes_away(self):
        headset = self.ready_headset()
        self.assertEqual(self.service.status(), (200, READY))
        headset.stop()
        wait_for(lambda: "offline" in self.adb_server.devices(), 10, "the device to drop")
        self.assertEqual(self.service.status(), (200, {"state": "offline"}))
        self.assertRefused(self.service.push("map.zip", zip_bytes(SONG)), 400, "offline")

        # Back on its port, the adb server reconnects by itself; nothing in the service waits.
        back = self.start_headset("--port", str(headset.port), connect=False)
        back.make_folder(SONGCORE)
        wait_for(lambda: "\tdevice" in self.adb_server.devices(), 30, "the device to return")
        self.assertEqual(self.service.status(), (200, READY))
        self.assertPushed(self.service.push("map.zip", zip_bytes(SONG)), "map")
        self.assertEqual(tree(back.path(SONGCORE + "/map")), SONG)


class Push(ServiceTestCase):
    def test_maps_land_byte_identical_under_their_names(self):
        cases = (
            # (upload name, archive members, reported name, files expected under it)
            ("Größe Straße.zip", SONG, "Größe Straße", SONG),
            ("pack.zip", {**inside("Café del Mar (Expert+)", SONG), "readme.txt": b"x"},
             "Café del Mar (Expert+)", SONG),
            ("other.zip", inside("Rock & Roll's Night – Ünïcode ", SONG),
             "Rock & Roll's Night – Ünïcode", SONG),
            ("$weird`.zip", SONG, "weird", SONG),
        )
        headset = self.ready_headset()
        for upload, members, name, files in cases:
            with self.subTest(name=name):
                self.assertPushed(self.service.push(upload, zip_bytes(members)), name)
                self.assertEqual(tree(headset.path(f"{SONGCORE}/{name}")), files)
        self.assertEqual(sorted(os.listdir(headset.path(SONGCORE))),
                         sorted(case[2] for case in cases))

    def test_older_headsets(self):
        for features in (NO_SHELL_V2, NO_FEATURES):
            with self.subTest(features=features):
                self.adb_server.adb("disconnect")
                headset = self.ready_headset(*features, target=SONGLOADER)
                self.assertPushed(self.service.push("Old.zip", zip_bytes(SONG)), "Old")
                self.assertEqual(tree(headset.path(SONGLOADER + "/Old")), SONG)

    def test_same_map_twice_fills_one_folder(self):
        headset = self.ready_headset()
        self.assertPushed(self.service.push("Twice.zip", zip_bytes(SONG)), "Twice")
        second = {**SONG, "song.egg": os.urandom(1000), "Info.dat": b'{"_version": "2.1.0"}'}
        self.assertPushed(self.service.push("Twice.zip", zip_bytes(second)), "Twice")
        self.assertEqual(os.listdir(headset.path(SONGCORE)), ["Twice"])
        self.assertEqual(tree(headset.path(SONGCORE + "/Twice")), second)

    def test_full_headset(self):
        self.ready_headset("--push-fail", "No space left on device")
        status, answer = self.service.push("Full.zip", zip_bytes(SONG))
        self.assertEqual((status, answer["error_code"]), (500, "dara_failed"), answer)
        self.assertIn("No space left on device", answer["error"])
        self.assertEqual(answer["reason"], "storage_full")
        self.assertNotIn("clpush-", answer["error"])
        self.assertEqual(self.service.leftover_temp_folders(), [])

    def test_status_during_a_slow_copy_and_a_headset_unplugged_in_it(self):
        headset = self.ready_headset("--slow", "0.5")
        answers = []
        pusher = threading.Thread(
            target=lambda: answers.append(self.service.push("Slow.zip", zip_bytes(SONG))))
        pusher.start()
        self.addCleanup(pusher.join)
        wait_for(lambda: "sync SEND" in headset.log(), 20, "the copy to start")
        # The copy holds up neither the service nor the headset's other commands.
        self.assertEqual(self.service.status(), (200, READY))
        self.assertTrue(pusher.is_alive(), "the copy ended before the test could unplug")
        headset.stop()
        pusher.join(60)
        status, answer = answers[0]
        self.assertEqual((status, answer["error_code"]), (500, "dara_failed"), answer)
        self.assertIn("couldn't read from device", answer["error"])
        self.assertEqual(answer["reason"], "disconnected")
        self.assertEqual(self.service.leftover_temp_folders(), [])
        # Pushing to the device that went away: the real tool's own words for it.
        status, answer = self.service.push("Slow.zip", zip_bytes(SONG), serial=headset.serial)
        self.assertEqual(status, 400, answer)


def children_of(pid):
    """PIDs of the live processes whose parent is `pid`."""
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{entry}/stat") as stat:
                fields = stat.read().rpartition(")")[2].split()
        except OSError:
            continue
        if fields[1] == str(pid) and fields[0] != "Z":
            found.append(int(entry))
    return found


class Ending(ServiceTestCase):
    def test_asked_to_end_during_a_copy(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=signal_number.name):
                headset = self.ready_headset("--slow", "0.5")
                service = Service(self.make_folder("service"), SERVER, self.adb_server)
                self.addCleanup(service.stop)
                service.start()

                def push_until_cut_off():
                    try:
                        service.push("Slow.zip", zip_bytes(SONG))
                    except OSError:
                        pass  # the connection ends with the service

                pusher = threading.Thread(target=push_until_cut_off)
                pusher.start()
                self.addCleanup(pusher.join)
                wait_for(lambda: "sync SEND" in headset.log(), 20, "the copy to start")
                copies = children_of(service.process.pid)
                self.assertEqual(len(copies), 1, "one adb push child")
                self.assertNotEqual(service.leftover_temp_folders(), [])

                started = time.monotonic()
                service.process.send_signal(signal_number)
                service.process.wait(5)
                self.assertLess(time.monotonic() - started, 2)
                self.assertEqual(service.process.returncode, 0)
                self.assertFalse(pid_alive(copies[0]), "the copy goes on without the service")
                self.assertEqual(service.leftover_temp_folders(), [])
                pusher.join(10)
                headset.stop()

    def test_start_removes_what_a_crash_left_but_not_a_live_push(self):
        service = Service(self.make_folder("service"), SERVER, self.adb_server)
        self.addCleanup(service.stop)
        stale = os.path.join(service.tmp, "clpush-crashed")
        os.makedirs(os.path.join(stale, "m"))
        open(os.path.join(stale, ".lock"), "w").close()
        unlocked_old = os.path.join(service.tmp, "clpush-nolock")
        os.makedirs(unlocked_old)
        os.utime(unlocked_old, (time.time() - 3600, time.time() - 3600))
        unlocked_new = os.path.join(service.tmp, "clpush-justmade")
        os.makedirs(unlocked_new)
        live = os.path.join(service.tmp, "clpush-live")
        os.makedirs(live)
        with open(os.path.join(live, ".lock"), "w") as lock:
            fcntl.flock(lock, fcntl.LOCK_EX)  # another service's push in progress
            other = os.path.join(service.tmp, "other-folder")
            os.makedirs(other)
            service.start()
            self.assertEqual(sorted(os.listdir(service.tmp)),
                             ["clpush-justmade", "clpush-live", "other-folder"])


class SeveralDevices(ServiceTestCase):
    """The real client refuses every command that names no device once two are attached."""

    def test_phone_beside_the_headset(self):
        phone = self.start_headset("--model", "Pixel 7")
        quest = self.ready_headset("--model", "Quest 3")
        status, answer = self.service.status_answer()
        self.assertEqual((status, answer["state"], answer["serial"]), (200, "ok", quest.serial))
        self.assertEqual(sorted((d["serial"], d["model"]) for d in answer["devices"]),
                         sorted([(phone.serial, "Pixel 7"), (quest.serial, "Quest 3")]))
        self.assertPushed(self.service.push("Song.zip", zip_bytes(SONG)), "Song")
        self.assertTrue(os.path.isdir(quest.path(SONGCORE + "/Song")))
        self.assertFalse(os.path.exists(phone.path(SONGCORE)))

    def test_two_headsets_need_a_choice(self):
        first = self.ready_headset("--model", "Quest 2")
        second = self.ready_headset("--model", "Quest 3")
        status, answer = self.service.status_answer()
        self.assertEqual((status, answer["state"]), (200, "several"), answer)
        self.assertEqual({d["serial"] for d in answer["devices"]}, {first.serial, second.serial})
        self.assertRefused(self.service.push("Song.zip", zip_bytes(SONG)), 400, "several")

        status, answer = self.service.status_answer(second.serial)
        self.assertEqual((answer["state"], answer["model"], answer["serial"]),
                         ("ok", "Quest 3", second.serial))
        self.assertPushed(self.service.push("Song.zip", zip_bytes(SONG), serial=second.serial),
                          "Song")
        self.assertTrue(os.path.isdir(second.path(SONGCORE + "/Song")))
        self.assertFalse(os.path.exists(first.path(SONGCORE + "/Song")))


if __name__ == "__main__":
    unittest.main()
