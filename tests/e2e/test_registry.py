"""The registry tree of the real daemon on the shipped simulated rack, read and written over HTTP."""

import http.client
import os
import socket
import stat
import sys
import tempfile
import threading
import time
import unittest

from harness import SOURCE_DIR, Daemon, DaemonTestCase

BOARD_INFO = ["device", "type", "firmware_type", "status", "power_status", "red_light",
              "fpga_revision", "fw_version", "fw_revision", "fw_flash_id", "ipmi_version"]
SENSOR_LEAVES = ["value", "name", "hnc", "hc", "hnr", "lnc", "lc", "lnr", "nom", "type", "units"]
FANS = ["left_front", "left_middle", "left_rear", "right_front", "right_middle", "right_rear"]
FAN_REGISTERS = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]

# Workers that would move the fans or the readings under the test are switched off.
QUIET = ('<temperature_control enabled="false"/><monitor enabled="false"/>'
         '<damage_protection enabled="false"/><timesync enabled="false"/>')


def fan_board(daemon):
    for board in daemon.get("boards")["children"]:
        if daemon.value("boards/%s/board_info/type" % board) == "ICB":
            return board
    raise AssertionError("no ICB board in the tree")


class Tree(DaemonTestCase):
    ELEMENTS = QUIET

    def test_every_board_has_its_info_items_and_sensor_leaves(self):
        daemon = self.start_daemon()
        boards = daemon.get("boards")["children"]
        self.assertGreaterEqual(len(boards), 4)
        top = daemon.get("")["children"]
        self.assertLess(top.index("boards"), top.index("fans"))
        for board in boards:
            node = daemon.get("boards/" + board)
            self.assertEqual(node["children"], ["board_info", "sensors"])
            self.assertEqual(daemon.get("boards/%s/board_info" % board)["children"], BOARD_INFO)
            sensors = daemon.get("boards/%s/sensors" % board)["children"]
            self.assertTrue(sensors, board)
            for sensor in sensors:
                self.assertRegex(sensor, r"^ID_[1-9][0-9]*$")
            first = daemon.get("boards/%s/sensors/%s" % (board, sensors[0]), depth=1)
            self.assertEqual([c["name"] for c in first["children"]], SENSOR_LEAVES)
            value = first["children"][0]
            self.assertEqual((value["type"], value["writable"]), ("double", False))
        self.assertEqual(daemon.get("fans")["children"], FANS)

    def test_fw_version_fails_with_its_text_but_the_listing_stands(self):
        daemon = self.start_daemon()
        board = daemon.get("boards")["children"][0]
        info = daemon.get("boards/%s/board_info" % board, depth=1)
        items = {c["name"]: c for c in info["children"]}
        self.assertIsNotNone(items["device"]["value"])
        if items["fw_version"]["value"] is None:
            self.assertIn("Unsupported type: fw_version", items["fw_version"]["error"])


class Fans(DaemonTestCase):
    ELEMENTS = QUIET

    def test_setting_the_fans_writes_every_reference_register(self):
        daemon = self.start_daemon()
        daemon.set("simulator/thermal", 0)
        icb = fan_board(daemon)
        daemon.set("fans", 2500)
        daemon.set("fans", 6500)
        for register in FAN_REGISTERS:
            self.assertEqual(daemon.value("simulator/boards/%s/fpga/%d" % (icb, register)), 297)
        # With the model frozen the speed register takes the reference at once.
        for fan in FANS:
            self.assertEqual(daemon.value("fans/" + fan), 6516)
        self.assertEqual(daemon.value("fans"), 6516)

    def test_a_text_that_is_no_number_is_refused_naming_it(self):
        daemon = self.start_daemon()
        status, body = daemon.put("fans", "abc")
        self.assertEqual(status, 400)
        self.assertEqual(body["error"], 'Fan speed is not a number of RPM: "abc"')
        status, body = daemon.put("fans", 20)
        self.assertEqual(status, 400)
        self.assertEqual(body["error"], "Too high rpm value: 20")

    def test_read_only_and_missing_nodes(self):
        daemon = self.start_daemon()
        board = daemon.get("boards")["children"][0]
        sensor = daemon.get("boards/%s/sensors" % board)["children"][0]
        status, _ = daemon.put("boards/%s/sensors/%s/value" % (board, sensor), 1.0)
        self.assertEqual(status, 405)
        status, _ = daemon.put("boards/no-such-board", 1)
        self.assertEqual(status, 404)


class WriteAccess(DaemonTestCase):
    def token_file(self):
        """A token file holding s3cret-token, removed with the test."""
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        token_file = os.path.join(tmp.name, "token")
        with open(token_file, "w") as f:
            f.write("s3cret-token\n")
        os.chmod(token_file, stat.S_IRUSR | stat.S_IWUSR)
        return token_file

    def test_untrusted_writer_needs_the_token(self):
        token_file = self.token_file()
        daemon = self.start_daemon(
            elements=QUIET,
            registry='<registry listen="127.0.0.1" trusted="127.0.0.1/32" token-file="%s"/>'
            % token_file)
        status, _ = daemon.put("fans", 6500, source="127.0.0.2")
        self.assertIn(status, (401, 403))
        status, _ = daemon.put("fans", 6500, source="127.0.0.2",
                               headers={"Authorization": "Bearer wrong"})
        self.assertIn(status, (401, 403))
        status, _ = daemon.put("fans", 6500, source="127.0.0.2",
                               headers={"Authorization": "Bearer s3cret-token"})
        self.assertEqual(status, 204)
        status, _ = daemon.put("fans", 6500, source="127.0.0.1")
        self.assertEqual(status, 204)
        self.assertNotIn("s3cret-token", daemon.log())

    def test_a_page_reached_by_an_unknown_name_writes_only_with_the_token(self):
        # A site whose name was made to resolve to 127.0.0.1 is "same origin" to the browser.
        token_file = self.token_file()
        daemon = self.start_daemon(
            elements=QUIET,
            registry='<registry listen="127.0.0.1" trusted="127.0.0.1/32" token-file="%s" '
                     'host-names="Rack7.example"/>' % token_file)

        def page_put(name, token=None):
            where = "%s:%d" % (name, daemon.port)
            headers = {"Host": where, "Origin": "http://" + where}
            if token:
                headers["Authorization"] = "Bearer " + token
            return daemon.put("fans", 6500, headers=headers)[0]

        self.assertEqual(page_put("rebound.example"), 401)
        self.assertEqual(page_put("rebound.example", "s3cret-token"), 204)
        for known in ("127.0.0.1", "localhost", "rack7.example", socket.gethostname()):
            self.assertEqual(page_put(known), 204, known)
        self.assertIn("Write from 127.0.0.1 to \"fans\" of 6500: refused (401)", daemon.log())



class ConnectionLimits(DaemonTestCase):
    def test_limits_from_the_registry_element_answer_503_and_spare_the_trusted(self):
        daemon = self.start_daemon(
            elements=QUIET,
            registry='<registry listen="127.0.0.1" trusted="127.0.0.1/32" '
                     'max-connections-per-peer="2" max-event-streams-per-peer="1"/>')
        held = [socket.create_connection(("127.0.0.1", daemon.port), source_address=("127.0.0.2", 0))
                for _ in range(2)]
        self.addCleanup(lambda: [s.close() for s in held])
        held[0].sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b" 200 ", held[0].recv(4096))
        held[1].sendall(b"GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n")
        self.assertIn(b" 503 ", held[1].recv(4096))
        with socket.create_connection(("127.0.0.1", daemon.port),
                                      source_address=("127.0.0.2", 0)) as third:
            answer = third.recv(4096)
        self.assertTrue(answer.startswith(b"HTTP/1.1 503 "), answer)
        self.assertIn(b"Retry-After:", answer)
        status, _ = daemon.request("GET", "/healthz")
        self.assertEqual(status, 200)

    def test_a_bad_limit_stops_the_start(self):
        daemon = Daemon(registry='<registry listen="127.0.0.1" max-connections="10" '
                                 'trusted-reserve="10"/>')
        self.addCleanup(daemon.close)
        daemon.start(wait=False)
        self.assertEqual(daemon.proc.wait(timeout=15), 1)
        self.assertIn("trusted-reserve", daemon.stderr())



def big_rack(directory, boards, sensors):
    """A rack of BOARDS x SENSORS voltages that move a little at every read (the monitor
    bench's)."""
    sys.path.insert(0, os.path.join(SOURCE_DIR, "bench"))
    from monitor_daemon import rack_xml
    path = os.path.join(directory, "rack.xml")
    with open(path, "w") as f:
        f.write(rack_xml(boards, sensors))
    return path


class EventStreams(DaemonTestCase):
    def test_a_client_that_falls_behind_on_a_big_rack_keeps_its_stream(self):
        # Every sensor of a 100 x 100 rack notified every second (filters off). The client stops
        # reading for a while, long enough for more notifications than the shared log holds
        # (65536: some 6.5 passes).
        tmp = tempfile.TemporaryDirectory()
        self.addCleanup(tmp.cleanup)
        daemon = self.start_daemon(
            rack=big_rack(tmp.name, 100, 100),
            elements='<monitor><frequency>1</frequency><filter><absolute enabled="false"/>'
                     '<relative enabled="false"/></filter></monitor>'
                     '<temperature_control enabled="false"/><damage_protection enabled="false"/>'
                     '<timesync enabled="false"/>')
        stream = socket.create_connection(("127.0.0.1", daemon.port))
        self.addCleanup(stream.close)
        stream.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 64 * 1024)
        stream.sendall(b"GET /api/v1/events?path=boards HTTP/1.1\r\nHost: x\r\n\r\n")
        stream.settimeout(10)
        self.assertIn(b" 200 ", stream.recv(4096))
        time.sleep(10)
        received = b""
        deadline = time.monotonic() + 6
        while time.monotonic() < deadline:
            chunk = stream.recv(1 << 20)
            self.assertTrue(chunk, "the daemon closed the stream")
            received += chunk
        self.assertNotIn(b"event: overflow", received)
        self.assertIn(b"older values replaced by newer ones", received)
        self.assertIn(b'"path":"boards/proc100/sensors/ID_100/value"', received)



class FrozenBoard(DaemonTestCase):
    ELEMENTS = QUIET

    def test_a_board_that_stops_answering_stalls_no_other_board_nor_health(self):
        # On one CPU the daemon has one io thread: a board call made there would stall it all.
        cpus = os.sched_getaffinity(0)
        os.sched_setaffinity(0, {min(cpus)})
        try:
            daemon = self.start_daemon()
        finally:
            os.sched_setaffinity(0, cpus)
        daemon.set("simulator/boards/proc1/delay_ms", 2000)
        answers = []

        def slow_get():
            conn = http.client.HTTPConnection("127.0.0.1", daemon.port, timeout=20)
            conn.request("GET", "/api/v1/nodes/boards/proc1/sensors/ID_1/value")
            answers.append(conn.getresponse().status)
            conn.close()

        slow = [threading.Thread(target=slow_get) for _ in range(2)]
        for thread in slow:
            thread.start()
        time.sleep(0.3)
        for _ in range(10):
            self.assertEqual(daemon.request("GET", "/healthz")[0], 200)
            self.assertIsNotNone(daemon.value("boards/icb/sensors/ID_1/value"))
        # Answered while the frozen board still holds both of its readers.
        self.assertEqual(answers, [])
        for thread in slow:
            thread.join(timeout=20)
        self.assertEqual(answers, [200, 200])


if __name__ == "__main__":
    unittest.main()
