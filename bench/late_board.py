#!/usr/bin/env python3
"""One slow board: the daemon's monitor (no change filter, so every pass writes a line), damage
protection and temperature control passing every second under a service manager's watchdog,
while one processing board answers every call DELAY ms late. On 16 simulated BMCs (ipmi_sim: a
fan board and 15 processing boards, backend="ipmi") the slow BMC is put behind a relay that adds
DELAY to every request; with --simulated the daemon runs the simulated rack (etc/sim-rack.xml)
and the slow board gets the simulator's delay_ms.

Figures, per daemon measured (more with --also, in turns): how soon /healthz names the slow
board after the delay begins; each worker's longest time between two passes and its longest pass;
the longest gap between two lines of every other board's sensor log; the longest time between
two watchdog keep-alives. Exit status 1 when the first daemon misses a goal: named within a
period, no worker gap and no sensor-log gap over two periods, the watchdog fed every half
interval.

Usage: bench/late_board.py DAEMON FIXTURE MODULE [--also DAEMON]... [--slow BOARD]
           [--delay-ms MS] [--seconds S] [--watchdog-s S]
       bench/late_board.py DAEMON --simulated [--also DAEMON]... [--slow BOARD] ...
"""
import argparse
import http.client
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from ipmi_daemon import start_proxy
from ipmi_frozen import BMCS, HealthWatch, WORKERS, start_bmcs, wait_ready
from monitor_daemon import free_port, stop

PERIOD_S = 1
SIM_RACK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "etc", "sim-rack.xml")
WORKER_ELEMENTS = ('<monitor><frequency>%d</frequency><filter><absolute enabled="false"/>'
                   '<relative enabled="false">0</relative></filter></monitor>'
                   '<damage_protection><frequency>%d</frequency></damage_protection>'
                   '<temperature_control><frequency>%d</frequency><fans>'
                   '<set lower="0" upper="30" rpm="3500"/><set lower="30" upper="40" rpm="4500"/>'
                   '</fans></temperature_control>'
                   '<timesync enabled="false"/>' % ((PERIOD_S,) * 3))
LINE_TIME = re.compile(r"^\[\d{4}-\d\d-\d\d (\d\d):(\d\d):(\d\d(?:\.\d+)?)")


def daemon_config(work, boards, slow, slow_port):
    lines = ['<talvor-platformd><bmc backend="ipmi" sdr-cache="%s">' % os.path.join(work, "sdr")]
    for name, port in boards:
        kind = ('subsystem="icb" id="0" type="44"' if name == "icb" else
                'subsystem="proc" id="%s" type="16"' % name[len("proc"):])
        # The slow board's requests take seconds each: they must not time out.
        timing = ('session-timeout-ms="20000" retransmission-timeout-ms="8000"' if name == slow
                  else 'session-timeout-ms="2000" retransmission-timeout-ms="250"')
        lines.append('<board host="127.0.0.1:%d" %s name="%s" user="admin" password-file="%s" '
                     'workarounds="opensesspriv" %s/>'
                     % (slow_port if name == slow else port, kind, name,
                        os.path.join(work, "bmc.pw"), timing))
    lines.append('</bmc><registry listen="127.0.0.1"/>' + WORKER_ELEMENTS + '</talvor-platformd>')
    path = os.path.join(work, "talvor-platformd.xml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def sim_config(work):
    path = os.path.join(work, "talvor-platformd.xml")
    with open(path, "w") as f:
        f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/><registry '
                'listen="127.0.0.1"/>%s</talvor-platformd>\n'
                % (os.path.abspath(SIM_RACK), WORKER_ELEMENTS))
    return path


def sim_delay(port, board, milliseconds):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("PUT", "/api/v1/nodes/simulator/boards/%s/delay_ms" % board,
                 body=json.dumps({"value": milliseconds}),
                 headers={"Content-Type": "application/json"})
    status = conn.getresponse().status
    conn.close()
    if status not in (200, 204):
        raise RuntimeError("setting the simulator's delay answered %d" % status)


def sim_ready(port, proc):
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/healthz")
            ok = conn.getresponse().status == 200
            conn.close()
            if ok:
                return
        except (OSError, http.client.HTTPException):
            pass
        time.sleep(0.2)
    raise RuntimeError("the daemon did not come up")


def line_seconds(path, since):
    """The times (seconds of the day) of the data lines of a sensor log from SINCE on."""
    times = []
    with open(path) as f:
        for line in f:
            match = LINE_TIME.match(line)
            if match:
                t = int(match.group(1)) * 3600 + int(match.group(2)) * 60 + float(match.group(3))
                if t >= since:
                    times.append(t)
    return times


def day_seconds(wall):
    local = time.localtime(wall)
    return local.tm_hour * 3600 + local.tm_min * 60 + local.tm_sec + (wall % 1)


def max_gap(times):
    return max((b - a for a, b in zip(times, times[1:])), default=float("inf"))


class Rig:
    """What differs between the two racks: the configuration, the wait for the daemon, the
    switch of the slow board's delay and the labels of the other boards (None: every board
    with a sensor log but the slow one)."""

    def __init__(self, config, ready, slow, others):
        self.config, self.ready, self.slow, self.others = config, ready, slow, others


def measure(daemon_path, work, rig, args):
    log_dir = tempfile.mkdtemp(prefix="log-", dir=work)
    notify_path = os.path.join(work, "notify-%d" % free_port())
    notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    notify.bind(notify_path)
    port = free_port()
    env = dict(os.environ, NOTIFY_SOCKET=notify_path, WATCHDOG_USEC=str(int(args.watchdog_s * 1e6)))
    daemon = subprocess.Popen([daemon_path, "-c", rig.config, "-l", log_dir, "-p", str(port)],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    watch = None
    try:
        rig.ready(port, daemon)
        watch = HealthWatch(port, args.slow)
        watch.start()
        time.sleep(3 * PERIOD_S)
        rig.slow(port, True)  # the delay begins
        delayed, delayed_wall = time.monotonic(), time.time()
        feeds = []
        notify.settimeout(0.1)
        while time.monotonic() < delayed + args.seconds:
            try:
                if b"WATCHDOG=1" in notify.recv(4096):
                    feeds.append(time.monotonic())
            except socket.timeout:
                pass
        rig.slow(port, False)  # and ends
        watch.halt.set()
        watch.join(timeout=15)
        named = next((seen - delayed for seen, down in watch.board_down
                      if down and seen >= delayed), None)
        workers = {}
        for worker in WORKERS:
            seen = [s for s in watch.passes[worker] if s[0] >= delayed]
            moments = [delayed] + [s[0] for s in seen]
            workers[worker] = (max_gap(moments), max((s[2] for s in seen), default=float("inf")))
        since = day_seconds(delayed_wall) + 1
        logs = {}
        sensors = os.path.join(log_dir, "sensors")
        others = rig.others
        if others is None:  # every board's log but the slow one's
            others = [f[:-len(".log")] for f in sorted(os.listdir(sensors)) if f.endswith(".log")
                      and f != bmc_label(args.slow) + ".log"]
        for label in others:
            path = os.path.join(sensors, label + ".log")
            logs[label] = max_gap(line_seconds(path, since)) if os.path.exists(path) else None
        return {"named": named, "workers": workers, "logs": logs,
                "feeds": max_gap([delayed] + feeds), "feed_count": len(feeds)}
    finally:
        if watch is not None:
            watch.halt.set()
        stop(daemon)
        notify.close()
        shutil.rmtree(log_dir, ignore_errors=True)


def bmc_label(name):
    """The label (and sensor log name) of the board NAME of either rack."""
    return "icb_0" if name == "icb" else "%s_%s" % (name.rstrip("0123456789"),
                                                    name[len(name.rstrip("0123456789")):])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("fixture", nargs="?")
    parser.add_argument("module", nargs="?")
    parser.add_argument("--simulated", action="store_true")
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("--slow")
    parser.add_argument("--delay-ms", type=float)
    parser.add_argument("--seconds", type=float, default=15)
    parser.add_argument("--watchdog-s", type=float, default=4)
    args = parser.parse_args()

    if args.simulated:
        return report(args, simulated(args), "the simulated rack's 9 boards")
    return report(args, over_ipmi(args), "%d ipmi_sim BMCs" % BMCS)


def simulated(args):
    args.slow = args.slow or "proc1"
    args.delay_ms = args.delay_ms if args.delay_ms is not None else 5000
    work = tempfile.mkdtemp(prefix="talvor-bench-late-board-")
    try:
        rig = Rig(sim_config(work), sim_ready,
                  lambda port, on: sim_delay(port, args.slow, int(args.delay_ms) if on else 0),
                  None)
        return [(d, measure(d, work, rig, args)) for d in [args.daemon] + args.also]
    finally:
        shutil.rmtree(work, ignore_errors=True)


def over_ipmi(args):
    args.slow = args.slow or "proc16"
    args.delay_ms = args.delay_ms if args.delay_ms is not None else 2000
    work = tempfile.mkdtemp(prefix="talvor-bench-late-board-")
    run_dir = os.path.join(work, "run")
    proxy = None
    try:
        boards = start_bmcs(args.fixture, args.module, run_dir, work)
        with open(os.open(os.path.join(work, "bmc.pw"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write("secret\n")
        slow_server = dict(boards)[args.slow]
        proxy, mapping = start_proxy([slow_server], args.delay_ms, start_off=True)
        # Each SIGUSR1 turns the relay's delay on or off.
        rig = Rig(daemon_config(work, boards, args.slow, mapping[slow_server]), wait_ready,
                  lambda port, on: proxy.send_signal(signal.SIGUSR1),
                  [bmc_label(name) for name, _ in boards if name != args.slow])
        return [(d, measure(d, work, rig, args)) for d in [args.daemon] + args.also]
    finally:
        stop(proxy)
        if args.fixture:
            subprocess.run([sys.executable, args.fixture, "stop", run_dir],
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


def report(args, results, rack):
    load = os.getloadavg()
    print("one slow board (%s, +%g ms per call) among %s, passes every %d s, watchdog %g s, "
          "%g s measured; %d CPUs, load %.1f"
          % (args.slow, args.delay_ms, rack, PERIOD_S, args.watchdog_s, args.seconds,
             os.cpu_count(), load[0]))
    missed = []
    for n, (daemon, r) in enumerate(results):
        print("  %s" % daemon)
        print("    /healthz names %s: %s" % (args.slow, "after %.2f s" % r["named"]
                                             if r["named"] is not None else "never"))
        for worker, (gap, longest) in r["workers"].items():
            print("    %-20s longest time between passes %6.2f s, longest pass %6.2f s"
                  % (worker, gap, longest))
        gaps = [g for g in r["logs"].values() if g is not None]
        print("    sensor logs of the other %d boards: longest gap %.2f s%s"
              % (len(r["logs"]), max(gaps) if gaps else float("inf"),
                 "" if len(gaps) == len(r["logs"]) else " (%d without lines)"
                 % (len(r["logs"]) - len(gaps))))
        print("    watchdog: %d keep-alives, longest time between two %.2f s"
              % (r["feed_count"], r["feeds"]))
        if n == 0:
            # The first pass that begins after the delay names it at its deadline (half a
            # period): up to a period's wait and a pass in course, plus that.
            if r["named"] is None or r["named"] > 2 * PERIOD_S:
                missed.append("named within two periods")
            if any(gap > 2 * PERIOD_S for gap, _ in r["workers"].values()):
                missed.append("every worker passes within two periods")
            if len(gaps) != len(r["logs"]) or max(gaps) > 2 * PERIOD_S:
                missed.append("no sensor-log gap over two periods")
            if r["feeds"] > args.watchdog_s / 2 + 0.5:
                missed.append("the watchdog fed every half interval")
    if missed:
        print("  missed: " + ", ".join(missed))
        return 1
    print("  every goal met by the first daemon")
    return 0


if __name__ == "__main__":
    sys.exit(main())
