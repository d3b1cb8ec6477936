"""Configuration mistakes: the FILE:LINE message, the exit status of --check-config, and whether
the real daemon starts with them."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import time
import unittest

from harness import BIN_DIR, DAEMON, SOURCE_DIR, Daemon, free_port, wait_until

GOOD_RACK = """<rack>
<board address="icb:0" type="ICB" name="icb"><fan reference="0x40" count="297"/>
<sensor id="1" name="temp" type="TEMPERATURE" units="C" hnc="60" hc="70" hnr="80" value="30"/>
</board>
</rack>
"""
TYPO_RACK = GOOD_RACK.replace('hc="70"', 'hk="70"')  # line 3

# Each body starts on line 2 of the configuration (line 1 holds <bmc> and <registry>).
# (name, body, rack text, file the message names, its line, message part, starts): a mistake
# that leaves the daemon starting is a warning (--check-config exits 0, 1 with --strict), one
# that does not is an error (1 either way).
TABLE = '<set lower="0" upper="40" rpm="2500"/>'
ROWS = [
    ("clean", "<monitor><frequency>5</frequency></monitor>", GOOD_RACK, None, 0, None, True),
    ("worker child typo", "<monitor>\n<frequncy>5</frequncy></monitor>", GOOD_RACK,
     "conf", 3, "unknown element <frequncy> in <monitor> (did you mean `frequency`?); ignored",
     True),
    ("worker attribute typo", '<monitor enabld="false"/>', GOOD_RACK, "conf", 2,
     'unknown attribute "enabld" of <monitor> (did you mean `enabled`?); ignored', True),
    ("flag that is no flag", '<timesync enabled="maybe"/>', GOOD_RACK, "conf", 2,
     'enabled="maybe" is not true or false; the default stays', True),
    ("value that does not convert", "<timesync>\n\n<delta>2s</delta></timesync>", GOOD_RACK,
     "conf", 4, '<delta> "2s" is not a whole number; the default stays', True),
    ("upper-case hexadecimal", "<monitor><frequency>0X3C</frequency></monitor>", GOOD_RACK,
     "conf", 2, '<frequency> "0X3C" is not a whole number; the default stays', True),
    ("duplicate worker setting", "<timesync><delta>2</delta>\n<delta>3</delta></timesync>",
     GOOD_RACK, "conf", 3, "second <delta> in <timesync> (the first is at line 2); only the "
     "first is used", True),
    ("sensor of no board", '<monitor><sensors>\n<include board="proc:9">all</include>'
     "</sensors></monitor>", GOOD_RACK, "conf", 3, 'no board "proc:9" in the rack; skipped', True),
    ("worker element typo", "\n<temperature_contrl/>", GOOD_RACK, "conf", 3,
     "unknown element <temperature_contrl> in <talvor-platformd> (did you mean "
     "`temperature_control`?); ignored", True),
    ("wrong case", "<Monitor/>", GOOD_RACK, "conf", 2,
     "(did you mean `monitor`? names are case-sensitive); ignored", True),
    ("wrong parent", "<frequency>5</frequency>", GOOD_RACK, "conf", 2,
     "<frequency> does not belong in <talvor-platformd>; it goes in <monitor>", True),
] + [
    ("duplicate <%s>" % worker, "<%s/>\n<%s/>" % (worker, worker), GOOD_RACK, "conf", 3,
     "second <%s> in <talvor-platformd> (the first is at line 2); neither is used: <%s> runs on "
     "its defaults" % (worker, worker), True)
    for worker in ("monitor", "damage_protection", "temperature_control", "timesync")
] + [
    ("table row typo", '<temperature_control><fans>\n<set lower="0" uper="40" rpm="2500"/>'
     "</fans></temperature_control>", GOOD_RACK, "conf", 3,
     'unknown attribute "uper" of <set> (did you mean `upper`?); ignored', True),
    ("table value out of range", '<temperature_control><fans>\n'
     '<set lower="0" upper="40" rpm="-2500"/></fans></temperature_control>', GOOD_RACK, "conf",
     3, 'rpm="-2500" is not a whole number from 0 to 4294967295; it counts as 0', True),
    ("table value that is no number", '<temperature_control><fans>\n'
     '<set lower="0" upper="40" rpm="fast"/></fans></temperature_control>', GOOD_RACK, "conf",
     3, 'rpm="fast" is not a whole number from 0 to 4294967295; it counts as 0', True),
    ("table value with a blank", '<temperature_control><fans>\n'
     '<set lower="0" upper=" 40" rpm="2500"/></fans></temperature_control>', GOOD_RACK, "conf",
     3, 'upper=" 40" is not a whole number from 0 to 4294967295; it counts as 0', True),
    ("table row without rpm", '<temperature_control><fans>%s\n<set lower="35" upper="50"/>'
     "</fans></temperature_control>" % TABLE, GOOD_RACK, "conf", 3,
     "RPM value is out of range  [2500..6500]: 0; the fan table is refused: the fans will run at "
     "full speed", True),
    ("table row above the lowest HNC", '<temperature_control><fans>%s\n'
     '<set lower="35" upper="65" rpm="3500"/></fans></temperature_control>' % TABLE, GOOD_RACK,
     "conf", 3, "Upper temperature limit is invalid: 65 > 60; the fan table is refused", True),
    ("other child of the table", '<temperature_control><fans>%s\n<fan rpm="2"/>'
     "</fans></temperature_control>" % TABLE, GOOD_RACK, "conf", 3,
     "unknown element <fan> in <fans>", True),
    ("rack attribute typo", "", TYPO_RACK, "rack", 3,
     'unknown attribute "hk" of <sensor> (did you mean `hc`?)', False),
    ("registry attribute typo", "", GOOD_RACK, "conf", 1,
     'unknown attribute "trustd" of <registry> (did you mean `trusted`?)', False),
    ("resource out of range", "", GOOD_RACK, "conf", 1,
     'attribute "board-threads": "100000" is not a whole number from 1 to 256', False),
    ("duplicate <bmc>", '\n<bmc backend="simulator" rack="rack.xml"/>', GOOD_RACK, "conf", 3,
     "second <bmc> in <talvor-platformd> (the first is at line 1)", False),
    ("duplicate <registry>", '<registry listen="127.0.0.1"/>', GOOD_RACK, "conf", 2,
     "second <registry> in <talvor-platformd> (the first is at line 1)", False),
]

# The registry attribute of the rows that need one.
REGISTRY_EXTRA = {"registry attribute typo": ' trustd="127.0.0.1/32"',
                  "resource out of range": ' board-threads="100000"'}


def protection_state(daemon):
    _, body = daemon.request("GET", "/healthz")
    workers = {w["name"]: w["state"] for w in json.loads(body)["workers"]}
    return workers.get("damage_protection")


def served_or_stopped(daemon):
    try:
        return daemon._healthy()
    except AssertionError:  # it stopped between two looks
        return True


class ConfigurationMistakes(unittest.TestCase):
    def run_row(self, name, body, rack, file, line, message, starts):
        registry = '<registry listen="127.0.0.1"%s/>' % REGISTRY_EXTRA.get(name, "")
        daemon = Daemon(elements="\n" + body, bmc='<bmc backend="simulator" rack="rack.xml"/>',
                        registry=registry)
        try:
            rack_path = os.path.join(daemon.dir.name, "rack.xml")
            with open(rack_path, "w") as f:
                f.write(rack)
            check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                   capture_output=True, text=True, timeout=30)
            strict = subprocess.run([DAEMON, "--check-config", "--strict", "-c", daemon.config],
                                    capture_output=True, text=True, timeout=30)
            located = None
            if message:
                where = daemon.config if file == "conf" else rack_path
                located = "%s:%d: " % (where, line)
                kind = "warning: " if starts else "error: "
                self.assertIn(located + kind, check.stderr)
                self.assertIn(message, check.stderr)
                self.assertIn("the daemon would start" if starts else "the daemon would not start",
                              check.stdout)
            self.assertEqual(check.returncode, 0 if starts else 1, check.stderr)
            self.assertEqual(strict.returncode, 0 if message is None else 1, strict.stderr)

            daemon.start(wait=False)
            wait_until(lambda: served_or_stopped(daemon), timeout=30,
                       what="the daemon to serve or to stop")
            self.assertEqual(daemon.proc.poll() is None, starts, daemon.stderr())
            if starts:
                # Whatever a worker makes of its settings, damage protection runs.
                wait_until(lambda: protection_state(daemon) == "running", timeout=15,
                           what="damage protection to run")
            if message:
                # Started or not, the log file holds the message with its place.
                log = daemon.log()
                self.assertIn(located, log)
                self.assertIn(message.split("; the fan table")[0], log)
                self.assertIn("WARNING" if starts else "CRITICAL", log)
        finally:
            daemon.close()

    def test_each_mistake(self):
        for row in ROWS:
            with self.subTest(row[0]):
                self.run_row(*row)

    def test_a_gap_in_the_fan_table_is_reported_and_the_fans_run_at_full_speed(self):
        body = ('<temperature_control><frequency>1</frequency><fans>\n'
                '<set lower="0" upper="40" rpm="2500"/><set lower="50" upper="55" rpm="4500"/>'
                '</fans></temperature_control>')
        daemon = Daemon(elements="\n" + body)
        try:
            check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 0)
            self.assertIn(daemon.config + ":3: warning: Temperature ranges leave a gap", check.stderr)
            self.assertIn("; the fan table is refused: the fans will run at full speed",
                          check.stderr)
            daemon.start()
            daemon.wait_log("Fans are set to maximum speed: the temperature table was refused.")
        finally:
            daemon.close()

    def test_check_reads_the_registry_values_as_the_server_would(self):
        cases = [('<registry listen="127.0.0.1" trusted="10.0.0.0/33"/>', "10.0.0.0/33", None),
                 ('<registry listen="127.0.0.l"/>', '"127.0.0.l" is not an IPv4 or IPv6', None),
                 ('<registry listen="127.0.0.1" token-file="token"/>', "token file", "0644")]
        for registry, part, mode in cases:
            with self.subTest(registry):
                daemon = Daemon(registry=registry)
                try:
                    token = os.path.join(daemon.dir.name, "token")
                    with open(token, "w") as f:
                        f.write("s3cret-token\n")
                    os.chmod(token, int(mode or "0600", 8))
                    check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                           capture_output=True, text=True, timeout=30)
                    self.assertEqual(check.returncode, 1)
                    self.assertIn(daemon.config + ":1: ", check.stderr)
                    self.assertIn(part, check.stderr)
                    self.assertNotIn("s3cret", check.stderr)
                    daemon.start(wait=False)
                    self.assertEqual(daemon.proc.wait(timeout=20), 1)  # the server refuses too
                finally:
                    daemon.close()

    def test_stray_argument_is_named(self):
        daemon = Daemon()
        try:
            result = subprocess.run([DAEMON, "-c", daemon.config, "-l", daemon.log_dir, "extra"],
                                    capture_output=True, text=True, timeout=30)
            self.assertEqual(result.returncode, 1)
            self.assertIn('unexpected argument "extra": this program takes no arguments',
                          result.stderr)
        finally:
            daemon.close()

    def test_a_misspelt_root_element_is_refused(self):
        daemon = Daemon()
        try:
            with open(daemon.config) as f:
                text = f.read().replace("talvor-platformd>", "talvor-platfromd>")
            with open(daemon.config, "w") as f:
                f.write(text)
            check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 1)
            self.assertIn(daemon.config + ":1: error: the root element is <talvor-platfromd>, not "
                          "<talvor-platformd> (did you mean `talvor-platformd`?)", check.stderr)
            daemon.start(wait=False)
            self.assertEqual(daemon.proc.wait(timeout=20), 1)
        finally:
            daemon.close()

    def test_check_reads_the_ipmi_entries_without_a_session(self):
        # The BMC's address is a socket of ours: a session attempt would send it a datagram.
        bmc_socket = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(bmc_socket.close)
        bmc_socket.bind(("127.0.0.1", 0))
        bmc = ('<bmc backend="ipmi" sdr-cache="cache">\n<board host="127.0.0.1:%d" '
               'subsystem="proc" id="1" type="16" name="p" password-file="pw" cipher="40"/></bmc>'
               % bmc_socket.getsockname()[1])
        daemon = Daemon(bmc=bmc)
        try:
            password = os.path.join(daemon.dir.name, "pw")
            with open(password, "w") as f:
                f.write("secret\n")
            os.chmod(password, 0o600)
            check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                   capture_output=True, text=True, timeout=30)
            self.assertEqual(check.returncode, 1)
            self.assertIn(daemon.config + ":2: ", check.stderr)
            self.assertIn('attribute "cipher": "40" is not a whole number from 0 to 17',
                          check.stderr)
            bmc_socket.setblocking(False)
            with self.assertRaises(BlockingIOError, msg="the check opened a session"):
                bmc_socket.recv(4096)
        finally:
            daemon.close()


class FilesItReads(unittest.TestCase):
    """What is not a small regular file is refused at once, by the check and by the start."""

    def check_refused(self, daemon, path, rule):
        started = time.monotonic()
        check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                               capture_output=True, text=True, timeout=30)
        self.assertEqual(check.returncode, 1, check.stderr)
        self.assertIn(path, check.stderr)
        self.assertIn(rule, check.stderr)
        daemon.start(wait=False)
        self.assertEqual(daemon.proc.wait(timeout=20), 1)
        self.assertIn(rule, daemon.stderr())
        self.assertLess(time.monotonic() - started, 15)

    def test_rack_files_that_are_no_small_regular_file(self):
        cases = [("/dev/zero", "is not a regular file"),
                 ("fifo", "is not a regular file"),
                 ("dir", "is not a regular file (it is a directory)"),
                 ("big.xml", "is larger than 64 MiB, the most it may hold")]
        for rack, rule in cases:
            with self.subTest(rack):
                daemon = Daemon(bmc='<bmc backend="simulator" rack="%s"/>' % rack)
                try:
                    path = os.path.join(daemon.dir.name, rack)
                    if rack == "fifo":
                        os.mkfifo(path)
                    elif rack == "dir":
                        os.mkdir(path)
                    elif rack == "big.xml":
                        with open(path, "wb") as f:
                            f.truncate(100 * 1024 * 1024)
                    self.check_refused(daemon, path, rule)
                finally:
                    daemon.close()

    def test_a_configuration_file_too_large(self):
        daemon = Daemon(elements="<!--%s-->" % ("x" * (4 * 1024 * 1024)))
        try:
            self.check_refused(daemon, daemon.config, "is larger than 4 MiB, the most it may hold")
        finally:
            daemon.close()

    def test_a_token_file_too_large_is_refused_not_cut(self):
        daemon = Daemon(registry='<registry listen="127.0.0.1" token-file="token"/>')
        try:
            token = os.path.join(daemon.dir.name, "token")
            with open(token, "w") as f:
                f.write("t" * (1024 * 1024))
            os.chmod(token, 0o600)
            self.check_refused(daemon, token, "is larger than 4096 bytes, the most it may hold")
        finally:
            daemon.close()


class UnitCheck(unittest.TestCase):
    def test_the_units_check_passes_on_the_shipped_configuration(self):
        with open(os.path.join(SOURCE_DIR, "etc", "systemd", "talvor-platformd.service")) as f:
            unit = f.read()
        line = re.search(r"^ExecStartPre=(.*)$", unit, re.M).group(1)
        command = line.replace("@SBINDIR@", BIN_DIR).replace(
            "@CONFDIR@", os.path.join(SOURCE_DIR, "etc")).split()
        self.assertIn("--check-config", command)
        result = subprocess.run(command, capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")

    def test_the_units_check_stops_the_start_on_errors_only(self):
        with open(os.path.join(SOURCE_DIR, "etc", "systemd", "talvor-platformd.service")) as f:
            line = re.search(r"^ExecStartPre=(.*)$", f.read(), re.M).group(1)
        for body, status in [("<monitor><frequncy>5</frequncy></monitor>", 0),
                             ('<registry listen="127.0.0.1"/>', 1)]:
            with self.subTest(body):
                daemon = Daemon(elements=body)
                try:
                    command = line.replace("@SBINDIR@", BIN_DIR).replace(
                        "@CONFDIR@", daemon.dir.name).split()
                    result = subprocess.run(command, capture_output=True, text=True, timeout=30)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertIn("warning: " if status == 0 else "error: ", result.stderr)
                finally:
                    daemon.close()


class StartUpMessages(unittest.TestCase):
    def test_help_shows_the_real_defaults(self):
        result = subprocess.run([DAEMON, "--help"], capture_output=True, text=True, timeout=30)
        self.assertEqual(result.returncode, 0)
        for text in ("(default /etc/talvor/talvor-platformd.xml)", "(default /var/log/talvor)",
                     "(default 5678)", "--check-config"):
            self.assertIn(text, result.stdout)
        self.assertNotIn("CONFDIR", result.stdout)

    def test_log_names_the_port_bound_when_any_was_asked(self):
        daemon = Daemon()
        proc = None
        try:
            proc = subprocess.Popen([DAEMON, "-c", daemon.config, "-l", daemon.log_dir, "-p", "0"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            line = wait_until(lambda: re.search(r"INFO Registry listening on 127\.0\.0\.1:(\d+)",
                                                daemon.log()), what="the listen line")
            port = int(line.group(1))
            self.assertNotEqual(port, 0)
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
            conn.request("GET", "/healthz")
            self.assertEqual(conn.getresponse().status, 200)
            conn.close()
        finally:
            if proc is not None:
                proc.send_signal(signal.SIGTERM)
                proc.wait(timeout=20)
            daemon.close()

    def test_the_port_comes_from_the_configuration_and_the_command_line_wins(self):
        ports = [free_port() for _ in range(3)]
        cases = [('<registry listen="127.0.0.1:%d"/>' % ports[0], [], ports[0]),
                 ('<registry listen="127.0.0.1" port="%d"/>' % ports[1], [], ports[1]),
                 ('<registry listen="127.0.0.1:%d"/>' % ports[0], ["-p", str(ports[2])], ports[2])]
        for registry, args, port in cases:
            with self.subTest(registry=registry, args=args):
                daemon = Daemon(registry=registry)
                proc = subprocess.Popen([DAEMON, "-c", daemon.config, "-l", daemon.log_dir] + args,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                try:
                    daemon.wait_log("INFO Registry listening on 127.0.0.1:%d" % port)
                finally:
                    proc.send_signal(signal.SIGTERM)
                    proc.wait(timeout=20)
                    daemon.close()

    def test_two_ports_in_the_registry_settings_are_refused(self):
        for registry in ['<registry listen="127.0.0.1:1000,[::1]:1001"/>',
                         '<registry listen="127.0.0.1:1000" port="1001"/>']:
            with self.subTest(registry):
                daemon = Daemon(registry=registry)
                try:
                    check = subprocess.run([DAEMON, "--check-config", "-c", daemon.config],
                                           capture_output=True, text=True, timeout=30)
                    self.assertEqual(check.returncode, 1)
                    self.assertIn(daemon.config + ":1: error: ", check.stderr)
                finally:
                    daemon.close()

    def test_a_start_up_failure_is_in_the_log_file_too(self):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            daemon = Daemon()
            daemon.port = taken.getsockname()[1]
            try:
                daemon.start(wait=False)
                self.assertEqual(daemon.proc.wait(timeout=20), 1)
                self.assertIn("cannot listen on", daemon.stderr())
                self.assertIn("CRITICAL talvor-platformd: cannot listen on 127.0.0.1:%d"
                              % daemon.port, daemon.log())
            finally:
                daemon.close()


if __name__ == "__main__":
    unittest.main()
