"""The device checks framework: every program's checks together, on the canned
observations each program's device/canned.py gives. A device that behaved passes every
check; each fault a check exists for fails that check and only that one; a program absent
from the image makes its checks not ok (skipped in the demo); the report is KTAP; exports
are read back from a dump disk as the guest writes them; each boot's qemu command line is
built field by field, its sockets in a short private folder wherever the tree is; the
registry holds programs to the naming rule.

    PYTHONPATH=device:. python3 -m unittest devicecheck_test     (from device/)
"""
import ast
import io
import os
import re
import socket
import subprocess
import tempfile
import threading
import time
import unittest
from dataclasses import replace

from devicecheck import framework_checks, judge, ktap, qemu, records, registry, resume, runner
from devicecheck.judging import text
from devicecheck.observe import BLOCK, canned, observe
from devicecheck.records import Boot, Check, Disk, Join, own_root_boot

TOP = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FOLDERS = registry.source_folders(TOP)
REGISTRY = registry.load(FOLDERS)
CANNED = [registry.sibling_module(f, "canned") for f in FOLDERS]
PROGRAMS = sorted({p for c in REGISTRY.checks for p in c.needs})
SCRATCH = tempfile.TemporaryDirectory()
PLACES = qemu.Places(work="/w", top="/src", build="/b", cache="/cache")


def good_exports(boot):
    exports = {}
    if boot.base_modules:
        exports = {
            "devices": text(["fb0", "uinput", "dump-disk"]),
            "fb-info": text(["fb 480x640 virtual 480x1280 bpp 32 yoffset 0 line 1920 "
                             "memory 2457600"]),
        }
    disks, companion_log = {}, ""
    for module in CANNED:
        more, more_disks, log = module.canned(boot.name, SCRATCH.name)
        exports.update(more)
        disks.update(more_disks)
        companion_log = companion_log or log
    return exports, disks, companion_log


GOOD = {b.name: good_exports(b) for b in REGISTRY.boots}


def observed(mode, change=None):
    """Every boot of the mode as a device that behaved leaves it; change(boot, exports)
    may alter what a boot exported."""
    result = {}
    for boot in REGISTRY.boots_for(mode):
        exports, disks, companion_log = GOOD[boot.name]
        exports = dict(exports)
        if change:
            change(boot.name, exports)
        result[boot.name] = canned(boot.name, exports, disks, companion_log)
    return result


def verdicts(mode, seen, programs=PROGRAMS):
    return {c.name: registry.verdict(c, seen, programs) for c in REGISTRY.checks_for(mode)}


def not_ok(table):
    return {name: v for name, v in table.items() if v[0] != "ok"}


def replaced(name, data, boot=None):
    def change(b, exports):
        if name in exports and (boot is None or b == boot):
            exports[name] = data
    return change


class EveryProgram(unittest.TestCase):
    def test_every_program_folder_with_checks_is_found(self):
        self.assertGreaterEqual(len(FOLDERS), 4)
        self.assertTrue(all(f.endswith(os.sep + "device") for f in FOLDERS))

    def test_a_device_that_behaved_passes_every_check(self):
        for mode in ("test", "demo"):
            with self.subTest(mode=mode):
                self.assertEqual(not_ok(verdicts(mode, observed(mode))), {})

    def test_each_fault_fails_its_own_check_only(self):
        faults = [f for module in CANNED for f in module.FAULTS] + [
            ("device.devices", "devices", text(["fb0", "uinput"])),
            ("device.framebuffer", "fb-info", text(["fb 480x640 virtual 480x640 bpp 32"])),
        ]
        self.assertGreaterEqual(len(faults), 20)
        for check, export, data in faults:
            with self.subTest(check=check):
                failed = not_ok(verdicts("test", observed("test", replaced(export, data))))
                self.assertEqual(list(failed), [check])
                self.assertEqual(failed[check][0], "not ok")

    def test_a_check_passes_only_in_every_boot_that_ran_it(self):
        failed = not_ok(verdicts("test", observed("test", replaced(
            "fb-info", text(["fb 480x640 virtual 480x640"]), boot="update"))))
        self.assertEqual(list(failed), ["device.framebuffer"])
        self.assertTrue(failed["device.framebuffer"][1].startswith("update: "))

    def test_an_observation_not_exported_fails_the_check_that_needs_it(self):
        def drop(b, exports):
            exports.pop("fb-info", None)
        failed = not_ok(verdicts("test", observed("test", drop)))
        self.assertEqual(list(failed), ["device.framebuffer"])
        self.assertIn("no fb-info from the", failed["device.framebuffer"][1])

    def test_a_boot_that_did_not_end_fails_its_end_check(self):
        seen = observed("test")
        seen["update"].reached_end = False
        seen["checks"].watchdog_fired = True
        self.assertEqual(set(not_ok(verdicts("test", seen))),
                         {"device.end-checks", "device.end-update"})

    def test_a_boot_without_display_and_input_is_not_judged_on_them(self):
        bare = {b.name for b in REGISTRY.boots if not b.base_modules}
        self.assertTrue(bare)
        for check in REGISTRY.checks:
            if check.name in ("device.devices", "device.framebuffer"):
                self.assertFalse(bare & set(check.boots), check.name)

    def test_every_check_of_an_absent_program_is_not_ok_with_the_reason(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                table = verdicts("test", observed("test"), [p for p in PROGRAMS if p != program])
                absent = {n for n, v in table.items() if v[0] == "absent"}
                needing = {c.name for c in REGISTRY.checks_for("test") if program in c.needs}
                self.assertTrue(needing)
                self.assertEqual(absent, needing)
                self.assertTrue(all(f"{program} not in the image" in table[n][1] for n in absent))

    def test_a_boot_qemu_refused_to_start_says_why_in_its_end_check(self):
        said = ("qemu-system-arm: -chardev socket,id=ctl,path=/a/very/long/path.sock,server=on: "
                "UNIX socket path '/a/very/long/path.sock' is too long\n")
        # As qemu writes it, and after the time (-msg timestamp=on).
        for console in (said, "2027-01-02T05:49:55.757856Z " + said):
            with self.subTest(console=console[:30]):
                seen = observed("test")
                seen["update"].reached_end = False
                seen["update"].console = console
                seen["update"].exports = {}
                failed = not_ok(verdicts("test", seen))
                self.assertEqual(failed["device.end-update"][0], "not ok")
                self.assertIn("qemu did not run the boot: -chardev socket",
                              failed["device.end-update"][1])
                self.assertIn("is too long", failed["device.end-update"][1])
                # Every check of the boot says it, beside what it missed.
                of_update = [c.name for c in REGISTRY.checks_for("test") if "update" in c.boots]
                self.assertGreater(len(of_update), 2)
                for name in of_update:
                    self.assertIn("is too long", failed[name][1], name)


class Report(unittest.TestCase):
    def report(self, mode, programs):
        with tempfile.TemporaryDirectory() as work:
            with open(os.path.join(work, "programs"), "w") as f:
                f.write("\n".join(programs) + "\n")
            out = io.StringIO()
            checks = REGISTRY.checks_for(mode)
            failed, _ = judge.judge(REGISTRY, checks, work, mode, out)
            return failed, out.getvalue().splitlines(), checks

    def test_ktap_version_and_plan_then_only_results_and_diagnostics(self):
        # Nothing observed: every check is not ok, with its reason after "# ".
        failed, lines, checks = self.report("test", PROGRAMS)
        self.assertEqual(lines[:2], ["KTAP version 1", f"1..{len(checks)}"])
        results = [l for l in lines[2:] if not l.startswith("# ")]
        self.assertEqual(len(results), len(checks))
        for number, (line, check) in enumerate(zip(results, checks), start=1):
            self.assertTrue(line.startswith(f"not ok {number} {check.name} # "), line)
        self.assertEqual(failed, len(checks))
        self.assertEqual(lines[2:2 + len(checks)], results)

    def test_an_absent_program_is_not_ok_in_test_mode_and_skipped_in_the_demo(self):
        for mode, want in (("test", r"^not ok \d+ {} # {} not in the image$"),
                           ("demo", r"^ok \d+ {} # SKIP {} not in the image$")):
            with self.subTest(mode=mode):
                check = next(c for c in REGISTRY.checks_for(mode) if c.needs)
                _, lines, _ = self.report(mode, [])
                got = [l for l in lines if f" {check.name} " in l]
                self.assertEqual(len(got), 1)
                self.assertRegex(got[0], want.format(re.escape(check.name), check.needs[0]))

    def test_a_reason_over_several_lines_stays_on_its_result_line(self):
        out = io.StringIO()
        ktap.result(3, "x.y", False, "first\nsecond", out=out)
        self.assertEqual(out.getvalue(), "not ok 3 x.y # first second\n")


class Exports(unittest.TestCase):
    def test_exports_are_read_back_from_the_dump_disk(self):
        with tempfile.TemporaryDirectory() as work:
            boot = Boot("x")
            with open(os.path.join(work, "x-dump.img"), "wb") as dump:
                dump.seek(3 * BLOCK)
                dump.write(b"hello")
            # A getty's login prompt may come first on the line of an announcement.
            console = ["noise", "gikey-debian11 login: EXPORT 3 greeting 5 yoffset=640",
                       "EXPORT 5 empty 0", "EXPORT x bad 1", "gikey-debian11 login: DEVICE-END"]
            with open(os.path.join(work, "console-x.txt"), "w") as f:
                f.write("\n".join(console) + "\n")
            with open(os.path.join(work, "status-x"), "w") as f:
                f.write("124 181\n")
            seen = observe(work, boot)
            self.assertEqual(seen.exports, {"greeting": (b"hello", {"yoffset": "640"}),
                                            "empty": (b"", {})})
            self.assertTrue(seen.reached_end)
            self.assertTrue(seen.watchdog_fired)
            self.assertEqual(seen.seconds, 181)


class Boots(unittest.TestCase):
    def test_a_boot_is_started_field_by_field(self):
        boot = Boot("uart", scenarios=("a/uart", "b/pad"), smp=4, console="hvc0",
                    qemu=("-chardev", "socket,id=ctl,path={work}/{boot}.sock,server=on,wait=off",
                          "-serial", "chardev:ctl", "-D", "{qemu_log}"),
                    append=("gikey.uart=pl011",), disks=(Disk("data", 64, "ext4"),),
                    companion=("/usr/bin/python3", "{top}/sim.py", "{work}/{boot}.sock"),
                    modules=("ext4",), watchdog_s=300)
        args = qemu.command(boot, "test", PLACES)
        joined = " ".join(args)
        self.assertIn("-kernel /cache/kernel/vmlinuz -initrd /w/initrd.cpio", joined)
        self.assertEqual(args[args.index("-smp") + 1], "4")
        self.assertIn("-drive file=/w/uart-data.img,format=raw,if=none,id=data", joined)
        self.assertIn("-drive file=/w/uart-dump.img,format=raw,if=none,id=dump", joined)
        self.assertIn("-chardev socket,id=ctl,path=/w/uart.sock,server=on,wait=off -serial chardev:ctl",
                      joined)
        self.assertIn("-D /w/qemu-uart.log", joined)
        self.assertNotIn("-serial null", joined)
        self.assertIn("-device virtconsole,chardev=con", joined)
        line = args[args.index("-append") + 1].split()
        for word in ("console=hvc0", "gikey.boot=uart", "gikey.mode=test",
                     "gikey.scenarios=a/uart,b/pad", "gikey.uart=pl011",
                     "gikey.modules=evdev,uinput,virtio_blk,drm_kms_helper,virtio-gpu,ext4"):
            self.assertIn(word, line)
        self.assertEqual(qemu.companion(boot, PLACES),
                         ["/usr/bin/python3", "/src/sim.py", "/w/uart.sock"])
        self.assertEqual(boot.processors(), 5)
        self.assertEqual(boot.watchdog(), 300)

    def test_a_boot_on_the_first_uart_has_no_display_and_the_console_there(self):
        args = qemu.command(Boot("plain"), "demo", PLACES)
        self.assertIn("-nographic", args)
        self.assertIn("console=ttyAMA0", args[-1])
        self.assertIn("gikey.mode=demo", args[-1])

    def test_the_boots_a_program_joins_get_its_scenarios_in_join_order(self):
        boots = registry.join_boots(
            [Boot("shared")], [Join("shared", ("late/x",), ("gikey.b=2",), order=90),
                               Join("shared", ("early/y",), ("gikey.a=1",), order=10)])
        self.assertEqual(boots[0].scenarios, ("early/y", "late/x"))
        self.assertEqual(boots[0].append, ("gikey.a=1", "gikey.b=2"))
        with self.assertRaises(registry.DeclarationError):
            registry.join_boots([Boot("shared")], [Join("nobody", ("a/b",))])

    def test_a_boot_runs_once_and_its_sockets_go_in_a_short_folder_removed_after(self):
        class Module:
            BOOTS = (Boot("uart", qemu=("-chardev", "socket,id=ctl,path={sockets}/{boot}.sock",
                                        "-D", "{qemu_log}"),
                          companion=("sim", "{sockets}/{boot}.sock")),)
            CHECKS = ()
        made = registry.build([Module])
        with tempfile.TemporaryDirectory() as scratch:
            # A checkout far down: its run folder's path alone is longer than a socket's may be.
            work = os.path.join(scratch, *(["a-folder-of-a-long-checkout-path"] * 5), "device-run")
            os.makedirs(work)
            self.assertGreater(len(work), 108)
            calls = []

            # qemu's log of an earlier run is gone before this one.
            log = os.path.join(work, "qemu-uart.log")
            with open(log, "w") as f:
                f.write("earlier run\n")

            def run_once(boot, mode, places, show):
                args = qemu.command(boot, mode, places)
                sock = args[args.index("-chardev") + 1].split("path=", 1)[1]
                calls.append((sock, qemu.companion(boot, places)[1], os.path.isdir(places.sockets),
                              os.path.exists(log)))
                with open(os.path.join(places.work, f"console-{boot.name}.log"), "w") as f:
                    f.write("DEVICE-END\r\n")
                with open(args[args.index("-D") + 1], "w") as f:
                    f.write("traced\n")
                return 0, 12

            saved, runner.run_once = runner.run_once, run_once
            try:
                status = runner.run_boot(made, "uart", "test", qemu.Places(work, "/src"),
                                         io.StringIO())
            finally:
                runner.run_once = saved
            self.assertEqual(status, 0)
            self.assertEqual(len(calls), 1)
            sock, companion, existed, old_log = calls[0]
            self.assertTrue(existed)
            self.assertFalse(old_log)
            self.assertEqual(companion, sock)
            self.assertTrue(sock.endswith("/uart.sock"))
            self.assertLess(len(sock.encode()), 108)
            self.assertFalse(os.path.exists(os.path.dirname(sock)))
            seen = observe(work, made.boot("uart"))
            self.assertTrue(seen.reached_end)
            self.assertEqual(seen.seconds, 12)
            self.assertEqual(seen.qemu_log, "traced\n")

    def test_every_socket_of_every_boot_is_in_the_sockets_folder(self):
        places = replace(PLACES, work="/" + "w" * 200, sockets="/tmp/gikey-x")
        for boot in REGISTRY.boots:
            args = qemu.command(boot, "test", places) + qemu.companion(boot, places)
            for arg in args:
                for path in re.findall(r"path=([^,]+)", arg) + [a for a in [arg]
                                                               if a.endswith(".sock")]:
                    with self.subTest(boot=boot.name, path=path):
                        self.assertTrue(path.startswith("/tmp/gikey-x/"), path)
                        self.assertLess(len(path.encode()), 108)


class OwnRoot(unittest.TestCase):
    """A boot of a root file system of its own, and a boot that prepares what it needs."""

    def test_a_boot_of_its_own_root_starts_that_system_with_the_checks_on_a_disk(self):
        boot = own_root_boot("deb", "{top}/.cache/root", ("p/pkg",), memory_mib=1024,
                             disks=(Disk("debs", 8, "ext4", "{work}/{boot}-debs"),),
                             qemu=("-device", "pci-serial"))
        args = qemu.command(boot, "test", PLACES)
        joined = " ".join(args)
        self.assertIn("-kernel /src/.cache/root/vmlinuz -initrd /src/.cache/root/initrd.gz", joined)
        self.assertIn("-drive file=/src/.cache/root/rootfs.ext4,format=raw,if=none,id=root,"
                      "snapshot=on -device virtio-blk-pci,drive=root,serial=root", joined)
        self.assertIn("-device pci-serial", joined)
        self.assertEqual([d.name for d in boot.disks], ["checks", "debs"])
        self.assertEqual(boot.disks[0].contents, "{work}/checks")
        line = args[args.index("-append") + 1]
        run = re.search(r'systemd\.run="([^"]*)"', line)
        self.assertIsNotNone(run, line)
        self.assertIn("mount -o ro LABEL=checks /checks", run.group(1))
        self.assertIn("/checks/on-systemd.sh", run.group(1))
        # It waits for the host, then drops what it read of the disks, before it mounts one.
        order = [run.group(1).find(w) for w in ("udevadm settle", records.READY_TO_RESUME,
                                                "date -s", "--flushbufs", "mount ")]
        self.assertEqual(order, sorted(order), run.group(1))
        self.assertNotIn(-1, order)
        self.assertEqual(boot.resume_root, "{top}/.cache/root")
        self.assertNotRegex(run.group(1), r"[$%]")  # systemd would expand them
        self.assertFalse(boot.base_modules)
        self.assertEqual(boot.test_timeout(), boot.watchdog() + 120)
        self.assertEqual(replace(boot, prepare=("true",)).test_timeout(),
                         boot.watchdog() + 120 + records.PREPARE_S)

    def test_a_saved_state_is_named_by_the_machine_not_by_the_runs_folders(self):
        boot = own_root_boot("deb", "{work}/root", ("p/pkg",), memory_mib=1024)

        def key(work, sockets, root="/cache/root-1", change=lambda b: b):
            places = replace(PLACES, work=work, top="/src-" + work, sockets=sockets)
            return resume.key(qemu.command(change(boot), "test", places), places, root)

        first = key("/w/one", "/tmp/gikey-a")
        self.assertEqual(key("/elsewhere/two", "/run/user/0/gikey-b"), first)
        self.assertNotEqual(key("/w/one", "/tmp/gikey-a", root="/cache/root-2"), first)
        self.assertNotEqual(key("/w/one", "/tmp/gikey-a",
                                change=lambda b: replace(b, memory_mib=512)), first)
        self.assertNotEqual(key("/w/one", "/tmp/gikey-a",
                                change=lambda b: replace(b, append=b.append + ("x=1",))), first)

    def test_a_resumed_run_has_its_own_root_disk_over_the_saved_one(self):
        args = qemu.command(own_root_boot("deb", "/r", ("p/pkg",)), "test", PLACES)
        changed = resume.with_root_overlay(args, "/w/deb-root.qcow2")
        self.assertEqual([a for a in changed if a not in args],
                         ["file=/w/deb-root.qcow2,format=qcow2,if=none,id=root"])
        self.assertEqual(len(changed), len(args))

    def test_an_image_boot_is_saved_in_the_cache_by_what_its_system_holds(self):
        with tempfile.TemporaryDirectory() as top:
            def saved(work, initrd=b"init 1"):
                os.makedirs(os.path.join(top, work), exist_ok=True)
                with open(os.path.join(top, work, "initrd.cpio"), "wb") as f:
                    f.write(initrd)
                places = qemu.Places(os.path.join(top, work), "/src", cache=top)
                args = qemu.command(Boot("image"), "test", places)
                return resume.saved_folder(Boot("image"), places, args), args

            os.makedirs(os.path.join(top, "kernel"))
            with open(os.path.join(top, "kernel", "vmlinuz"), "wb") as f:
                f.write(b"kernel")
            first, args = saved("one")
            self.assertEqual(os.path.dirname(first), os.path.join(top, "resume"))
            self.assertEqual(saved("two")[0], first)
            self.assertNotEqual(saved("one", b"init 2")[0], first)
            # Its files come after the stop point, on a disk of their own that it only reads.
            drives = [a for before, a in zip(args, args[1:]) if before == "-drive"]
            self.assertEqual(drives[-1],
                             f"file={top}/one/tree.img,format=raw,if=none,id=tree,readonly=on")

    def test_an_ext4_disk_holds_its_folder_under_its_label(self):
        with tempfile.TemporaryDirectory() as work:
            os.makedirs(os.path.join(work, "x-files"))
            with open(os.path.join(work, "x-files", "hello"), "w") as f:
                f.write("hi\n")
            boot = Boot("x", disks=(Disk("files", 8, "ext4", "{work}/{boot}-files"),))
            runner.fresh_disks(boot, qemu.Places(work, "/src"))
            image = os.path.join(work, "x-files.img")
            label = subprocess.run(["/sbin/e2label", image], capture_output=True, text=True)
            content = subprocess.run(["/sbin/debugfs", "-R", "cat /hello", image],
                                     capture_output=True, text=True)
            self.assertEqual(label.stdout.strip(), "files")
            self.assertEqual(content.stdout, "hi\n")

    def prepared(self, script, before=None):
        """Runs a boot whose preparation is SCRIPT (sh) and judges its end check: (run_boot's
        status, qemu runs, verdict, output). BEFORE: a console text left by an earlier run."""
        class Module:
            BOOTS = (Boot("own", prepare=("sh", "-c", script)),)
            CHECKS = ()
        made = registry.build([Module])
        runs = []

        def run_once(boot, mode, places, show):
            runs.append(boot.name)
            with open(os.path.join(places.work, "console-own.log"), "w") as f:
                f.write("DEVICE-END\n")
            return 0, 5

        with tempfile.TemporaryDirectory() as work:
            if before is not None:
                with open(os.path.join(work, "console-own.txt"), "w") as f:
                    f.write(before)
            out = io.StringIO()
            saved, runner.run_once = runner.run_once, run_once
            try:
                status = runner.run_boot(made, "own", "test", qemu.Places(work, "/src"), out)
            finally:
                runner.run_once = saved
            end = made.check("device.end-own")
            state = registry.verdict(end, {"own": observe(work, made.boot("own"))}, [])
        return status, len(runs), state, out.getvalue()

    def test_a_boot_that_cannot_be_had_here_is_skipped_with_the_reason(self):
        status, runs, state, out = self.prepared("echo building; echo needs root; exit 77",
                                                 before="DEVICE-END\n")
        self.assertEqual((status, runs), (runner.UNAVAILABLE, 0))
        self.assertEqual(state, ("skip", "the own boot cannot run here: needs root"))
        self.assertIn("device: boot own cannot run here: needs root", out)

    def test_a_failed_preparation_fails_the_boot_and_its_checks(self):
        # The console text of an earlier run is not judged again.
        status, runs, state, out = self.prepared("echo broken >&2; exit 3",
                                                 before="DEVICE-END\n")
        self.assertEqual((status, runs, state[0]), (1, 0, "not ok"))
        self.assertIn("broken", out)

    def test_a_prepared_boot_runs_and_is_judged(self):
        status, runs, state, _ = self.prepared("exit 0")
        self.assertEqual((status, runs, state), (0, 1, ("ok", "")))

    def test_skipped_checks_are_ok_with_skip_and_counted_apart(self):
        class Module:
            BOOTS = (Boot("own", prepare=("true",)), Boot("fine"))
            CHECKS = ()
        made = registry.build([Module])
        with tempfile.TemporaryDirectory() as work:
            for name, text_ in (("unavailable-own", "no root\n"), ("console-fine.txt", "DEVICE-END\n"),
                                ("programs", "")):
                with open(os.path.join(work, name), "w") as f:
                    f.write(text_)
            out = io.StringIO()
            checks = [made.check("device.end-own"), made.check("device.end-fine")]
            self.assertEqual(judge.judge(made, checks, work, "test", out), (0, 1))
        lines = out.getvalue().splitlines()
        self.assertIn("ok 1 device.end-own # SKIP the own boot cannot run here: no root", lines)
        self.assertIn("ok 2 device.end-fine", lines)


class Qmp(unittest.TestCase):
    def test_a_qemu_that_hangs_up_at_once_gives_no_session(self):
        # qemu that refuses its saved state closes QMP before it reads a command: the
        # session's write is left unsent, and ending the session must not raise.
        class Running:
            def poll(self):
                return None

        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "qmp")
            server = socket.socket(socket.AF_UNIX)
            server.bind(path)
            server.listen(1)
            hang_up = threading.Thread(target=lambda: server.accept()[0].close())
            hang_up.start()
            try:
                session = resume.qmp_connect(path, Running(), time.monotonic() + 30)
            finally:
                hang_up.join()
                server.close()
        self.assertIsNone(session)


class Rules(unittest.TestCase):
    def test_every_check_is_named_program_dot_check(self):
        for check in REGISTRY.checks:
            self.assertRegex(check.name, registry.NAME_RULE)
            program = check.name.split(".")[0]
            self.assertTrue(program == "device" or program in check.needs, check.name)

    def test_a_name_of_another_style_or_twice_is_refused(self):
        def module(*checks):
            return type("Module", (), {"CHECKS": checks})
        judge_end = framework_checks.judge_end
        for bad in (module(Check("pad-events", ("checks",), (), judge_end)),
                    module(Check("Pad.Events", ("checks",), (), judge_end)),
                    module(Check("p.a", ("nowhere",), (), judge_end)),
                    module(Check("p.a", ("checks",), (), judge_end),
                           Check("p.a", ("checks",), (), judge_end))):
            with self.assertRaises(registry.DeclarationError):
                registry.build([bad])

    def test_nothing_in_the_framework_names_a_program(self):
        names = PROGRAMS + [os.path.basename(os.path.dirname(f)) for f in FOLDERS]
        here = os.path.dirname(os.path.abspath(__file__))
        for folder, _, files in os.walk(here):
            for name in files:
                if not name.endswith((".py", ".sh", ".cpp", ".txt", "init", "inittab")):
                    continue
                with open(os.path.join(folder, name), errors="replace") as f:
                    body = f.read()
                named = [p for p in names if p in body]
                self.assertEqual(named, [], os.path.join(folder, name))


def imports_of(path, package=""):
    """The module names a Python file imports, anywhere in it (functions included); of
    the modules of its own package (relative, or by the package's name), the plain name."""
    with open(path) as f:
        tree = ast.parse(f.read())
    names = set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names |= {a.name for a in node.names}
        elif isinstance(node, ast.ImportFrom):
            module = node.module or ""
            if node.level:
                names |= {module} if module else {a.name for a in node.names}
                continue
            names.add(module)
            if module in ("devicecheck", package):
                names |= {f"{module}.{a.name}" for a in node.names}
    if package:
        names |= {n[len(package) + 1:] for n in names if n.startswith(package + ".")}
    return names


class Imports(unittest.TestCase):
    def test_no_module_imports_another_in_a_circle(self):
        # Nodes are files: the framework's modules, and each program folder's own.
        here = os.path.dirname(os.path.abspath(__file__))
        package = os.path.join(here, "devicecheck")
        graph = {}
        for folder, prefix in [(package, "devicecheck.")] + [(f, "") for f in FOLDERS]:
            local = {n[:-3] for n in os.listdir(folder) if n.endswith(".py")}
            own = registry.package_name(folder)
            for name in local:
                path = os.path.join(folder, name + ".py")
                found = imports_of(path, own)
                graph[path] = {os.path.join(package, n.split(".", 1)[1] + ".py")
                               for n in found if n.startswith("devicecheck.")} | \
                              {os.path.join(folder, n + ".py") for n in found
                               if n in local and not prefix}
        state = {}

        def visit(node, trail):
            if state.get(node) == "done":
                return
            self.assertNotEqual(state.get(node), "open", " -> ".join(trail + [node]))
            state[node] = "open"
            for other in graph.get(node, ()):
                visit(other, trail + [node])
            state[node] = "done"

        for node in graph:
            visit(node, [])


if __name__ == "__main__":
    unittest.main()
