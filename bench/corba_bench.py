"""The CORBA bench: sequential reads of one sensor leaf from the daemon over CORBA beside a bare
servant of the same interface (same ORB options, same CPU, one run each), the same leaf over HTTP
keep-alive, a fresh client's reads while 50 connections stall mid-request, and the daemon's idle
RSS with and without <corba>.

Usage: corba_bench.py BUILD_DIR   (CPU=N picks the CPU everything runs on; CALLS=N)
"""

import os
import socket
import subprocess
import sys
import tempfile
import time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build")
SOURCE = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
DAEMON = os.path.join(BUILD, "bin", "talvor-platformd")
BARE = os.path.join(BUILD, "bench", "corba_bare_servant")
CLIENT = os.path.join(BUILD, "bench", "corba_get_bench")
LEAF = "boards/icb/sensors/ID_1/value"
CALLS = int(os.environ.get("CALLS", "20000"))
CPU = os.environ.get("CPU", str(sorted(os.sched_getaffinity(0))[-1]))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def pinned(args):
    return ["taskset", "-c", CPU] + args


def wait_port(port, proc, timeout=15):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise SystemExit("exited early: %s" % proc.args)
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.1)
    raise SystemExit("port %d never opened" % port)


def start_daemon(workdir, corba_port=None):
    http_port = free_port()
    corba = '<corba endpoint="giop:tcp:127.0.0.1:%d"/>' % corba_port if corba_port else ""
    config = os.path.join(workdir, "daemon-%s.xml" % ("corba" if corba_port else "plain"))
    with open(config, "w") as f:
        f.write('<talvor-platformd><bmc backend="simulator" rack="%s"/>'
                '<registry listen="127.0.0.1"/>%s</talvor-platformd>\n'
                % (os.path.join(SOURCE, "etc", "sim-rack.xml"), corba))
    logdir = os.path.join(workdir, "log-%d" % http_port)
    proc = subprocess.Popen(pinned([DAEMON, "-c", config, "-l", logdir, "-p", str(http_port)]),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_port(http_port, proc)
    if corba_port:
        wait_port(corba_port, proc)
    return proc, http_port


def stop(proc):
    proc.terminate()
    try:
        proc.wait(timeout=20)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def measure(args):
    out = subprocess.run(pinned([CLIENT] + args), capture_output=True, text=True, timeout=600)
    if out.returncode != 0:
        raise SystemExit("client failed: %s %s" % (args, out.stderr))
    rate, p50, p99, worst = (float(x) for x in out.stdout.split())
    return rate, p50, p99, worst


def rss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    with tempfile.TemporaryDirectory(prefix="talvor-corba-bench-") as workdir:
        corba_port = free_port()
        daemon, http_port = start_daemon(workdir, corba_port)
        bare_port = free_port()
        bare = subprocess.Popen(pinned([BARE, str(bare_port)]), stdout=subprocess.DEVNULL)
        try:
            wait_port(bare_port, bare)
            url = "corbaloc::127.0.0.1:%d/TalvorRegistry"
            rows = [("daemon over CORBA", measure(["--corba", url % corba_port, "--path", LEAF,
                                                   "--calls", str(CALLS)])),
                    ("bare servant", measure(["--corba", url % bare_port, "--path", LEAF,
                                              "--calls", str(CALLS)])),
                    ("daemon over HTTP keep-alive",
                     measure(["--http", "127.0.0.1:%d" % http_port, "--path", LEAF,
                              "--calls", str(CALLS)])),
                    ("daemon over CORBA, 50 stalled",
                     measure(["--corba", url % corba_port, "--path", LEAF, "--calls", "100",
                              "--stalled", "50", "--stall-at", "127.0.0.1:%d" % corba_port]))]
        finally:
            stop(bare)
        time.sleep(3)
        rss_on = rss_kb(daemon.pid)
        stop(daemon)
        plain, _ = start_daemon(workdir)
        time.sleep(3)
        rss_off = rss_kb(plain.pid)
        stop(plain)

    print("CPU %s, %d sequential GetDouble calls of %s (the HTTP row: GET of the same node)"
          % (CPU, CALLS, LEAF))
    print("%-32s %10s %8s %8s %8s" % ("", "calls/s", "p50 us", "p99 us", "max us"))
    for name, (rate, p50, p99, worst) in rows:
        print("%-32s %10.0f %8.1f %8.1f %8.1f" % (name, rate, p50, p99, worst))
    daemon_row, bare_row = rows[0][1], rows[1][1]
    print("daemon / bare servant: calls/s %.2fx (goal >= 0.9x), p99 %.2fx (goal <= 1.5x)"
          % (daemon_row[0] / bare_row[0], daemon_row[2] / bare_row[2]))
    print("50 stalled connections: p99 of 100 fresh gets %.3f ms (goal <= 50 ms)"
          % (rows[3][1][2] / 1000))
    print("idle RSS: <corba> on %d kB, off %d kB (+%d kB)" % (rss_on, rss_off, rss_on - rss_off))


if __name__ == "__main__":
    main()
