"""The daemon with backend="ipmi" on four simulated BMCs: the registry tree, a fan write, and
the fans left at full speed after SIGTERM, the fans tool after a killed daemon, and a stop with
the fan BMC frozen followed by the unit's stop-post step."""

import os
import re
import shutil
import signal
import subprocess
import tempfile
import time
import unittest

from harness import BIN_DIR, DAEMON, SOURCE_DIR, Daemon, DaemonTestCase, wait_until

FIXTURE = os.path.join(SOURCE_DIR, "tests", "ipmi", "ipmi_sim_fixture.py")
MODULE = os.path.join(os.path.dirname(BIN_DIR), "tests", "ipmi", "oem_regs.so")
FANS_MAX = os.path.join(BIN_DIR, "talvor-fans-max")
FAN_REFERENCES = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]
BOARDS = [("icb", "icb", "0", 44, "icb", ""), ("os", "os", "0", 243, "os", ""),
          ("proc1", "proc", "1", 16, "proc1", ""),
          ("proc2", "proc", "2", 16, "proc2",
           '<satellite ipmb="0x22" subsystem="proc" id="3" type="16" name="proc3"/>')]


@unittest.skipUnless(shutil.which("ipmi_sim") and os.path.exists(MODULE),
                     "ipmi_sim or the fixture's module is missing")
class IpmiBackendTest(DaemonTestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="talvor-ipmi-e2e-")
        self.addCleanup(shutil.rmtree, self.work, True)
        self.run_dir = os.path.join(self.work, "run")
        self.addCleanup(subprocess.run, ["python3", FIXTURE, "stop", self.run_dir])
        out = subprocess.run(["python3", FIXTURE, "start", self.run_dir,
                              os.path.join(SOURCE_DIR, "tests", "ipmi", "rack4.desc"),
                              "--module", MODULE],
                             check=True, capture_output=True, text=True, timeout=60).stdout
        self.ports = {line.split()[0]: int(line.split()[1]) for line in out.splitlines()}
        with open(os.open(os.path.join(self.work, "bmc.pw"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write("secret\n")

    def bmc_element(self, boards=BOARDS, timeouts=None):
        """TIMEOUTS: a session timeout in ms by simulated BMC, instead of 1000."""
        timeouts = timeouts or {}
        boards = "".join(
            '<board host="127.0.0.1:%d" subsystem="%s" id="%s" type="%d" name="%s" user="admin"'
            ' password-file="%s" workarounds="opensesspriv" session-timeout-ms="%d"'
            ' retransmission-timeout-ms="250">%s</board>'
            % (self.ports[sim], sub, ident, kind, name, os.path.join(self.work, "bmc.pw"),
               timeouts.get(sim, 1000), inner)
            for sim, sub, ident, kind, name, inner in boards)
        return '<bmc backend="ipmi" sdr-cache="%s">%s</bmc>' % (
            os.path.join(self.work, "sdr"), boards)

    def console(self, sim, command):
        return subprocess.run(["python3", FIXTURE, "cmd", self.run_dir, sim] + command.split(),
                              check=True, capture_output=True, text=True).stdout.strip()

    def test_tree_fans_and_stop_over_ipmi(self):
        daemon = self.start_daemon(bmc=self.bmc_element(),
                                   elements='<temperature_control enabled="false"/>')
        self.assertEqual(sorted(daemon.get("boards")["children"]),
                         ["icb", "os", "proc1", "proc2", "proc3"])
        self.assertAlmostEqual(daemon.value("boards/proc1/sensors/ID_1/value"), 40.0)
        self.assertAlmostEqual(daemon.value("boards/proc3/sensors/ID_5/value"), 3.30)

        daemon.set("fans/left_front", 6500)
        self.assertEqual(self.console("icb", "oem_reg_get 0x20 0x40"), "297")
        self.assertAlmostEqual(daemon.value("fans/left_front"), 6516.0)

        for address in FAN_REFERENCES:
            self.console("icb", "oem_reg_set 0x20 %d 774" % address)
        self.assertEqual(daemon.stop(), 0)
        self.assertEqual([self.console("icb", "oem_reg_get 0x20 %d" % a) for a in FAN_REFERENCES],
                         ["297"] * 6)

    def test_a_reload_adds_and_removes_bmcs_and_takes_a_new_session_timeout(self):
        without_proc2 = [board for board in BOARDS if board[0] != "proc2"]
        daemon = self.start_daemon(bmc=self.bmc_element(without_proc2),
                                   elements='<temperature_control enabled="false"/>')
        self.assertEqual(sorted(daemon.get("boards")["children"]), ["icb", "os", "proc1"])

        def reload(bmc, generation):
            with open(daemon.config) as f:
                text = re.sub(r"<bmc .*?</bmc>", lambda _: bmc, f.read(), flags=re.S)
            with open(daemon.config, "w") as f:
                f.write(text)
            daemon.proc.send_signal(signal.SIGHUP)
            daemon.wait_log("generation %d" % generation)

        reload(self.bmc_element(BOARDS, {"proc1": 2000}), 2)
        daemon.wait_log("Configuration reload: board proc2 (proc:2) added")
        daemon.wait_log("Configuration reload: board proc3 (proc:3) added")
        daemon.wait_log("Configuration reload: IPMI BMC 127.0.0.1:%d: session-timeout-ms 1000 -> "
                        "2000, retransmission-timeout-ms 250 -> 250 (from its next request)"
                        % self.ports["proc1"])
        wait_until(lambda: {"proc2", "proc3"} <= set(daemon.get("boards")["children"]),
                   timeout=15, what="proc2 and proc3 to join")
        self.assertAlmostEqual(daemon.value("boards/proc3/sensors/ID_5/value"), 3.30)
        self.assertAlmostEqual(daemon.value("boards/proc1/sensors/ID_1/value"), 40.0)

        reload(self.bmc_element([board for board in BOARDS if board[0] != "proc1"]), 3)
        daemon.wait_log("Configuration reload: board proc1 (proc:1) removed")
        wait_until(lambda: "proc1" not in daemon.get("boards")["children"], timeout=5,
                   what="proc1 to leave")
        self.assertNotIn("takes effect at the next restart", daemon.log())
        self.assertEqual(daemon.stop(), 0)

    def test_online_check_names_the_table_refusal_before_the_start(self):
        # The shipped table tops out at 70; the fan board's inlet sensor has its HNC at 40.
        with open(os.path.join(SOURCE_DIR, "etc", "talvor-platformd.xml")) as f:
            shipped = f.read()
        control = shipped[shipped.index("<temperature_control"):
                          shipped.index("</temperature_control>") + len("</temperature_control>")]
        selection = ('<monitor><sensors><include board="proc:9">all</include></sensors>'
                     '</monitor>')
        daemon = Daemon(bmc=self.bmc_element(), elements=selection + "\n" + control)
        self.addCleanup(daemon.close)
        row_line = 1 + control[:control.index('upper="50"')].count("\n") + 1
        subprocess.run(["python3", FIXTURE, "freeze", self.run_dir, "proc2"], check=True)
        self.addCleanup(subprocess.run, ["python3", FIXTURE, "thaw", self.run_dir, "proc2"])

        offline = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                 capture_output=True, text=True, timeout=30)
        self.assertEqual(offline.returncode, 0, offline.stderr)
        self.assertIn("not checked: the fan table and the sensor selections against the BMCs' "
                      "sensors", offline.stdout)

        started = time.monotonic()
        online = subprocess.run([DAEMON, "--check-config", "--online", "-c", daemon.config],
                                capture_output=True, text=True, timeout=60)
        self.assertLess(time.monotonic() - started, 15)  # the frozen BMC costs its timeout
        self.assertEqual(online.returncode, 0, online.stderr)
        self.assertIn("%s:%d: warning: Upper temperature limit is invalid: 50 > 40; the fan table "
                      "is refused: the fans will run at full speed" % (daemon.config, row_line),
                      online.stderr)
        self.assertIn('no board "proc:9" in the rack', online.stderr)
        self.assertIn("did not answer: its sensors were not checked", online.stderr)
        self.assertNotIn("not checked: the fan table", online.stdout)
        strict = subprocess.run([DAEMON, "--check-config", "--online", "--strict", "-c",
                                 daemon.config], capture_output=True, text=True, timeout=60)
        self.assertEqual(strict.returncode, 1)

        # The start finds what the check said.
        daemon.start()
        daemon.wait_log("%s:%d: Upper temperature limit is invalid: 50 > 40"
                        % (daemon.config, row_line))

    def test_bmc_down_at_start_without_sdr_cache_joins_once_it_answers(self):
        # Frozen before the start, with an empty SDR cache: the daemon knows nothing of its board.
        subprocess.run(["python3", FIXTURE, "freeze", self.run_dir, "icb"], check=True)
        self.addCleanup(subprocess.run, ["python3", FIXTURE, "thaw", self.run_dir, "icb"])
        control = ('<temperature_control><frequency>1</frequency><fans>'
                   '<set lower="0" upper="30" rpm="3500"/><set lower="30" upper="40" rpm="4500"/>'
                   '</fans></temperature_control>')
        daemon = self.start_daemon(bmc=self.bmc_element(), elements=control)
        self.assertNotIn("icb", daemon.get("boards")["children"])
        self.assertNotIn("fans", daemon.get("")["children"])

        subprocess.run(["python3", FIXTURE, "thaw", self.run_dir, "icb"], check=True)
        # One reconnect interval (2 s) plus one session timeout (1 s), with the joiner's poll and
        # room for a loaded machine.
        wait_until(lambda: "icb" in daemon.get("boards")["children"] and
                   "fans" in daemon.get("")["children"], timeout=8,
                   what="the icb board and the fans node")
        self.assertEqual(len(daemon.get("fans")["children"]), 6)

        # The board starts with its fans at count 0; the hottest sensor (55) is above the table.
        def driven():
            return {self.console("icb", "oem_reg_get 0x20 %d" % a) for a in FAN_REFERENCES} == {"297"}

        wait_until(driven, timeout=10, what="temperature control to drive the fans")
        self.assertIn("Fans changed from", daemon.log().split("Board icb answered")[1])

    def fans_max(self, daemon, *args):
        start = time.monotonic()
        result = subprocess.run([FANS_MAX, "-c", daemon.config] + list(args), capture_output=True,
                                text=True, timeout=60)
        return result, time.monotonic() - start

    def references(self):
        return [self.console("icb", "oem_reg_get 0x20 %d" % a) for a in FAN_REFERENCES]

    def test_fans_tool_after_a_killed_daemon_and_with_the_fan_bmc_frozen(self):
        daemon = self.start_daemon(bmc=self.bmc_element(),
                                   elements='<temperature_control enabled="false"/>')
        for address in FAN_REFERENCES:
            self.console("icb", "oem_reg_set 0x20 %d 774" % address)
        daemon.proc.kill()
        daemon.proc.wait(timeout=20)
        self.assertEqual(self.references(), ["774"] * 6)

        result, _ = self.fans_max(daemon)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("are set to 6500 RPM", result.stdout)
        self.assertEqual(self.references(), ["297"] * 6)

        for address in FAN_REFERENCES:
            self.console("icb", "oem_reg_set 0x20 %d 774" % address)
        subprocess.run(["python3", FIXTURE, "freeze", self.run_dir, "icb"], check=True)
        try:
            result, seconds = self.fans_max(daemon, "--retry", "2")
        finally:
            subprocess.run(["python3", FIXTURE, "thaw", self.run_dir, "icb"], check=True)
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertRegex(result.stderr, r"not set|cannot be reached")
        self.assertLess(seconds, 2 + 1.0 + 5)  # the retry time, a session timeout, a few seconds
        self.assertEqual(self.references(), ["774"] * 6)

    def test_stop_with_the_fan_bmc_frozen_fails_and_the_units_stop_post_step_sets_the_fans(self):
        daemon = self.start_daemon(bmc=self.bmc_element(),
                                   elements='<temperature_control enabled="false"/>')
        wait_until(lambda: "fans" in daemon.get("")["children"], timeout=8, what="the fans node")
        for address in FAN_REFERENCES:
            self.console("icb", "oem_reg_set 0x20 %d 774" % address)
        subprocess.run(["python3", FIXTURE, "freeze", self.run_dir, "icb"], check=True)
        self.addCleanup(subprocess.run, ["python3", FIXTURE, "thaw", self.run_dir, "icb"])
        self.assertEqual(daemon.stop(timeout=30), 3)
        self.assertIn("Not every fan is at full speed: exit status 3", daemon.log())

        # The unit's line as installed, with what systemd sets after that exit.
        with open(os.path.join(SOURCE_DIR, "etc", "systemd", "talvor-platformd.service")) as f:
            unit = f.read().replace("@SBINDIR@", BIN_DIR).replace(
                "@CONFDIR@", os.path.dirname(daemon.config))
        line = re.search(r"^ExecStopPost=(.*)$", unit, re.M).group(1).replace("$$", "$")
        script = line[len("/bin/sh -c '"):-1]
        env = dict(os.environ, SERVICE_RESULT="exit-code", EXIT_CODE="exited", EXIT_STATUS="3")
        stop_post = subprocess.Popen(["/bin/sh", "-c", script], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, text=True)
        time.sleep(3)  # the BMC answers again within the tool's retry time
        self.assertIsNone(stop_post.poll(), "the tool gave up before the BMC answered")
        subprocess.run(["python3", FIXTURE, "thaw", self.run_dir, "icb"], check=True)
        out, err = stop_post.communicate(timeout=60)
        self.assertEqual(stop_post.returncode, 0, err)
        self.assertIn("are set to 6500 RPM", out)
        self.assertEqual(self.references(), ["297"] * 6)


if __name__ == "__main__":
    unittest.main()
