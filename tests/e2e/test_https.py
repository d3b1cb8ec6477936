"""HTTPS on the registry's port: curl with the CA reads, writes with the token and follows the
events; plain HTTP refuses the token; client certificates of the CA write without it; SIGHUP
replaces the certificate, or keeps it when the new pair is refused; old protocols and weak
ciphers are refused."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import tempfile
import unittest

import harness
from tls_files import TlsFiles, make_signed

TOKEN = "s3cret-token"


class Https(harness.DaemonTestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory(prefix="talvor-tls-")
        cls.files = TlsFiles(cls.tmp.name)

    @classmethod
    def tearDownClass(cls):
        cls.tmp.cleanup()

    def setUp(self):
        # SIGHUP replaces the files in place, so every test has copies of its own.
        self.dir = tempfile.mkdtemp(prefix="talvor-tls-", dir=self.tmp.name)
        self.cert = shutil.copy(self.files.server[0], os.path.join(self.dir, "cert.pem"))
        self.key = shutil.copy(self.files.server[1], os.path.join(self.dir, "key.pem"))
        registry = self.files.registry().replace(self.files.server[0], self.cert).replace(
            self.files.server[1], self.key)
        self.daemon = self.start_daemon(registry=registry,
                                        elements="<monitor><frequency>1</frequency></monitor>")
        self.base = "https://localhost:%d" % self.daemon.port

    def curl(self, *args, cert=None):
        command = ["curl", "-sS", "--cacert", self.files.ca[0], "-w", "\n%{http_code}"]
        if cert is not None:
            command += ["--cert", cert[0], "--key", cert[1]]
        done = subprocess.run(command + list(args), capture_output=True, text=True, timeout=30)
        body, _, status = done.stdout.rpartition("\n")
        return int(status or 0), body

    def test_curl_reads_a_leaf_writes_the_fans_and_follows_the_events(self):
        status, body = self.curl(self.base + "/api/v1/nodes/boards/proc1/sensors/ID_1/value")
        self.assertEqual(status, 200, body)
        self.assertIsInstance(json.loads(body)["value"], float)

        status, body = self.curl("-X", "PUT", "-H", "Authorization: Bearer " + TOKEN,
                                 "-d", '{"value": 4500}', self.base + "/api/v1/nodes/fans")
        self.assertEqual(status, 204, body)
        # 1935483 / 4500 RPM, in every fan's reference register.
        self.assertEqual(self.daemon.value("simulator/boards/icb/fpga/64"), 430)

        for path in ("/metrics", "/", "/healthz"):
            self.assertEqual(self.curl(self.base + path)[0], 200, path)

        done = subprocess.run(["curl", "-sSN", "--cacert", self.files.ca[0], "--max-time", "4",
                               self.base + "/api/v1/events?path=boards/proc1"],
                              capture_output=True, text=True, timeout=30)
        events = [json.loads(line[5:]) for line in done.stdout.splitlines()
                  if line.startswith("data:")]
        self.assertTrue(events, done.stdout + done.stderr)
        self.assertTrue(all(e["path"].startswith("boards/proc1/") for e in events))

    def test_plain_http_refuses_the_token_from_an_untrusted_address(self):
        for header in ("Bearer " + TOKEN, "Basic b3BzOnMzY3JldC10b2tlbg=="):
            status, body = self.daemon.request("PUT", "/api/v1/nodes/fans", body={"value": 4500},
                                               headers={"Authorization": header})
            self.assertEqual(status, 403, body)
            self.assertIn("https://", json.loads(body)["error"])
        # Without a token plain HTTP is what it was: reads work, writes need the token.
        self.assertEqual(self.daemon.request("GET", "/healthz")[0], 200)
        self.assertEqual(self.daemon.put("fans", 4500)[0], 401)

    def test_a_client_certificate_of_the_ca_writes_without_a_token(self):
        url = self.base + "/api/v1/nodes/fans"
        status, body = self.curl("-X", "PUT", "-d", '{"value": 5000}', url, cert=self.files.client)
        self.assertEqual(status, 204, body)
        status, body = self.curl("-X", "PUT", "-d", '{"value": 5000}', url,
                                 cert=self.files.stranger)
        self.assertEqual(status, 401, body)
        # The stranger's connection is served; only its writes need the token.
        self.assertEqual(self.curl(self.base + "/healthz", cert=self.files.stranger)[0], 200)

    def served_certificate(self):
        context = ssl.create_default_context(cafile=self.files.ca[0])
        with socket.create_connection(("127.0.0.1", self.daemon.port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname="localhost") as tls:
                return tls.getpeercert(binary_form=True)

    def test_sighup_brings_a_new_certificate_and_keeps_the_old_for_a_bad_pair(self):
        first = self.served_certificate()
        renewed = make_signed(self.dir, "renewed", self.files.ca, server=True)
        shutil.copy(renewed[0], self.cert)
        shutil.copy(renewed[1], self.key)
        os.kill(self.daemon.proc.pid, signal.SIGHUP)
        self.daemon.wait_log("TLS certificate and key read again")
        second = self.served_certificate()
        self.assertNotEqual(first, second)

        # A key that is not the certificate's: refused, the renewed pair stays.
        shutil.copy(self.files.client[1], self.key)
        os.kill(self.daemon.proc.pid, signal.SIGHUP)
        self.daemon.wait_log("TLS certificate and key not replaced")
        self.assertIn("does not belong to the certificate", self.daemon.log())
        self.assertEqual(self.served_certificate(), second)
        self.assertEqual(self.curl(self.base + "/healthz")[0], 200)

    def test_old_protocols_and_weak_ciphers_are_refused(self):
        def handshake(*args):
            # SECLEVEL=0 so that the client itself offers what it is asked to.
            done = subprocess.run(["openssl", "s_client", "-connect",
                                   "127.0.0.1:%d" % self.daemon.port, "-CAfile",
                                   self.files.ca[0], *args],
                                  input="", capture_output=True, text=True, timeout=30)
            return done.returncode == 0 and "Cipher is (NONE)" not in done.stdout

        cases = [
            (["-tls1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
            (["-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0"], False),
            (["-tls1_2", "-cipher", "AES128-SHA:AES256-GCM-SHA384@SECLEVEL=0"], False),  # no FS
            (["-tls1_2", "-cipher", "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA"], False),  # CBC
            (["-tls1_2", "-cipher", "DES-CBC3-SHA:RC4-SHA:NULL-SHA@SECLEVEL=0"], False),
            (["-tls1_2", "-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"], True),
            (["-tls1_2", "-cipher", "ECDHE-ECDSA-CHACHA20-POLY1305"], True),
            (["-tls1_3"], True),
        ]
        for args, accepted in cases:
            self.assertEqual(handshake(*args), accepted, args)


if __name__ == "__main__":
    unittest.main()
