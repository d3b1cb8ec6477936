#!/usr/bin/env python3
"""The monitor pass of the real daemon: a simulated rack of BOARDS x SENSORS changing readings,
both change filters off, the daemon pinned to one CPU, with and without one events client
(curl -N on /api/v1/events). The pass time comes from the daemon's /healthz; the figure is the
median pass divided by the number of sensors. Beside it, the daemon's CPU time (all its threads,
as the scheduler counts it) over a few seconds without polls, per pass and sensor: work moved off
the pass, such as the events' JSON written after it, still shows there.

Usage: bench/monitor_daemon.py DAEMON [DAEMON...] [--boards N] [--sensors N] [--passes N]
                               [--cpu N] [--client-cpu N]
Several daemons (for example a build from before a change) are measured in turns, side by side.
Everything listens on 127.0.0.1 on a free port; every process started is stopped by its PID.
"""
import argparse
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def stop(proc):
    """SIGTERM to a process of ours that still runs, SIGKILL if it does not end in 15 s."""
    if proc is not None and proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def rack_xml(boards, sensors):
    # Voltages with a nominal value wobble a little on every read, so every reading moves and
    # every pass notifies every sensor.
    lines = ['<rack thermal="1">']
    for b in range(1, boards + 1):
        lines.append('<board address="proc:%d" type="PROC" name="proc%d">' % (b, b))
        for s in range(1, sensors + 1):
            lines.append('<sensor id="%d" name="Rail %d" type="VOLTAGE" units="V" nominal="12" '
                         'lnr="10" lc="10.5" lnc="11" hnc="13" hc="13.5" hnr="14" value="12"/>'
                         % (s, s))
        lines.append("</board>")
    lines.append("</rack>")
    return "\n".join(lines) + "\n"


CONFIG = """<talvor-platformd>
  <bmc backend="simulator" rack="rack.xml"/>
  <registry listen="127.0.0.1"/>
  <monitor><frequency>1</frequency>
    <filter><absolute enabled="false"/><relative enabled="false"/></filter></monitor>
  <damage_protection enabled="false"/>
  <temperature_control enabled="false"/>
  <timesync enabled="false"/>
</talvor-platformd>
"""


CPU_WINDOW_SECONDS = 8


def monitor_status(port):
    with urllib.request.urlopen("http://127.0.0.1:%d/healthz" % port, timeout=5) as answer:
        workers = json.loads(answer.read())["workers"]
    return next(w for w in workers if w["name"] == "monitor")


def cpu_seconds(pid):
    """The time the threads of process PID ran, in seconds (the scheduler's own count, in
    nanoseconds: the clock ticks of /proc/PID/stat are too coarse for a pass)."""
    total = 0
    for task in os.listdir("/proc/%d/task" % pid):
        try:
            with open("/proc/%d/task/%s/schedstat" % (pid, task)) as f:
                total += int(f.read().split()[0])
        except OSError:
            pass  # a thread that ended meanwhile
    return total / 1e9


def measure(daemon, directory, cpu, client_cpu, with_client, passes):
    """The monitor's pass times in seconds, one per pass, after two passes of warm-up, and the
    daemon's CPU seconds per pass over those passes."""
    port = free_port()
    log_dir = os.path.join(directory, "log-%d" % port)
    os.makedirs(log_dir)
    proc = subprocess.Popen(["taskset", "-c", str(cpu), daemon, "-c",
                             os.path.join(directory, "talvor-platformd.xml"), "-l", log_dir,
                             "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    client = None
    try:
        deadline = time.monotonic() + 30
        while True:
            try:
                monitor_status(port)
                break
            except (OSError, StopIteration, ValueError):
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("the daemon did not come up: " + daemon)
                time.sleep(0.1)
        if with_client:
            client = subprocess.Popen(["taskset", "-c", str(client_cpu), "curl", "-sN",
                                       "http://127.0.0.1:%d/api/v1/events?path=boards" % port],
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        times = []
        seen = monitor_status(port)["passes"]
        deadline = time.monotonic() + 10 + 3 * (passes + 2)
        while len(times) < passes + 2 and time.monotonic() < deadline:
            time.sleep(0.2)  # a few polls per pass: each is a request the daemon serves
            status = monitor_status(port)
            if status["passes"] != seen:
                seen = status["passes"]
                times.append(status["last_pass_seconds"])
        # The CPU time over a window without polls, so that it is the passes' own (and the
        # events'), not the requests'.
        first = monitor_status(port)["passes"]
        cpu_before = cpu_seconds(proc.pid)
        time.sleep(CPU_WINDOW_SECONDS)
        cpu_after = cpu_seconds(proc.pid)
        window_passes = monitor_status(port)["passes"] - first
        if with_client and client.poll() is not None:
            raise RuntimeError("the events client ended early")
        cpu_per_pass = ((cpu_after - cpu_before) / window_passes if window_passes > 0
                        else float("nan"))
        return times[2:], cpu_per_pass
    finally:
        for p in (client, proc):
            stop(p)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemons", nargs="+")
    parser.add_argument("--boards", type=int, default=10)
    parser.add_argument("--sensors", type=int, default=100)
    parser.add_argument("--passes", type=int, default=15)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--cpu", type=int, default=1)
    parser.add_argument("--client-cpu", type=int, default=2)
    args = parser.parse_args()

    directory = tempfile.mkdtemp(prefix="talvor-bench-monitor-")
    try:
        with open(os.path.join(directory, "rack.xml"), "w") as f:
            f.write(rack_xml(args.boards, args.sensors))
        with open(os.path.join(directory, "talvor-platformd.xml"), "w") as f:
            f.write(CONFIG)
        count = args.boards * args.sensors
        results = {}
        cpu = {}
        # In turns, so a slow moment of the machine falls on every daemon alike.
        for _ in range(args.rounds):
            for daemon in args.daemons:
                for with_client in (True, False):
                    key = (daemon, with_client)
                    times, cpu_per_pass = measure(daemon, directory, args.cpu, args.client_cpu,
                                                  with_client, args.passes)
                    results.setdefault(key, []).extend(times)
                    cpu.setdefault(key, []).append(cpu_per_pass)
        print("monitor pass of the daemon, %d x %d sensors, filters off, daemon on CPU %d"
              % (args.boards, args.sensors, args.cpu))
        print("%-50s %-7s %7s %14s %7s %14s" % ("daemon", "client", "passes", "us per sensor",
                                                 "ms", "cpu us/sensor"))
        for (daemon, with_client), times in results.items():
            median = statistics.median(times) if times else float("nan")
            cpu_median = statistics.median(cpu[(daemon, with_client)])
            print("%-50s %-7s %7d %14.3f %7.2f %14.3f"
                  % (daemon[-50:], "events" if with_client else "none", len(times),
                     median / count * 1e6, median * 1e3, cpu_median / count * 1e6))
    finally:
        shutil.rmtree(directory, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
