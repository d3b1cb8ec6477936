"""The registry over CORBA: talvor-reg --corba against the real daemon with <corba> configured."""

import json
import os
import signal
import socket
import subprocess
import tempfile
import time
import unittest

from harness import BIN_DIR, Daemon, free_port, wait_until

REG = os.path.join(BIN_DIR, "talvor-reg")
RACK = """<rack>
<board address="icb:0" type="ICB" name="icb"><fan reference="0x40" count="297"/>
<sensor id="1" name="Board temp" type="TEMPERATURE" units="C" lnc="5" hnc="60" hc="70" hnr="90"
        value="30"/>
</board>
</rack>
"""
SENSOR = "boards/icb/sensors/ID_1"
STEER = "simulator/boards/icb/sensors/ID_1/value"
FAN_REGISTER = "simulator/boards/icb/fpga/64"  # left_front's


def corba_daemon(extra="", token=None):
    """A daemon on the small rack with <corba> on a free port; the monitor reads every second."""
    port = free_port()
    registry = '<registry listen="127.0.0.1"/>'
    if token is not None:
        registry = '<registry listen="127.0.0.1" trusted="192.0.2.0/24" token-file="token"/>'
    daemon = Daemon(bmc='<bmc backend="simulator" rack="rack.xml"/>', registry=registry,
                    elements='<corba endpoint="giop:tcp:127.0.0.1:%d" %s/>'
                             '<monitor><frequency>1</frequency></monitor>' % (port, extra))
    with open(os.path.join(daemon.dir.name, "rack.xml"), "w") as f:
        f.write(RACK)
    if token is not None:
        path = os.path.join(daemon.dir.name, "token")
        with open(path, "w") as f:
            f.write(token + "\n")
        os.chmod(path, 0o600)
    daemon.corba_port = port
    daemon.url = "corbaloc::127.0.0.1:%d/TalvorRegistry" % port
    start = daemon.start

    def start_serving(*args, **kwargs):
        start(*args, **kwargs)  # HTTP answers first: the ORB starts right after the server
        daemon.wait_log("Registry served over CORBA")
        return daemon
    daemon.start = start_serving
    return daemon


def reg(url, *args, timeout=30):
    return subprocess.run([REG, "--corba", url] + list(args), capture_output=True, text=True,
                          timeout=timeout)


def start_watch(url, path, count):
    return subprocess.Popen([REG, "--corba", url, "watch", path, "--count", str(count)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


class CorbaRegistry(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.daemon = corba_daemon()
        cls.daemon.start()
        cls.daemon.set("simulator/thermal", 0)  # readings stay where the test puts them

    @classmethod
    def tearDownClass(cls):
        cls.daemon.close()

    def reg(self, *args):
        return reg(self.daemon.url, *args)

    def http_reg(self, *args):
        return subprocess.run([REG, "--port", str(self.daemon.port)] + list(args),
                              capture_output=True, text=True, timeout=30)

    def test_reads_are_those_of_the_http_api(self):
        for args in (["ls", "boards/icb/sensors"], ["ls", "boards/icb/board_info"],
                     ["--json", "ls", SENSOR], ["--json", "get", "boards/icb/board_info"],
                     ["dump", "boards/icb"], ["--json", "dump", "boards/icb/board_info"]):
            with self.subTest(args=args):
                corba = self.reg(*args)
                self.assertEqual(corba.returncode, 0, corba.stderr)
                self.assertEqual(corba.stdout, self.http_reg(*args).stdout)
        self.assertRegex(self.reg("ls", "boards/icb/sensors").stdout,
                         r"^ID_1/  Board temp = 30 C  normal$")

    def test_get_of_each_type(self):
        for leaf, kind, pattern in ((SENSOR + "/value", "double", r"^30(\.0)?$"),
                                    (SENSOR + "/name", "text", r"^Board temp$"),
                                    ("boards/icb/board_info/fpga_revision", "int", r"^\d+$")):
            with self.subTest(leaf=leaf):
                node = json.loads(self.reg("--json", "get", leaf).stdout)
                self.assertEqual(node["type"], kind)
                self.assertRegex(self.reg("get", leaf).stdout.strip(), pattern)

    def test_set_fans_changes_their_registers(self):
        before = self.daemon.value(FAN_REGISTER)
        result = self.reg("set", "fans/left_front", "3000")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(self.daemon.value(FAN_REGISTER), before)
        self.assertIn('Write from 127.0.0.1 to "fans/left_front" of 3000: accepted',
                      self.daemon.log())

    def test_refusals_are_exceptions_with_the_http_codes(self):
        for args, code in ((["get", "boards/none"], 404),
                           (["set", "boards/none", "1"], 404),
                           (["set", SENSOR + "/value", "1"], 405),
                           (["set", "fans", "fast"], 400),
                           (["watch", "boards/none"], 404)):
            with self.subTest(args=args):
                result = self.reg(*args)
                self.assertEqual(result.returncode, 1)
                self.assertIn("(%d)" % code, result.stderr)
        self.assertIn('to "boards/icb/sensors/ID_1/value" of 1: refused (405)', self.daemon.log())

    def test_watch_a_sensor_across_its_threshold(self):
        watch = start_watch(self.daemon.url, SENSOR, 0)
        events = []
        try:
            time.sleep(1.5)  # subscribed before the reading moves
            for value, leaf in ((65, "hnc"), (30, "value"), (66, "hnc")):
                self.daemon.set(STEER, value)
                while True:  # the monitor notifies every pass while above the threshold
                    event = json.loads(watch.stdout.readline())
                    events.append(event)
                    if (event["path"], event["value"]) == (SENSOR + "/" + leaf, value):
                        break
        finally:
            watch.kill()
            watch.wait()
            watch.stdout.close()
            watch.stderr.close()
        sequences = [e["sequence"] for e in events]
        # In order; heartbeats may come between batches, and the client fails on a gap itself.
        self.assertEqual(sequences, sorted(sequences))
        self.assertEqual(events[0]["path"], SENSOR + "/hnc")


class CorbaOnlyWhenConfigured(unittest.TestCase):
    def test_without_corba_no_orb_is_mapped(self):
        for elements, mapped in (("", False), ('<corba endpoint="giop:tcp:127.0.0.1:%d"/>'
                                             % free_port(), True)):
            with self.subTest(elements=elements), Daemon(elements=elements) as daemon:
                if mapped:
                    daemon.wait_log("Registry served over CORBA")
                with open("/proc/%d/maps" % daemon.proc.pid) as f:
                    maps = f.read()
                self.assertEqual("libomniORB4" in maps, mapped)
                self.assertEqual("talvor-corba.so" in maps, mapped)


class CorbaWriters(unittest.TestCase):
    """127.0.0.1 is not trusted here: writes go through a writer object got with the token."""

    def test_untrusted_writes_need_the_token(self):
        with corba_daemon(token="s3cret-token") as daemon:
            token = os.path.join(daemon.dir.name, "token")
            wrong = os.path.join(daemon.dir.name, "wrong")
            with open(wrong, "w") as f:
                f.write("guess\n")
            refused = reg(daemon.url, "set", "fans/left_front", "3000")
            self.assertEqual(refused.returncode, 1)
            self.assertIn("(401)", refused.stderr)
            self.assertIn("(401)", reg(daemon.url, "--token-file", wrong, "set", "fans/left_front",
                                              "3000")
                          .stderr)
            done = reg(daemon.url, "--token-file", token, "set", "fans/left_front", "3000")
            self.assertEqual(done.returncode, 0, done.stderr)
            self.assertIn('to "fans/left_front" of 3000: accepted', daemon.log())
            self.assertNotIn("s3cret-token", daemon.log())


def listens(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


class CorbaNamingService(unittest.TestCase):
    def test_corbaname_through_omninames(self):
        port = free_port()
        with tempfile.TemporaryDirectory(prefix="talvor-omninames-") as logdir:
            names = subprocess.Popen(["omniNames", "-start", str(port), "-logdir", logdir,
                                      "-always"], stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
            try:
                # The daemon tries to bind again only every 10 s: the naming service must listen
                # before it starts, or a loaded machine makes the wait below miss the bind.
                wait_until(lambda: listens(port), timeout=15, what="omniNames to listen")
                naming = "corbaloc::127.0.0.1:%d/NameService" % port
                with corba_daemon('naming-service="%s" name="rack7/platformd"' % naming) as daemon:
                    daemon.wait_log('bound as "rack7/platformd"')
                    url = "corbaname::127.0.0.1:%d#rack7/platformd" % port
                    result = reg(url, "get", SENSOR + "/name")
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "Board temp\n")
                    self.assertEqual(reg(url, "ls", "boards").stdout, "icb/\n")
                    done = reg(url, "set", "fans/left_front", "3000")
                    self.assertEqual(done.returncode, 0, done.stderr)
                    self.assertIn("No such node", reg(url, "get", "boards/none").stderr)
                # A daemon that stops takes its name away.
                self.assertEqual(reg("corbaname::127.0.0.1:%d#rack7/platformd" % port,
                                     "get", "fans").returncode, 1)
            finally:
                names.terminate()
                names.wait(timeout=10)


class CorbaSubscribers(unittest.TestCase):
    def test_stopped_and_killed_subscribers_are_dropped_the_others_go_on(self):
        with corba_daemon('heartbeat-seconds="1"') as daemon:
            daemon.set("simulator/thermal", 0)
            frozen = start_watch(daemon.url, SENSOR, 0)
            going = start_watch(daemon.url, SENSOR, 0)
            killed = start_watch(daemon.url, "boards", 0)
            try:
                time.sleep(1.5)
                os.kill(frozen.pid, signal.SIGSTOP)
                stopped_at = time.monotonic()
                daemon.wait_log("dropped: no answer to a push within 2000 ms", timeout=10)
                # Heartbeats every second, a push timeout of 2 s.
                self.assertLess(time.monotonic() - stopped_at, 5)
                daemon.set(STEER, 65)
                result = reg(daemon.url, "get", SENSOR + "/value")
                self.assertRegex(result.stdout, r"^65(\.0)?\n$")
                line = json.loads(going.stdout.readline())
                self.assertEqual((line["path"], line["value"]), (SENSOR + "/hnc", 65))
                killed.kill()
                killed.wait()
                wait_until(lambda: daemon.log().count("dropped:") == 2, timeout=5,
                           what="the killed subscriber dropped")
                self.assertIsNone(going.poll())
            finally:
                for proc in (frozen, going, killed):
                    if proc.poll() is None:
                        os.kill(proc.pid, signal.SIGKILL)
                    proc.wait()
                    proc.stdout.close()
                    proc.stderr.close()


class CorbaStalledConnections(unittest.TestCase):
    def test_connections_stalled_mid_request_are_closed_by_the_scan(self):
        with corba_daemon('scan-seconds="1"') as daemon:
            stalled = []
            try:
                for _ in range(50):
                    s = socket.create_connection(("127.0.0.1", daemon.corba_port))
                    s.sendall(b"GIOP\x01\x02\x01\x00\x00\x00\x01\x00")  # a header, no body
                    stalled.append(s)
                result = reg(daemon.url, "get", SENSOR + "/name")
                self.assertEqual(result.stdout, "Board temp\n")
                deadline = time.monotonic() + 6
                for s in stalled:
                    s.settimeout(max(deadline - time.monotonic(), 0.1))
                    while s.recv(1024):  # a CloseConnection message, then the end
                        pass
            finally:
                for s in stalled:
                    s.close()


if __name__ == "__main__":
    unittest.main()
