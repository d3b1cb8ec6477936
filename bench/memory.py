"""Memory of the real daemon: idle RSS on the default simulated rack, and memory per sensor on a
100 x 100 rack (RSS of 100 boards x 100 sensors less that of the same 100 boards without
sensors, over 10,000). The headline figure uses the shipped settings, the rack page's reading
history included (its rings take memory as they fill: see the README); the figure without the
history follows. Read from /proc/PID/status once the monitor and temperature control have run a
pass. Each figure is the median of RUNS starts (environment, default 3); the daemons of several
BIN_DIRs are started in turn within each round, so they are measured side by side, and each is
compared with the first.

Usage: python3 bench/memory.py BIN_DIR [BIN_DIR...]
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
BINS = [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.join(SOURCE, "build", "bin")]
RUNS = int(os.environ.get("RUNS", "3"))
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
NO_HISTORY = WORKERS.replace('<relative enabled="true">5</relative></filter>',
                             '<relative enabled="true">5</relative></filter><history samples="0"/>')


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


def rss_kib(daemon, rack, workers):
    with tempfile.TemporaryDirectory(prefix="talvor-mem-") as tmp:
        config = os.path.join(tmp, "talvor-platformd.xml")
        with open(config, "w") as f:
            f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/>'
                    '<registry listen="127.0.0.1"/>%s</talvor-platformd>' % (rack, workers))
        port = free_port()
        proc = subprocess.Popen([daemon, "-c", config, "-l", os.path.join(tmp, "log"), "-p", str(port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = time.monotonic() + 60
            while True:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise SystemExit("memory: the daemon did not come up on " + rack)
                try:
                    with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5) as r:
                        states = {w["name"]: w for w in json.load(r)["workers"]}
                    # A worker with no sensor stops instead of running a pass.
                    if all(states.get(n, {}).get("passes", 0) >= 1 or
                           states.get(n, {}).get("state") == "stopped"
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


def main():
    for b in BINS:
        if not os.access(os.path.join(b, "talvor-platformd"), os.X_OK):
            raise SystemExit("memory: no talvor-platformd in " + b)
    with tempfile.TemporaryDirectory(prefix="talvor-mem-racks-") as tmp:
        full = os.path.join(tmp, "rack-100x100.xml")
        empty = os.path.join(tmp, "rack-100x0.xml")
        big_rack(full, 100, 100)
        big_rack(empty, 100, 0)
        cases = {"idle": (os.path.join(SOURCE, "etc", "sim-rack.xml"), WORKERS),
                 "full": (full, WORKERS), "empty": (empty, WORKERS),
                 "full_nh": (full, NO_HISTORY), "empty_nh": (empty, NO_HISTORY)}
        samples = {(b, c): [] for b in BINS for c in cases}
        for _ in range(RUNS):
            for case, (rack, workers) in cases.items():
                for b in BINS:
                    samples[(b, case)].append(rss_kib(os.path.join(b, "talvor-platformd"), rack, workers))
    figures = {}
    for b in BINS:
        m = {c: statistics.median(samples[(b, c)]) for c in cases}
        figures[b] = {"idle": m["idle"] / 1024.0,
                      "per_sensor": (m["full"] - m["empty"]) * 1024.0 / 10000,
                      "per_sensor_nh": (m["full_nh"] - m["empty_nh"]) * 1024.0 / 10000,
                      "full": m["full"] / 1024.0, "empty": m["empty"] / 1024.0,
                      "full_nh": m["full_nh"] / 1024.0}
    first = figures[BINS[0]]
    for b in BINS:
        f = figures[b]
        print("== %s (medians of %d starts)" % (b, RUNS))
        print("idle RSS, default simulated rack:  %.2f MB (goal: under 8 MB)" % f["idle"])
        print("RSS, 100 x 100 rack:               %.1f MB" % f["full"])
        print("RSS, 100 boards without sensors:   %.1f MB" % f["empty"])
        print("memory per sensor, shipped settings (history of 360 samples, after the first pass): %.0f B"
              % f["per_sensor"])
        print("RSS, 100 x 100 rack, no history:   %.1f MB" % f["full_nh"])
        print("memory per sensor, no history:     %.0f B" % f["per_sensor_nh"])
        if b != BINS[0]:
            print("against %s: per sensor %.2fx, without history %.2fx, idle %.2fx"
                  % (BINS[0], f["per_sensor"] / first["per_sensor"],
                     f["per_sensor_nh"] / first["per_sensor_nh"], f["idle"] / first["idle"]))


if __name__ == "__main__":
    main()
