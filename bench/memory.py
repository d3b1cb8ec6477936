"""Memory of the real daemon: idle RSS on the default simulated rack, and memory per sensor on a
100 x 100 rack (RSS of 100 boards x 100 sensors less that of the same 100 boards without
sensors, over 10,000), with the shipped settings and again without the rack page's reading
history (which keeps up to 3600 samples of every sensor, a page of them resident from the first
pass on). Each figure is the median of RUNS daemon starts, read from
/proc/PID/status once the monitor and temperature control have run a pass.

Usage: python3 bench/memory.py BIN_DIR [RUNS]
"""

import json
import os
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
BIN = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build", "bin"))
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
DAEMON = os.path.join(BIN, "talvor-platformd")
# The shipped configuration's workers, on loopback only.
WORKERS = """
<monitor enabled="true"><frequency>10</frequency><filter><absolute enabled="true"/>
  <relative enabled="true">5</relative></filter></monitor>
<damage_protection enabled="true"><frequency>10</frequency></damage_protection>
<temperature_control enabled="true"><frequency>10</frequency><fans>
  <set lower="0" upper="40" rpm="2500"/><set lower="35" upper="50" rpm="3500"/>
  <set lower="45" upper="60" rpm="4500"/><set lower="55" upper="70" rpm="6500"/></fans>
</temperature_control>
<timesync enabled="true"><frequency>60</frequency><delta>2</delta></timesync>
"""


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def big_rack(path, boards, sensors):
    """An ICB with the six fans and BOARDS - 1 processing boards, each with SENSORS sensors."""
    kinds = [("TEMPERATURE", "degrees C", 40, 5, 70, 80, 90), ("VOLTAGE", "V", 3.3, 3.0, 3.5, 3.6, 3.7),
             ("CURRENT", "A", 2.0, 0, 8, 9, 10), ("POWER", "W", 30, 0, 90, 100, 110)]
    with open(path, "w") as f:
        f.write('<rack thermal="1" ambient="25" thermal_tau="30">\n')
        for b in range(boards):
            if b == 0:
                f.write('<board address="icb:0" type="ICB" name="icb">\n')
                for ref in (0x40, 0x48, 0x50, 0x58, 0x60, 0x68):
                    f.write('<fan reference="%d" count="297"/>\n' % ref)
            else:
                f.write('<board address="proc:%d" type="PROC" name="proc%d">\n' % (b, b))
            for s in range(1, sensors + 1):
                kind, units, nom, lnc, hnc, hc, hnr = kinds[s % len(kinds)]
                f.write('<sensor id="%d" name="Sensor %d" type="%s" units="%s" nominal="%s" '
                        'lnc="%s" hnc="%s" hc="%s" hnr="%s"/>\n'
                        % (s, s, kind, units, nom, lnc, hnc, hc, hnr))
            f.write("</board>\n")
        f.write("</rack>\n")


def rss_kib(rack, workers=WORKERS):
    with tempfile.TemporaryDirectory(prefix="talvor-mem-") as tmp:
        config = os.path.join(tmp, "talvor-platformd.xml")
        with open(config, "w") as f:
            f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/>'
                    '<registry listen="127.0.0.1"/>%s</talvor-platformd>' % (rack, workers))
        port = free_port()
        proc = subprocess.Popen([DAEMON, "-c", config, "-l", os.path.join(tmp, "log"), "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("memory: the daemon did not come up on " + rack)
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5) as r:
                        workers = {w["name"]: w for w in json.load(r)["workers"]}
                    # A worker with no sensor stops instead of running a pass.
                    if all(workers.get(n, {}).get("passes", 0) >= 1 or
                           workers.get(n, {}).get("state") == "stopped"
                           for n in ("monitor", "temperature_control")):
                        break
                except (OSError, ValueError):
                    pass
                time.sleep(0.2)
            time.sleep(1.0)
            with open("/proc/%d/status" % proc.pid) as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        return int(line.split()[1])
        finally:
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=30)
    raise SystemExit("memory: no VmRSS")


def median(rack, workers=WORKERS):
    return statistics.median(rss_kib(rack, workers) for _ in range(RUNS))


def main():
    default = median(os.path.join(SOURCE, "etc", "sim-rack.xml"))
    with tempfile.TemporaryDirectory(prefix="talvor-mem-racks-") as tmp:
        full = os.path.join(tmp, "rack-100x100.xml")
        empty = os.path.join(tmp, "rack-100x0.xml")
        big_rack(full, 100, 100)
        big_rack(empty, 100, 0)
        with_sensors = median(full)
        without = median(empty)
        no_history = WORKERS.replace('<relative enabled="true">5</relative></filter>',
                                     '<relative enabled="true">5</relative></filter>'
                                     '<history samples="0"/>')
        with_sensors_no_history = median(full, no_history)
        without_no_history = median(empty, no_history)
    per_sensor = (with_sensors - without) * 1024.0 / 10000
    per_sensor_no_history = (with_sensors_no_history - without_no_history) * 1024.0 / 10000
    print("idle RSS, default simulated rack:  %.2f MB (goal: under 8 MB)" % (default / 1024.0))
    print("RSS, 100 x 100 rack:               %.1f MB" % (with_sensors / 1024.0))
    print("RSS, 100 boards without sensors:   %.1f MB" % (without / 1024.0))
    print("memory per sensor:                 %.0f B" % per_sensor)
    print("RSS, 100 x 100 rack, no history:   %.1f MB" % (with_sensors_no_history / 1024.0))
    print("memory per sensor, no history:     %.0f B" % per_sensor_no_history)


if __name__ == "__main__":
    main()
