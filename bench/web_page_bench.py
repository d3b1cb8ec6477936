"""The rack page on a 100 boards x 100 sensors simulated rack, in headless Chromium.

Measures, on the real daemon with its monitor at 1 s:
- load: from navigation to every board read (all names are on the page before that), median of
  LOADS loads in a fresh tab each;
- keeping up: for SECONDS with OPEN boards unfolded, the main thread's longest stall (a 50 ms
  timer's lateness and the browser's long tasks) and how old the newest applied event is, sampled
  every second, plus the event streams the daemon closed because the page fell behind;
- history memory: the daemon's resident memory with <history samples="S"/> for S in SAMPLES after
  the rings are full, against S = 0; the slope is bytes per sample, the rest per sensor.

Run with /usr/bin/python3 (Debian's python3-selenium). Env: BOARDS, SENSORS, LOADS, SECONDS,
OPEN, SAMPLES (comma list), SKIP_MEMORY=1.
"""

import json
import os
import statistics
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))

from browser import Browser  # noqa: E402
from harness import Daemon, wait_until  # noqa: E402

BOARDS = int(os.environ.get("BOARDS", "100"))
SENSORS = int(os.environ.get("SENSORS", "100"))
LOADS = int(os.environ.get("LOADS", "5"))
SECONDS = int(os.environ.get("SECONDS", "30"))
OPEN = int(os.environ.get("OPEN", "3"))
SAMPLES = [int(s) for s in os.environ.get("SAMPLES", "10,60").split(",") if s]


def rack_text(boards, sensors):
    """An ICB with the fans and BOARDS - 1 processing boards, SENSORS sensors each (a third
    temperatures, the rest voltages wandering around nominal), thermal model on."""
    lines = ['<rack thermal="1" ambient="25" thermal_tau="30">']
    for b in range(boards):
        if b == 0:
            lines.append('<board address="icb:0" type="ICB" name="icb">')
            lines += ['<fan reference="0x%x" count="297"/>' % (0x40 + 8 * f) for f in range(6)]
        else:
            lines.append('<board address="proc:%d" type="PROC" name="proc%d">' % (b, b))
        for s in range(1, sensors + 1):
            if s % 3 == 1:
                value = 30 + (b * 7 + s) % 25
                lines.append('<sensor id="%d" name="T%d" type="TEMPERATURE" units="degrees C" '
                             'nominal="%d" lnr="-5" lc="0" lnc="5" hnc="70" hc="80" hnr="90" '
                             'value="%d"/>' % (s, s, value, value))
            else:
                lines.append('<sensor id="%d" name="V%d" type="VOLTAGE" units="V" nominal="3.3" '
                             'lnr="2.97" lc="3.036" lnc="3.135" hnc="3.465" hc="3.564" hnr="3.63" '
                             'value="3.3"/>' % (s, s))
        lines.append("</board>")
    lines.append("</rack>")
    return "\n".join(lines) + "\n"


def elements(samples):
    history = '<history samples="%d"/>' % samples if samples is not None else ""
    return ('<damage_protection enabled="false"/><timesync enabled="false"/>'
            '<monitor><frequency>1</frequency>%s</monitor>'
            '<temperature_control><frequency>1</frequency><fans>'
            '<set lower="0" upper="40" rpm="2500"/><set lower="35" upper="50" rpm="3500"/>'
            '<set lower="45" upper="60" rpm="4500"/><set lower="55" upper="70" rpm="6500"/>'
            '</fans></temperature_control>' % history)


def rss_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS")


LAG_PROBE = """
window.benchLag = {max: 0, longTasks: 0, longTaskMs: 0};
let expected = performance.now() + 50;
setInterval(() => {
  const now = performance.now();
  window.benchLag.max = Math.max(window.benchLag.max, now - expected);
  expected = now + 50;
}, 50);
new PerformanceObserver((list) => {
  for (const entry of list.getEntries()) {
    window.benchLag.longTasks += 1;
    window.benchLag.longTaskMs += entry.duration;
  }
}).observe({entryTypes: ["longtask"]});
"""


def measure_page(rack):
    daemon = Daemon(elements=elements(None), rack=rack)
    daemon.start()
    browser = Browser(height=1200)
    try:
        wait_until(lambda: daemon.get("boards/proc1/sensors/ID_2")["children"], timeout=30)
        url = "http://127.0.0.1:%d/" % daemon.port
        loads, names = [], []
        for _ in range(LOADS):
            browser.driver.get("about:blank")
            started = time.monotonic()
            browser.driver.get(url)
            browser.wait(lambda: browser.js(
                "return document.querySelectorAll('details.board').length") == BOARDS,
                timeout=30, what="every board name")
            names.append(time.monotonic() - started)
            browser.wait(lambda: browser.js("return document.body.dataset.loaded === 'true'"),
                         timeout=60, what="every board read")
            loads.append(time.monotonic() - started)
        print("page load, %d boards x %d sensors: every name %.3f s, every board read %.3f s "
              "(median of %d; each %s)" % (BOARDS, SENSORS, statistics.median(names),
                                           statistics.median(loads), LOADS,
                                           ", ".join("%.2f" % x for x in loads)))

        browser.js("document.querySelectorAll('details.board').forEach((d, i) => "
                   "{ d.open = i < arguments[0]; })", OPEN)
        browser.js(LAG_PROBE)
        ages = []
        for _ in range(SECONDS):
            time.sleep(1)
            last = browser.js("return Number(document.body.dataset.lastEvent || 0)")
            now = browser.js("return Date.now()")
            ages.append((now - last) / 1000.0 if last else float("inf"))
        lag = browser.js("return window.benchLag")
        losses = browser.js("return Number(document.body.dataset.losses || 0)")
        health = json.loads(daemon.request("GET", "/healthz")[1])
        passes = next(w for w in health["workers"] if w["name"] == "monitor")
        print("keeping up for %d s, monitor every 1 s, %d boards unfolded: newest event applied "
              "%.2f s old (median), %.2f s (max); main thread stalls at most %.0f ms; long tasks "
              "%d, %.0f ms in all; streams lost %d; monitor passes %d, last %.3f s"
              % (SECONDS, OPEN, statistics.median(ages), max(ages), lag["max"], lag["longTasks"],
                 lag["longTaskMs"], losses, passes["passes"], passes["last_pass_seconds"]))
    finally:
        browser.close()
        daemon.close()


def measure_memory(rack):
    """Resident memory after the rings are full, for each capacity, all daemons side by side."""
    capacities = [0] + SAMPLES
    daemons = [Daemon(elements=elements(c), rack=rack) for c in capacities]
    try:
        for d in daemons:
            d.start()
        time.sleep(max(SAMPLES) + 5)  # one sample per second per sensor
        rss = [rss_kib(d.proc.pid) for d in daemons]
    finally:
        for d in daemons:
            d.close()
    sensors = BOARDS * SENSORS
    print("history memory, %d sensors, resident KiB by capacity: %s"
          % (sensors, ", ".join("%d: %d" % (c, r) for c, r in zip(capacities, rss))))
    for c, r in zip(capacities[1:], rss[1:]):
        print("  samples=%d: %.0f bytes per sensor (%.1f per sample)"
              % (c, (r - rss[0]) * 1024.0 / sensors, (r - rss[0]) * 1024.0 / sensors / c))
    if len(SAMPLES) >= 2:
        a, b = SAMPLES[0], SAMPLES[-1]
        slope = (rss[-1] - rss[1]) * 1024.0 / sensors / (b - a)
        base = (rss[1] - rss[0]) * 1024.0 / sensors - slope * a
        print("  fit: %.1f bytes per sample + %.0f bytes per sensor; 3600 samples: %.1f KiB per "
              "sensor" % (slope, base, (base + 3600 * slope) / 1024.0))


def main():
    with tempfile.TemporaryDirectory(prefix="talvor-web-bench-") as directory:
        rack = os.path.join(directory, "rack.xml")
        with open(rack, "w") as f:
            f.write(rack_text(BOARDS, SENSORS))
        measure_page(rack)
        if os.environ.get("SKIP_MEMORY") != "1":
            measure_memory(rack)


if __name__ == "__main__":
    main()
