"""Time of --check-config on racks of 10 k, 20 k and 40 k boards (the real binary), beside the
time it takes to check the same rack with no worker settings: the worker checks should add a
share that stays the same as the rack grows (linear), not one that grows with it.

Usage: python3 bench/config_check.py [BUILD_DIR] [ROUNDS]"""

import os
import statistics
import subprocess
import sys
import tempfile
import time

SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
SENSORS = 4


def write_rack(path, boards):
    kinds = [("TEMPERATURE", "degrees C", 40, 5, 70, 80, 90), ("VOLTAGE", "V", 3.3, 3.0, 3.5, 3.6, 3.7)]
    with open(path, "w") as f:
        f.write('<rack>\n<board address="icb:0" type="ICB" name="icb">\n')
        for ref in (0x40, 0x48, 0x50, 0x58, 0x60, 0x68):
            f.write('<fan reference="%d" count="297"/>\n' % ref)
        for b in range(boards):
            if b:
                f.write('<board address="proc:%d" type="PROC" name="proc%d">\n' % (b, b))
            for s in range(1, SENSORS + 1):
                kind, units, nom, lnc, hnc, hc, hnr = kinds[s % len(kinds)]
                f.write('<sensor id="%d" name="S%d" type="%s" units="%s" nominal="%s" lnc="%s" '
                        'hnc="%s" hc="%s" hnr="%s"/>\n' % (s, s, kind, units, nom, lnc, hnc, hc, hnr))
            f.write("</board>\n")
        f.write("</rack>\n")


WORKERS = """<monitor><sensors><include>all</include><exclude board="proc:7">2</exclude></sensors></monitor>
<damage_protection><sensors><include boardType="PROC">1,3</include></sensors></damage_protection>
<temperature_control><sensors><include>all</include></sensors><fans>
<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="50" rpm="3500"/>
<set lower="45" upper="60" rpm="4500"/><set lower="55" upper="70" rpm="6500"/></fans>
</temperature_control>"""


def write_config(path, rack, workers):
    with open(path, "w") as f:
        f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/>'
                '<registry listen="127.0.0.1"/>%s</talvor-platformd>\n' % (rack, workers))


def timed(daemon, config):
    start = time.monotonic()
    result = subprocess.run([daemon, "--check-config", "-c", config], capture_output=True,
                            text=True, timeout=600)
    elapsed = time.monotonic() - start
    if result.returncode != 0:
        raise SystemExit("config_check: %s failed:\n%s%s" % (config, result.stdout, result.stderr))
    return elapsed


def main():
    build = sys.argv[1] if len(sys.argv) > 1 else os.path.join(SOURCE, "build")
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    daemon = os.path.join(build, "bin", "talvor-platformd")
    print("%8s %10s %14s %14s %8s" % ("boards", "rack MB", "rack only s", "with workers s",
                                      "ratio"))
    with tempfile.TemporaryDirectory(prefix="talvor-check-bench-") as tmp:
        for boards in (10000, 20000, 40000):
            rack = os.path.join(tmp, "rack-%d.xml" % boards)
            write_rack(rack, boards)
            plain = os.path.join(tmp, "plain-%d.xml" % boards)
            full = os.path.join(tmp, "full-%d.xml" % boards)
            write_config(plain, rack, "")
            write_config(full, rack, WORKERS)
            base = statistics.median(timed(daemon, plain) for _ in range(rounds))
            check = statistics.median(timed(daemon, full) for _ in range(rounds))
            print("%8d %10.1f %14.2f %14.2f %8.2f" % (boards, os.path.getsize(rack) / 1e6, base,
                                                      check, check / base))


if __name__ == "__main__":
    main()
