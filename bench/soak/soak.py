#!/usr/bin/env python3
"""Hours of faults against the real daemon, with invariants judged all the time.

The daemon runs on a generated rack (BOARDS x SENSORS, thermal model on, every worker at 1 s)
while a seeded fault driver takes boards away and back, delays a board's reads beyond the
period, makes the fan board refuse writes, walks rails across each of their limits and back,
drives temperatures over HNR, heats boards and offsets their clocks; clients come and go (GETs
and PUTs, event streams, stalled streams, /metrics every second) and the log directory is
rotated as logrotate does (files moved, then SIGHUP). At the end: a report (report.txt,
report.json) of counts and violations, and soak.png.

Usage: soak.py --daemon BIN [--minutes M] [--out DIR] [--seed N] [--inject fans-low]
Exit status: 0 without violations, 1 with any, 2 when the run itself could not be made.
Everything listens on 127.0.0.1 on a free port; the daemon is stopped by its PID.
"""
import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

import checks  # noqa: E402
import report  # noqa: E402
from daemon_api import Client, free_port, parse_metrics, worker_passes  # noqa: E402
from driver import Driver  # noqa: E402
from load import Load  # noqa: E402
from rack import Rack, config_xml  # noqa: E402

WARMUP_FRACTION = 0.2
# Growth allowed per hour after the warm-up; judged only when that part is long enough for a
# slope per hour to mean something.
GROWTH_BOUNDS = {"rss_mb": 2.0, "fds": 10.0, "threads": 2.0}
MIN_SLOPE_MINUTES = 15


def proc_stats(pid):
    with open("/proc/%d/status" % pid) as f:
        status = dict(line.split(":", 1) for line in f if ":" in line)
    rss_mb = int(status["VmRSS"].split()[0]) / 1024.0
    return rss_mb, len(os.listdir("/proc/%d/fd" % pid)), int(status["Threads"])


class Sampler:
    """Once a second: /healthz, /metrics and the process's RSS, descriptors and threads; feeds
    the fan and health checks."""

    def __init__(self, port, pid, fan_check, health_check, stop_event):
        self.client = Client(port)
        self.pid = pid
        self.fan_check = fan_check
        self.health_check = health_check
        self.stop_event = stop_event
        self.resources = []  # (time, rss MB, fds, threads)
        self.passes = []  # (time, {worker: passes})
        self.pass_seconds = []  # (time, {worker: last pass seconds})
        self.scrapes = 0
        self.errors = 0
        self.last_passes = {}

    def run(self):
        while not self.stop_event.is_set():
            began = time.monotonic()
            now = time.time()
            try:
                health = self.client.health()
                passes = worker_passes(health)
                self.last_passes = passes
                self.passes.append((now, passes))
                self.pass_seconds.append((now, {w["name"]: w.get("last_pass_seconds")
                                                for w in health.get("workers", [])}))
                self.health_check.sample(now, health)
                metrics = parse_metrics(self.client.metrics(),
                                        ["temperature", "fan_reference", "fans_full_speed",
                                         "board_up"])
                self.scrapes += 1
                self.fan_check.sample(now, passes, metrics)
            except (OSError, RuntimeError, ValueError):
                self.errors += 1
            try:
                self.resources.append((now,) + proc_stats(self.pid))
            except (OSError, KeyError, ValueError):
                pass
            self.stop_event.wait(max(0.0, 1.0 - (time.monotonic() - began)))


class Rotator:
    """As logrotate does: every file of the log directory moved to NAME.N, then SIGHUP. The
    configuration is rewritten first with the time sync's delta changed (2 or 3 s, which no
    check depends on); a daemon that reloads its configuration on SIGHUP (its /healthz has a
    "configuration" generation) must have taken it before its monitor has ended RELOAD_PASSES
    more passes, and successfully."""

    RELOAD_PASSES = 5

    def __init__(self, port, log_dir, pid, interval, driver, config, rack_file, violations):
        self.client = Client(port)
        self.config = config
        self.rack_file = rack_file
        self.log_dir = log_dir
        self.pid = pid
        self.interval = interval
        self.driver = driver
        self.violations = violations
        self.count = 0
        self.reloads = 0
        self.stop_event = threading.Event()

    def generation(self):
        health = self.client.health()
        configuration = health.get("configuration")
        if not isinstance(configuration, dict) or "generation" not in configuration:
            return None, health, None
        return configuration["generation"], health, configuration

    def run(self):
        while not self.stop_event.wait(self.interval):
            try:
                self.rotate()
            except (OSError, RuntimeError, ValueError) as error:
                self.driver.record("rotation_error", error=str(error))

    def rotate(self):
        self.count += 1
        paths = [os.path.join(self.log_dir, "talvor-platformd.log")]
        sensors = os.path.join(self.log_dir, "sensors")
        paths += [os.path.join(sensors, n) for n in os.listdir(sensors) if n.endswith(".log")]
        for path in paths:
            if os.path.exists(path):
                os.rename(path, "%s.%d" % (path, self.count))
        with open(self.config + ".new", "w") as f:
            f.write(config_xml(self.rack_file, timesync_delta=2 + self.count % 2))
        os.rename(self.config + ".new", self.config)
        before, health, _ = self.generation()
        os.kill(self.pid, signal.SIGHUP)
        sent = time.time()
        self.driver.record("rotation", files=len(paths))
        if before is None:
            return
        limit = worker_passes(health).get("monitor", 0) + self.RELOAD_PASSES
        while not self.stop_event.is_set():
            generation, health, configuration = self.generation()
            if generation is not None and generation > before:
                self.reloads += 1
                if not configuration.get("last_reload_successful", True):
                    self.violations.add("reload_refused", sent, "SIGHUP %d: %s" % (
                        self.count, configuration))
                return
            if worker_passes(health).get("monitor", 0) >= limit:
                self.violations.add("reload_missing", sent, "SIGHUP %d: generation still %s "
                                    "after %d monitor passes" % (self.count, before,
                                                                 self.RELOAD_PASSES))
                return
            time.sleep(0.2)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--daemon", required=True)
    parser.add_argument("--minutes", type=float, default=60)
    parser.add_argument("--out", default="soak-out")
    parser.add_argument("--seed", type=int, default=None)
    parser.add_argument("--boards", type=int, default=20)
    parser.add_argument("--sensors", type=int, default=50)
    parser.add_argument("--rate", type=int, default=300, help="GETs and PUTs per second")
    parser.add_argument("--rotate-seconds", type=float, default=None,
                        help="default: 180, or a third of a run shorter than 10 minutes")
    parser.add_argument("--inject", choices=["fans-low"], default=None,
                        help="a violation on purpose: a client holds the fans at 2500 RPM")
    args = parser.parse_args()
    # A stopped soak still stops its daemon (the finally below).
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(2))

    seed = args.seed if args.seed is not None else int(time.time()) % 100000
    duration = args.minutes * 60.0
    rotate = args.rotate_seconds or (180.0 if duration >= 600 else duration / 3.0)
    out = os.path.abspath(args.out)
    shutil.rmtree(out, ignore_errors=True)
    log_dir = os.path.join(out, "log")
    os.makedirs(log_dir)
    rack = Rack(args.boards, args.sensors, seed)
    with open(os.path.join(out, "rack.xml"), "w") as f:
        f.write(rack.xml())
    config = os.path.join(out, "talvor-platformd.xml")
    with open(config, "w") as f:
        f.write(config_xml("rack.xml"))
    port = free_port()
    print("soak: seed %d, %.1f min, %d x %d sensors, port %d, out %s" % (
        seed, args.minutes, args.boards, args.sensors, port, out), flush=True)

    stderr = open(os.path.join(out, "stderr.txt"), "w")
    daemon = subprocess.Popen([args.daemon, "-c", config, "-l", log_dir, "-p", str(port)],
                              stdout=subprocess.DEVNULL, stderr=stderr)
    violations = checks.Violations(os.path.join(out, "violations.txt"))
    try:
        probe = Client(port, timeout=2)
        deadline = time.monotonic() + 30
        while True:
            if daemon.poll() is not None:
                print("soak: the daemon exited with %d at start" % daemon.returncode)
                return 2
            try:
                if worker_passes(probe.health()).get("monitor", 0) >= 1:
                    break
            except (OSError, RuntimeError, ValueError):
                pass
            if time.monotonic() > deadline:
                print("soak: the daemon did not answer /healthz within 30 s")
                return 2
            time.sleep(0.2)
        probe.close()

        started = time.time()
        driver = Driver(port, rack, seed, duration, os.path.join(out, "driver.log"), violations,
                        inject=args.inject)
        fan_check = checks.FanCheck(violations, driver)
        health_check = checks.HealthCheck(violations, driver)
        load = Load(port, rack, seed, rate=args.rate)
        sampler = Sampler(port, daemon.pid, fan_check, health_check, load.stop_event)
        rotator = Rotator(port, log_dir, daemon.pid, rotate, driver, config, "rack.xml",
                          violations)
        threads = [threading.Thread(target=sampler.run, daemon=True),
                   threading.Thread(target=rotator.run, daemon=True)]
        driver.start()
        load.start()
        for thread in threads:
            thread.start()

        end = started + duration
        last_note = started
        while time.time() < end and daemon.poll() is None:
            time.sleep(1)
            if time.time() - last_note >= 300:
                last_note = time.time()
                print("soak: %.0f min, %d violations" % ((last_note - started) / 60,
                                                       len(violations.items)), flush=True)
        # The driver undoes its faults in its last seconds; give it until they are undone.
        deadline = time.time() + 60
        while not driver.quiet() and time.time() < deadline:
            time.sleep(0.5)
        driver.stop()
        rotator.stop_event.set()
        load.stop()
        for thread in threads:
            thread.join(timeout=30)
        final_passes = sampler.last_passes.get("monitor", 0)
        try:
            final_passes = worker_passes(Client(port).health()).get("monitor", final_passes)
        except (OSError, RuntimeError, ValueError):
            pass
        crashed = daemon.poll() is not None
        if crashed:
            violations.add("daemon_exited", time.time(), "exit status %d during the run" %
                           daemon.returncode)
        else:
            daemon.send_signal(signal.SIGTERM)
            try:
                status = daemon.wait(timeout=30)
            except subprocess.TimeoutExpired:
                daemon.kill()
                status = daemon.wait()
                violations.add("stop", time.time(), "no exit within 30 s of SIGTERM")
            if status != 0:
                violations.add("stop", time.time(), "exit status %d after SIGTERM" % status)

        # The files.
        logs = checks.SensorLogs(log_dir, rack)
        for path, number, what in logs.faults:
            violations.add("sensor_log_torn", time.time(), "%s:%d: %s" % (
                os.path.relpath(path, out), number, what))
        lines_judged = checks.check_sensor_lines(logs, driver, final_passes, violations)
        crossings = checks.check_crossings(driver, logs, log_dir, load.checker, violations)
        hnr_expected = sum(1 for r in driver.hnr_results if r.get("ok"))
        streamed_downs = sum(load.checker.power_downs.values())
        if streamed_downs < hnr_expected and len(load.checker.gaps) <= 1:
            violations.add("power_down_events", time.time(), "%d power-downs, %d events" % (
                hnr_expected, streamed_downs))
        warmup = duration * WARMUP_FRACTION
        slopes = {}
        for index, key in enumerate(("rss_mb", "fds", "threads"), 1):
            slopes[key] = checks.slope_per_hour([(r[0], r[index]) for r in sampler.resources],
                                                warmup)
        judged_slopes = duration - warmup >= MIN_SLOPE_MINUTES * 60
        if judged_slopes:
            for key, bound in GROWTH_BOUNDS.items():
                if slopes[key] is not None and slopes[key] > bound:
                    violations.add("resource_growth", time.time(), "%s grew %.2f per hour "
                                   "after the warm-up (bound %s)" % (key, slopes[key], bound))
        summary = {
            "seed": seed, "minutes": args.minutes, "inject": args.inject,
            "boards": args.boards, "sensors": args.sensors, "started": started,
            "faults": driver.counts, "crossings": crossings,
            "hnr": driver.hnr_results, "power_down_events": streamed_downs,
            "requests": load.latencies.statuses, "request_errors": load.latencies.errors,
            "clients": load.counts, "checked_stream_connects": load.checker.connects,
            "checked_notifications": load.checker.notifications,
            "rotations": rotator.count, "reloads": rotator.reloads, "scrapes": sampler.scrapes,
            "sampler_errors": sampler.errors, "monitor_passes": final_passes,
            "sensor_log_files": logs.files, "sensor_line_passes_judged": lines_judged,
            "fan_samples_judged": fan_check.judged, "health_samples_judged": health_check.judged,
            "slopes_per_hour": slopes, "slopes_judged": judged_slopes,
            "growth_bounds": GROWTH_BOUNDS, "warmup_seconds": warmup,
            "violations": violations.items, "violations_by_kind": violations.by_kind(),
        }
        with open(os.path.join(out, "report.json"), "w") as f:
            json.dump(summary, f, indent=1, default=str)
        with open(os.path.join(out, "series.json"), "w") as f:
            json.dump({"resources": sampler.resources, "pass_seconds": sampler.pass_seconds,
                       "latency": load.latencies.series()}, f)
        text = report.text(summary)
        with open(os.path.join(out, "report.txt"), "w") as f:
            f.write(text)
        print(text, flush=True)
        plot = report.plot(os.path.join(out, "soak.png"), sampler.resources,
                           sampler.pass_seconds, load.latencies.series(), started)
        print("soak: report %s, plot %s" % (os.path.join(out, "report.txt"), plot))
        return 1 if violations.items else 0
    finally:
        if daemon.poll() is None:
            daemon.kill()
            daemon.wait()
        stderr.close()


if __name__ == "__main__":
    sys.exit(main())
