"""The Redfish view read by Debian's redfishtool over HTTPS with a session: the chassis, one
chassis, its sensors with their thresholds, the fans, a PATCH of the fan speed control that sets
the six reference registers; and an SSE client that hears a sensor cross its HNC."""

import http.client
import json
import ssl
import subprocess
import tempfile
import time
import unittest

import harness
from tls_files import TlsFiles

TOKEN = "s3cret-token"
FAN_REGISTERS = (64, 72, 80, 88, 96, 104)  # 0x40 ... 0x68


class RedfishOverHttps(harness.DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="talvor-redfish-")
        cls.files = TlsFiles(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        self.daemon = self.start_daemon(
            registry=self.files.registry(),
            elements="<redfish/><monitor><frequency>1</frequency></monitor>")

    def redfishtool(self, *args):
        done = subprocess.run(["redfishtool", "-r", "127.0.0.1:%d" % self.daemon.port, "-u",
                               "ops", "-p", TOKEN, "-A", "Session", "-S", "Always", *args],
                              capture_output=True, text=True, timeout=60)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        return done.stdout

    def https(self):
        context = ssl.create_default_context(cafile=self.files.ca[0])
        conn = http.client.HTTPSConnection("localhost", self.daemon.port, context=context,
                                           timeout=30)
        self.addCleanup(conn.close)
        return conn

    def test_redfishtool_reads_the_rack_and_sets_the_fans(self):
        listed = json.loads(self.redfishtool("Chassis", "list"))
        ids = [member["Id"] for member in listed["Members"]]
        self.assertIn("proc1", ids)
        self.assertIn("icb", ids)

        chassis = json.loads(self.redfishtool("Chassis", "-I", "proc1"))
        self.assertEqual(chassis["Id"], "proc1")
        self.assertEqual(chassis["Status"]["State"], "Enabled")
        self.assertEqual(chassis["PowerState"], "On")
        self.assertIn("Links", chassis)
        # A UUID of its own, the same at every read.
        self.assertEqual(json.loads(self.redfishtool("Chassis", "-I", "proc1"))["UUID"],
                         chassis["UUID"])
        self.assertNotEqual(json.loads(self.redfishtool("Chassis", "-I", "proc2"))["UUID"],
                            chassis["UUID"])

        # Sensors with their upper critical threshold, from the simulated rack's file.
        sensors = self.redfishtool("Chassis", "-I", "proc1", "Sensors").splitlines()
        row = next(line.split() for line in sensors if line.startswith("ID_1 "))
        self.assertEqual(float(row[2]), 80.0)
        sensor = json.loads(self.redfishtool("raw", "GET",
                                             "/redfish/v1/Chassis/proc1/Sensors/ID_1"))
        self.assertEqual({name: limit["Reading"] for name, limit in sensor["Thresholds"].items()},
                         {"LowerFatal": -5.0, "LowerCritical": 0.0, "LowerCaution": 5.0,
                          "UpperCaution": 70.0, "UpperCritical": 80.0, "UpperFatal": 90.0})

        thermal = json.loads(self.redfishtool("Chassis", "-I", "icb", "Thermal"))
        self.assertEqual([fan["MemberId"] for fan in thermal["Fans"]],
                         ["left_front", "left_middle", "left_rear", "right_front",
                          "right_middle", "right_rear"])

        # 60 % of 6500 RPM is 3900 RPM: 1935483 / 3900 in each reference register.
        self.redfishtool("raw", "PATCH", "/redfish/v1/Chassis/icb/Controls/FanSpeed", "-d",
                         '{"SetPoint": 60}')
        for register in FAN_REGISTERS:
            self.assertEqual(self.daemon.value("simulator/boards/icb/fpga/%d" % register), 496)
        control = json.loads(self.redfishtool("raw", "GET",
                                              "/redfish/v1/Chassis/icb/Controls/FanSpeed"))
        self.assertEqual(control["ControlMode"], "Override")
        self.assertAlmostEqual(control["SetPoint"], 60.0, delta=0.1)
        self.assertIn("Fans held at the speed set by 127.0.0.1", self.daemon.log())

    def test_fan_control_refuses_what_the_fans_node_refuses(self):
        conn = self.https()
        url = "/redfish/v1/Chassis/icb/Controls/FanSpeed"
        auth = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        for body, status, message in (('{"SetPoint": 20}', 400, "PropertyValueOutOfRange"),
                                      ('{"SetPoint": "fast"}', 400, "PropertyValueTypeError"),
                                      ('{"Speed": 50}', 400, "PropertyUnknown"),
                                      ('{"SetPoint": 50, "ControlMode": "Automatic"}', 400,
                                       "PropertyValueConflict")):
            conn.request("PATCH", url, body=body, headers=auth)
            response = conn.getresponse()
            error = json.loads(response.read())["error"]
            self.assertEqual(response.status, status, body)
            self.assertTrue(error["code"].endswith(message), error)
        self.assertEqual(self.daemon.value("simulator/boards/icb/fpga/64"), 297)
        # A refused set point holds nothing: the temperature control still drives the fans.
        conn.request("GET", url, headers=auth)
        response = conn.getresponse()
        self.assertEqual(json.loads(response.read())["ControlMode"], "Automatic")
        conn.request("PATCH", url, body='{"SetPoint": 50}')
        response = conn.getresponse()
        response.read()
        self.assertEqual(response.status, 401)

    def test_sse_client_hears_a_sensor_above_its_hnc(self):
        conn = self.https()
        conn.request("POST", "/redfish/v1/SessionService/Sessions",
                     body=json.dumps({"UserName": "ops", "Password": TOKEN}),
                     headers={"Content-Type": "application/json"})
        login = conn.getresponse()
        login.read()
        self.assertEqual(login.status, 201)
        token = login.getheader("X-Auth-Token")

        stream = self.https()
        stream.request("GET", "/redfish/v1/EventService/SSE?$filter=" + (
            "OriginResource%20eq%20'/redfish/v1/Chassis/proc1'%20and%20"
            "SubordinateResources%20eq%20true"), headers={"X-Auth-Token": token})
        events = stream.getresponse()
        self.assertEqual(events.status, 200)
        events.fp.readline()  # ": subscribed"

        bearer = {"Authorization": "Bearer " + TOKEN, "Content-Type": "application/json"}
        for path, value in (("simulator/thermal", 0),
                            ("simulator/boards/proc2/sensors/ID_1/value", 75),
                            ("simulator/boards/proc1/sensors/ID_1/value", 75)):
            conn.request("PUT", "/api/v1/nodes/" + path, body=json.dumps({"value": value}),
                         headers=bearer)
            response = conn.getresponse()
            response.read()
            self.assertEqual(response.status, 204, path)

        deadline = time.monotonic() + 15
        received = None
        while received is None and time.monotonic() < deadline:
            line = events.fp.readline().decode()
            if line.startswith("data:"):
                received = json.loads(line[5:])["Events"][0]
        self.assertIsNotNone(received)
        self.assertEqual(received["MessageId"], "SensorEvent.1.1.ReadingAboveUpperCautionThreshold")
        self.assertEqual(received["OriginOfCondition"]["@odata.id"],
                         "/redfish/v1/Chassis/proc1/Sensors/ID_1")
        self.assertEqual(received["MessageArgs"][1:], ["75", "Cel", "70"])
        stream.close()


if __name__ == "__main__":
    unittest.main()
