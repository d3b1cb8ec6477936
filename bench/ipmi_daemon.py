#!/usr/bin/env python3
"""The daemon's own monitor pass over simulated BMCs (ipmi_sim), pass times from /healthz, next
to ipmi-sensors on the same BMCs: a serial sweep and one ipmi-sensors per BMC run in parallel.
The daemon on all BMCs is measured beside the daemon on the slowest BMC alone (the one whose
ipmi-sensors median is the longest); then both again behind a UDP proxy that delays every
request by DELAY ms. Only the monitor runs: damage protection, temperature control and time sync
are off, so the pass is the monitor's alone. Daemons run in turns, so a slow moment of the
machine falls on each alike; more daemons (--also, for example a build from before a change) are
measured in the same turns, and the goals are judged on the first. Each figure is the median of
every pass of its kind, with the range of the rounds' own medians. --sim-cpus and --daemon-cpus
(taskset lists) keep the simulators and the daemons on CPUs of their own, as BMCs on other
machines would be; by default all share every CPU. Exit status 1 when a goal is missed.

Usage: bench/ipmi_daemon.py DAEMON FIXTURE [--also DAEMON]... [--bmcs N] [--passes N]
                            [--sweeps N] [--rounds N] [--delay-ms MS] [--sim-cpus LIST]
                            [--daemon-cpus LIST]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from monitor_daemon import free_port, monitor_status, stop

HERE = os.path.dirname(os.path.abspath(__file__))
TIMEOUT_MS = 1000


def tool_command(port, cache):
    return ["ipmi-sensors", "-D", "LAN_2_0", "-h", "127.0.0.1:%d" % port, "-u", "admin", "-p",
            "secret", "-l", "admin", "-W", "opensesspriv", "--sdr-cache-directory=" + cache,
            "--quiet-cache"]


def timed_tool(port, cache):
    start = time.monotonic()
    subprocess.run(tool_command(port, cache), check=True, stdout=subprocess.DEVNULL, timeout=30)
    return time.monotonic() - start


def parallel_tools(ports, cache):
    start = time.monotonic()
    procs = [subprocess.Popen(tool_command(p, cache), stdout=subprocess.DEVNULL) for p in ports]
    for p in procs:
        if p.wait(timeout=30) != 0:
            raise RuntimeError("ipmi-sensors failed in the parallel run")
    return time.monotonic() - start


def daemon_config(work, boards):
    lines = ['<talvor-platformd><bmc backend="ipmi" sdr-cache="%s">' % os.path.join(work, "sdr")]
    for name, port in boards:
        lines.append('<board host="127.0.0.1:%d" subsystem="proc" id="%s" type="16" name="%s" '
                     'user="admin" password-file="%s" workarounds="opensesspriv" '
                     'session-timeout-ms="%d" retransmission-timeout-ms="250"/>'
                     % (port, name[len("bmc"):], name, os.path.join(work, "bmc.pw"), TIMEOUT_MS))
    lines.append('</bmc><registry listen="127.0.0.1"/>'
                 '<monitor><frequency>1</frequency></monitor>'
                 '<damage_protection enabled="false"/><temperature_control enabled="false"/>'
                 '<timesync enabled="false"/></talvor-platformd>')
    path = os.path.join(work, "talvor-platformd-%d.xml" % free_port())
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


def daemon_passes(daemon, work, boards, passes, cpus=None):
    """The monitor's pass times in seconds after two passes of warm-up; on CPUS when given."""
    port = free_port()
    log_dir = tempfile.mkdtemp(prefix="log-", dir=work)
    pinned = ["taskset", "-c", cpus] if cpus else []
    proc = subprocess.Popen(pinned + [daemon, "-c", daemon_config(work, boards), "-l", log_dir,
                                      "-p", str(port)],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 60
        while True:
            try:
                seen = monitor_status(port)["passes"]
                break
            except (OSError, StopIteration, ValueError):
                if time.monotonic() > deadline or proc.poll() is not None:
                    raise RuntimeError("the daemon did not come up: " + daemon)
                time.sleep(0.1)
        times = []
        deadline = time.monotonic() + 20 + 5 * (passes + 2)
        while len(times) < passes + 2 and time.monotonic() < deadline:
            time.sleep(0.05)
            status = monitor_status(port)
            if status["passes"] != seen:
                seen = status["passes"]
                times.append(status["last_pass_seconds"])
        if len(times) < passes + 2:
            raise RuntimeError("the monitor made %d passes in time" % len(times))
        return times[2:]
    finally:
        stop(proc)


def start_proxy(ports, delay_ms, start_off=False):
    proc = subprocess.Popen([sys.executable, os.path.join(HERE, "udp_delay_proxy.py"),
                             "--delay-ms", str(delay_ms)] + (["--start-off"] if start_off else [])
                            + [str(p) for p in ports],
                            stdout=subprocess.PIPE, text=True)
    mapping = {}
    for line in proc.stdout:
        words = line.split()
        if words == ["ready"]:
            return proc, mapping
        mapping[int(words[0])] = int(words[1])
    stop(proc)
    raise RuntimeError("the delay proxy did not start")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("fixture")
    parser.add_argument("--also", action="append", default=[])
    parser.add_argument("--bmcs", type=int, default=16)
    parser.add_argument("--passes", type=int, default=7)
    parser.add_argument("--sweeps", type=int, default=5)
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--delay-ms", type=float, default=10.0)
    parser.add_argument("--sim-cpus")
    parser.add_argument("--daemon-cpus")
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="talvor-bench-ipmi-daemon-")
    run_dir = os.path.join(work, "run")
    proxy = None
    try:
        out = subprocess.run([sys.executable, args.fixture, "start", run_dir, "--count",
                              str(args.bmcs), "--kind", "proc"], check=True,
                             capture_output=True, text=True, timeout=120).stdout
        boards = [(line.split()[0], int(line.split()[1])) for line in out.splitlines()]
        if args.sim_cpus:
            for line in out.splitlines():
                subprocess.run(["taskset", "-a", "-p", "-c", args.sim_cpus, line.split()[3]],
                               check=True, stdout=subprocess.DEVNULL)
        with open(os.open(os.path.join(work, "bmc.pw"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write("secret\n")
        cache = os.path.join(work, "tools-cache")
        os.mkdir(cache, 0o700)
        ports = [port for _, port in boards]

        for port in ports:  # fills the tools' SDR cache
            timed_tool(port, cache)
        serial, parallel, single = [], [], {port: [] for port in ports}
        for _ in range(args.sweeps):
            times = [timed_tool(port, cache) for port in ports]
            serial.append(sum(times))
            for port, t in zip(ports, times):
                single[port].append(t)
            parallel.append(parallel_tools(ports, cache))
        slowest = max(boards, key=lambda b: statistics.median(single[b[1]]))

        proxy, delayed = start_proxy(ports, args.delay_ms)
        delayed_boards = [(name, delayed[port]) for name, port in boards]
        delayed_slowest = (slowest[0], delayed[slowest[1]])
        delayed_parallel = []
        kinds = {"all": boards, "slowest": [slowest], "all-delayed": delayed_boards,
                 "slowest-delayed": [delayed_slowest]}
        daemons = [args.daemon] + args.also
        rounds = {(daemon, kind): [] for daemon in daemons for kind in kinds}
        for _ in range(args.rounds):
            for kind, chosen in kinds.items():
                for daemon in daemons:
                    rounds[daemon, kind].append(
                        daemon_passes(daemon, work, chosen, args.passes, args.daemon_cpus))
            delayed_parallel.append(parallel_tools([p for _, p in delayed_boards], cache))

        def pass_ms(daemon, kind):
            every = [t for times in rounds[daemon, kind] for t in times]
            each = [statistics.median(times) * 1e3 for times in rounds[daemon, kind]]
            return statistics.median(every) * 1e3, min(each), max(each)

        serial_ms = statistics.median(serial) * 1e3
        parallel_ms = statistics.median(parallel) * 1e3
        delayed_parallel_ms = statistics.median(delayed_parallel) * 1e3
        load = os.getloadavg()
        print("daemon monitor pass over %d ipmi_sim BMCs (monitor only), %d CPUs, load %.1f"
              % (args.bmcs, os.cpu_count(), load[0]))
        if args.sim_cpus or args.daemon_cpus:
            print("  simulators on CPUs %s, daemons on CPUs %s"
                  % (args.sim_cpus or "all", args.daemon_cpus or "all"))
        print("  ipmi-sensors serial sweep:             median %8.2f ms (%d sweeps)"
              % (serial_ms, len(serial)))
        print("  ipmi-sensors, %2d in parallel:          median %8.2f ms"
              % (args.bmcs, parallel_ms))
        titles = {"all": "daemon pass, %2d BMCs:" % args.bmcs,
                  "slowest": "daemon pass, slowest BMC (%s) alone:" % slowest[0],
                  "all-delayed": "daemon pass, %2d BMCs:" % args.bmcs,
                  "slowest-delayed": "daemon pass, slowest BMC alone:"}
        for kind in kinds:
            if kind == "all-delayed":
                print("  with %g ms per request:" % args.delay_ms)
                print("  ipmi-sensors, %2d in parallel:          median %8.2f ms"
                      % (args.bmcs, delayed_parallel_ms))
            for daemon in daemons:
                median, low, high = pass_ms(daemon, kind)
                print("  %-38s median %8.2f ms (rounds %.2f-%.2f, %d passes)%s"
                      % (titles[kind], median, low, high, args.rounds * args.passes,
                         "" if len(daemons) == 1 else " " + daemon))
        missed = False
        for daemon in daemons:
            ms = {kind: pass_ms(daemon, kind)[0] for kind in kinds}
            ratios = [("pass %d / pass 1" % args.bmcs, ms["all"] / ms["slowest"], 1.5),
                      ("pass / serial ipmi-sensors", ms["all"] / serial_ms, 0.1),
                      ("pass / parallel ipmi-sensors", ms["all"] / parallel_ms, None),
                      ("delayed pass %d / pass 1" % args.bmcs,
                       ms["all-delayed"] / ms["slowest-delayed"], 1.5),
                      ("delayed pass / parallel ipmi-sensors",
                       ms["all-delayed"] / delayed_parallel_ms, None)]
            if len(daemons) > 1:
                print("  %s:" % daemon)
            for what, ratio, goal in ratios:
                verdict = ""
                if goal is not None:
                    verdict = " (goal <= %g%s)" % (goal, ", MISSED" if ratio > goal else "")
                    missed = missed or (ratio > goal and daemon == args.daemon)
                print("  ratio %-38s %6.3f%s" % (what + ":", ratio, verdict))
        return 1 if missed else 0
    finally:
        stop(proxy)
        subprocess.run([sys.executable, args.fixture, "stop", run_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
