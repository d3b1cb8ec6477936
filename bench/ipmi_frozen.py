#!/usr/bin/env python3
"""One frozen BMC under client load: the daemon with backend="ipmi" on 16 simulated BMCs (a fan
board and 15 processing boards), its monitor, temperature control and damage protection passing
every second, while 16 keep-alive HTTP clients GET sensor leaves: most of them on healthy
boards, a few on the board whose BMC is then frozen (SIGSTOP) for a while and thawed (SIGCONT).

Figures: the healthy GETs' p50/p99/max before, during and after the freeze; the frozen board's
answers during the freeze (errors, and how long they took); the time from SIGCONT until its leaf
reads again; the workers' pass times from /healthz during the freeze. Exit status 1 when a goal
is missed: healthy p99 under 50 ms in every phase and every healthy answer right; every frozen
answer an error within the session timeout; a read again within one reconnect interval plus one
session timeout of SIGCONT; at most one slow pass per worker (never longer than the timeout plus
a little), and the workers passing on time.

Every client is a process of its own (no shared interpreter lock in the figures), on one
keep-alive connection; times are CLOCK_MONOTONIC, the same in every process.

Usage: bench/ipmi_frozen.py DAEMON FIXTURE MODULE [--frozen BOARD] [--clients N]
           [--frozen-clients N] [--seconds S] [--freeze-at S] [--freeze-for S] [--rate R]
           [--timeout-ms MS] [--reconnect-s S] [--keep-log DIR]
       bench/ipmi_frozen.py client PORT UNTIL RATE PATH=VALUE...   (one client; used by the above)
"""
import argparse
import http.client
import importlib.util
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

from monitor_daemon import free_port, stop

BMCS = 16  # icb (the fans), proc2 ... proc16
KINDS = {"icb": "fan", "proc": "proc"}  # the fixture's board kinds
WORKERS = ("monitor", "temperature_control", "damage_protection")
HEALTHY_P99_MS = 50.0
PERIOD_S = 1


# ---------------------------------------------------------------- one client (its own process)


def run_client(port, until, rate, targets):
    """GETs TARGETS (path, expected value) in turn until UNTIL; one line per answer on stdout:
    sent latency status verdict, verdict being ok, error (the answer names a failed read),
    wrong (a value other than expected) or lost (no answer)."""
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    lines = []
    due = time.monotonic()
    i = 0
    while time.monotonic() < until:
        path, expected = targets[i % len(targets)]
        i += 1
        sent = time.monotonic()
        status, verdict = 0, "lost"
        try:
            conn.request("GET", path)
            answer = conn.getresponse()
            body = answer.read()
            status = answer.status
            verdict = judge(status, body, expected)
        except (OSError, http.client.HTTPException):
            conn.close()
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        lines.append("%.6f %.6f %d %s" % (sent, time.monotonic() - sent, status, verdict))
        if rate > 0:
            due += 1.0 / rate
            time.sleep(max(0.0, due - time.monotonic()))
    conn.close()
    sys.stdout.write("\n".join(lines) + "\n")


def judge(status, body, expected):
    if status != 200:
        return "error"
    try:
        answer = json.loads(body)
    except ValueError:
        return "wrong"
    if "error" in answer:
        return "error"
    value = answer.get("value")
    if not isinstance(value, (int, float)) or abs(value - expected) > 0.01:
        return "wrong"
    return "ok"


# ---------------------------------------------------------------- the rack and the daemon


def load_fixture(path):
    found = importlib.util.spec_from_file_location("ipmi_sim_fixture", path)
    module = importlib.util.module_from_spec(found)
    found.loader.exec_module(module)
    return module


def nominal_values(fixture, kind):
    """The readings a board of KIND starts with: each sensor's nominal value."""
    return {s["num"]: (s["m"] * s["nominal"] + s["b"] * 10 ** s["bexp"]) * 10 ** s["rexp"]
            for s in fixture.load_kind(kind)["sensors"]}


def start_bmcs(fixture, module, run_dir, work):
    desc = os.path.join(work, "rack.desc")
    with open(desc, "w") as f:
        f.write("icb %s\n" % KINDS["icb"])
        for i in range(2, BMCS + 1):
            f.write("proc%d %s\n" % (i, KINDS["proc"]))
    out = subprocess.run([sys.executable, fixture, "start", run_dir, desc, "--module", module],
                         check=True, capture_output=True, text=True, timeout=120).stdout
    return [(line.split()[0], int(line.split()[1])) for line in out.splitlines()]


def daemon_config(work, boards, timeout_ms, reconnect_s):
    lines = ['<talvor-platformd><bmc backend="ipmi" sdr-cache="%s" reconnect-s="%d">'
             % (os.path.join(work, "sdr"), reconnect_s)]
    for name, port in boards:
        kind = ('subsystem="icb" id="0" type="44"' if name == "icb" else
                'subsystem="proc" id="%s" type="16"' % name[len("proc"):])
        lines.append('<board host="127.0.0.1:%d" %s name="%s" user="admin" password-file="%s" '
                     'workarounds="opensesspriv" session-timeout-ms="%d" '
                     'retransmission-timeout-ms="250"/>'
                     % (port, kind, name, os.path.join(work, "bmc.pw"), timeout_ms))
    lines.append('</bmc><registry listen="127.0.0.1"/>'
                 '<monitor><frequency>%d</frequency></monitor>'
                 '<damage_protection><frequency>%d</frequency></damage_protection>'
                 '<temperature_control><frequency>%d</frequency><fans>'
                 '<set lower="0" upper="30" rpm="3500"/><set lower="30" upper="40" rpm="4500"/>'
                 '</fans></temperature_control>'
                 '<timesync enabled="false"/></talvor-platformd>' % ((PERIOD_S,) * 3))
    path = os.path.join(work, "talvor-platformd.xml")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return path


class HealthWatch(threading.Thread):
    """Polls /healthz every 50 ms: each worker pass seen (when, its time, failed reads) and the
    moments the frozen board is reported down and up again."""

    def __init__(self, port, frozen):
        super().__init__(daemon=True)
        self.port = port
        self.frozen = frozen
        # (seen, passes, last_pass_seconds, failed_reads, failed_passes)
        self.passes = {w: [] for w in WORKERS}
        self.board_down = []  # (seen, down)
        self.errors = 0
        self.halt = threading.Event()

    def poll(self, conn):
        conn.request("GET", "/healthz")
        body = json.loads(conn.getresponse().read())
        now = time.monotonic()
        for w in body["workers"]:
            seen = self.passes.get(w["name"])
            if seen is not None and (not seen or seen[-1][1] != w["passes"]):
                seen.append((now, w["passes"], w["last_pass_seconds"], w["failed_reads"],
                             w["failed_passes"]))
        down = any(r.startswith("board %s is down" % self.frozen)
                   for r in body.get("reasons", []))
        if not self.board_down or self.board_down[-1][1] != down:
            self.board_down.append((now, down))

    def run(self):
        conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        while not self.halt.wait(0.05):
            try:
                self.poll(conn)
            except (OSError, http.client.HTTPException, ValueError, KeyError):
                self.errors += 1
                conn.close()
                conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=10)
        conn.close()


def wait_ready(port, proc):
    """Until /healthz answers and every board is in the tree."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline and proc.poll() is None:
        try:
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=5)
            conn.request("GET", "/api/v1/nodes/boards")
            children = json.loads(conn.getresponse().read()).get("children", [])
            conn.close()
            if len(children) == BMCS:
                return
        except (OSError, http.client.HTTPException, ValueError):
            pass
        time.sleep(0.2)
    raise RuntimeError("the daemon did not come up with %d boards" % BMCS)


# ---------------------------------------------------------------- figures


def percentile(values, fraction):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]


def latency_line(what, answers):
    ms = [a[1] * 1e3 for a in answers]
    if not ms:
        return "  %-28s no answers" % what, None
    p99 = percentile(ms, 0.99)
    return ("  %-28s %6d GETs  p50 %6.2f  p99 %6.2f  max %7.2f ms"
            % (what, len(ms), statistics.median(ms), p99, max(ms))), p99


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "client":
        port, until, rate = int(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
        targets = [(t.split("=")[0], float(t.split("=")[1])) for t in sys.argv[5:]]
        run_client(port, until, rate, targets)
        return 0

    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("fixture")
    parser.add_argument("module")
    parser.add_argument("--frozen", default="proc16", help="the board whose BMC is frozen")
    parser.add_argument("--clients", type=int, default=16)
    parser.add_argument("--frozen-clients", type=int, default=4)
    parser.add_argument("--seconds", type=float, default=28)
    parser.add_argument("--freeze-at", type=float, default=8)
    parser.add_argument("--freeze-for", type=float, default=10)
    parser.add_argument("--rate", type=float, default=0, help="GETs per second per client; 0: "
                        "each client sends its next GET as soon as it has the answer")
    parser.add_argument("--timeout-ms", type=int, default=2000)
    parser.add_argument("--reconnect-s", type=int, default=2)
    parser.add_argument("--keep-log", help="a directory to copy the daemon's log to")
    args = parser.parse_args()
    timeout = args.timeout_ms / 1e3

    work = tempfile.mkdtemp(prefix="talvor-bench-ipmi-frozen-")
    run_dir = os.path.join(work, "run")
    daemon = None
    clients = []
    watch = None
    frozen_pid = None
    fixture = None
    try:
        boards = start_bmcs(args.fixture, args.module, run_dir, work)
        with open(os.open(os.path.join(work, "bmc.pw"), os.O_WRONLY | os.O_CREAT, 0o600),
                  "w") as f:
            f.write("secret\n")
        # Signalled here, not through the fixture's command, so the moments are exact.
        fixture = load_fixture(args.fixture)
        frozen_pid = fixture.read_pid(os.path.join(run_dir, args.frozen))
        if frozen_pid is None or not fixture.is_our_sim(frozen_pid):
            raise RuntimeError("no simulator runs for " + args.frozen)
        port = free_port()
        log_dir = os.path.join(work, "log")
        os.mkdir(log_dir)
        daemon = subprocess.Popen(
            [args.daemon, "-c", daemon_config(work, boards, args.timeout_ms, args.reconnect_s),
             "-l", log_dir, "-p", str(port)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_ready(port, daemon)
        watch = HealthWatch(port, args.frozen)
        watch.start()
        time.sleep(2 * PERIOD_S)  # the workers' first passes

        healthy = [name for name, _ in boards if name != args.frozen]
        kinds = {kind: nominal_values(fixture, kind) for kind in KINDS.values()}

        def targets(board):
            return ["/api/v1/nodes/boards/%s/sensors/ID_%d/value=%r" % (board, s, v)
                    for s, v in kinds[KINDS["icb" if board == "icb" else "proc"]].items()]

        start = time.monotonic()
        until = start + args.seconds
        for c in range(args.clients):
            frozen_client = c < args.frozen_clients
            board = args.frozen if frozen_client else healthy[c % len(healthy)]
            proc = subprocess.Popen([sys.executable, os.path.abspath(__file__), "client",
                                     str(port), "%.6f" % until, str(args.rate)] + targets(board),
                                    stdout=subprocess.PIPE, text=True)
            clients.append((frozen_client, board, proc))
        time.sleep(max(0.0, start + args.freeze_at - time.monotonic()))
        os.kill(frozen_pid, signal.SIGSTOP)
        frozen_at = time.monotonic()
        time.sleep(max(0.0, frozen_at + args.freeze_for - time.monotonic()))
        os.kill(frozen_pid, signal.SIGCONT)
        thawed_at = time.monotonic()

        answers = {True: [], False: []}
        for frozen_client, board, proc in clients:
            out, _ = proc.communicate(timeout=args.seconds + 60)
            for line in out.splitlines():
                sent, latency, status, verdict = line.split()
                answers[frozen_client].append(
                    (float(sent), float(latency), int(status), verdict, board))
        watch.halt.set()
        watch.join(timeout=15)
        return report(args, timeout, start, frozen_at, thawed_at, answers, watch, port)
    finally:
        if frozen_pid is not None and fixture.is_our_sim(frozen_pid):
            os.kill(frozen_pid, signal.SIGCONT)
        for _, _, proc in clients:
            stop(proc)
        if watch is not None:
            watch.halt.set()
        stop(daemon)
        subprocess.run([sys.executable, args.fixture, "stop", run_dir],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if args.keep_log:
            shutil.copytree(os.path.join(work, "log"), args.keep_log, dirs_exist_ok=True)
        shutil.rmtree(work, ignore_errors=True)


def report(args, timeout, start, frozen_at, thawed_at, answers, watch, port):
    missed = []
    healthy, frozen = answers[False], answers[True]
    load = os.getloadavg()
    print("one BMC frozen under %d clients (%d on the frozen board), %d ipmi_sim BMCs, session "
          "timeout %.1f s, reconnect %d s, %s; %d CPUs, load %.1f"
          % (args.clients, args.frozen_clients, BMCS, timeout, args.reconnect_s,
             "%g GETs/s per client" % args.rate if args.rate else "closed loop",
             os.cpu_count(), load[0]))
    print("  freeze at %.1f s for %.1f s of %.0f s" % (frozen_at - start, thawed_at - frozen_at,
                                                        args.seconds))

    # A GET belongs to the phase in which it was sent.
    phases = [("before", start, frozen_at), ("during", frozen_at, thawed_at),
              ("after", thawed_at, float("inf"))]
    print("  healthy boards' GETs:")
    for name, begin, end in phases:
        chosen = [a for a in healthy if begin <= a[0] < end]
        line, p99 = latency_line(name, chosen)
        print(line)
        if p99 is None or p99 >= HEALTHY_P99_MS:
            missed.append("healthy p99 %s the freeze" % name)
    slow = sorted(a for a in healthy if a[1] * 1e3 >= HEALTHY_P99_MS)
    if slow:
        print("  healthy GETs over %g ms: %d; %s" % (HEALTHY_P99_MS, len(slow), ", ".join(
            "%s sent at %+.3f s, %.0f ms" % (a[4], a[0] - frozen_at, a[1] * 1e3)
            for a in slow[:12])))
    not_ok = [a for a in healthy if a[3] != "ok"]
    if not_ok:
        missed.append("healthy answers not right")
        print("  healthy answers not right: %d (%s)"
              % (len(not_ok), ", ".join(sorted({"%d %s" % (a[2], a[3]) for a in not_ok}))))

    during = [a for a in frozen if frozen_at <= a[0] < thawed_at]
    kinds = {}
    for a in during:
        kinds["%d %s" % (a[2], a[3])] = kinds.get("%d %s" % (a[2], a[3]), 0) + 1
    print("  frozen board's GETs during the freeze: %s" % (
        ", ".join("%d x %s" % (n, k) for k, n in sorted(kinds.items())) or "none"))
    if during:
        ms = [a[1] * 1e3 for a in during]
        print("    latency p50 %.2f  p99 %.2f  max %.1f ms (limit: the timeout, %.0f ms)"
              % (statistics.median(ms), percentile(ms, 0.99), max(ms), timeout * 1e3))
        slow = sorted(a for a in during if a[1] > 0.1)
        print("    over 100 ms: %s" % (", ".join("sent at +%.3f s, %.0f ms" % (
            a[0] - frozen_at, a[1] * 1e3) for a in slow) or "none"))
    # An answer sent just before the freeze may still come back right; one sent after it may not.
    late_ok = [a for a in during
               if a[3] != "error" and a[0] > frozen_at + 0.01 and a[0] + a[1] < thawed_at]
    if not during or late_ok:
        missed.append("frozen board's answers are errors")
    if during and max(a[1] for a in during) > timeout + 0.1:
        missed.append("frozen board's errors within the timeout")

    first_ok = min((a[0] + a[1] for a in frozen if a[3] == "ok" and a[0] + a[1] > thawed_at),
                   default=None)
    limit = args.reconnect_s + timeout
    if first_ok is None:
        print("  the frozen board's leaf never read again")
        missed.append("frozen board reads again")
    else:
        print("  frozen board's leaf read again %.2f s after SIGCONT (limit: reconnect + "
              "timeout, %.1f s)" % (first_ok - thawed_at, limit))
        if first_ok - thawed_at > limit:
            missed.append("frozen board reads again in time")
        after = [a for a in frozen if a[0] > first_ok]
        print(latency_line("its GETs after that", after)[0])
        bad = [a for a in after if a[3] != "ok"]
        if bad:
            missed.append("frozen board's answers after it read again")
            print("  frozen board's answers not right after it read again: %d of %d"
                  % (len(bad), len(after)))
    downs = ["%s %.2f s" % ("down" if down else "up", seen - frozen_at)
             for seen, down in watch.board_down[1:]]
    print("  /healthz on %s, from the freeze: %s"
          % (args.frozen, ", ".join(downs) or "no change"))

    print("  worker passes from /healthz (period %d s):" % PERIOD_S)
    for worker in WORKERS:
        seen = watch.passes[worker]
        before = [s[2] for s in seen if start <= s[0] < frozen_at]
        # A pass seen within its own length after the freeze began during it.
        during_w = [s for s in seen if frozen_at < s[0] <= thawed_at + 0.1]
        times = [s[2] for s in during_w]
        if not before or not times:
            missed.append("%s passes" % worker)
            print("    %-20s no passes seen" % worker)
            continue
        usual = statistics.median(before)
        slow = [t for t in times if t > usual * 10 + 0.05]
        # Between two passes: the period, the pass itself and the poll's 50 ms.
        gaps = [b[0] - a[0] for a, b in zip(during_w, during_w[1:])]
        expected = int((thawed_at - frozen_at) / (PERIOD_S + usual)) - 1
        failed_reads = during_w[-1][3] - seen[0][3]
        failed_passes = during_w[-1][4] - seen[0][4]
        print("    %-20s before: median %6.2f ms; during: %2d passes, median %6.2f ms, max %7.1f "
              "ms, %d slow, longest gap %.2f s; failed: %d reads, %d passes"
              % (worker, usual * 1e3, len(times), statistics.median(times) * 1e3,
                 max(times) * 1e3, len(slow), max(gaps, default=0), failed_reads, failed_passes))
        if len(slow) > 1 or max(times) > timeout + 0.25 or len(times) < expected - 1:
            missed.append("%s passes on time" % worker)
    if watch.errors:
        print("  /healthz polls that failed: %d" % watch.errors)
        missed.append("/healthz answers")

    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    conn.request("GET", "/api/v1/nodes/boards")
    boards = json.loads(conn.getresponse().read()).get("children", [])
    conn.close()
    if len(boards) != BMCS:
        print("  boards in the tree at the end: %d of %d" % (len(boards), BMCS))
        missed.append("no board lost")
    if missed:
        print("  MISSED: " + "; ".join(missed))
        return 1
    print("  every goal met")
    return 0


if __name__ == "__main__":
    sys.exit(main())
