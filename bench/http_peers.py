#!/usr/bin/env python3
"""Greedy peers against the daemon itself (CONFIG with only 127.0.0.1 and 127.0.0.4 trusted):
127.0.0.3 (untrusted) opens 1,000 connections and asks for 300 event streams on them, and
127.0.0.4 (trusted) keeps opening connections as fast as it can, holding every one admitted;
meanwhile a client from 127.0.0.2 (untrusted) and one from 127.0.0.1 (trusted) each GET a sensor
leaf REQUESTS times on a keep-alive connection. Prints how the greedy connections were answered
and the other clients' p50/p99 latency; exit 1 when one of their requests failed, a p99 is
50 ms or more, or a refused connection did not read its 503.

Usage: bench/http_peers.py DAEMON CONFIG [--requests N]
"""
import argparse
import collections
import os
import resource
import signal
import socket
import subprocess
import sys
import tempfile
import time
import http.client
import multiprocessing


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def status_of(sock):
    sock.settimeout(5)
    try:
        data = sock.recv(256)
    except OSError:
        return "none"
    return data.split(b" ", 2)[1].decode() if data.startswith(b"HTTP/1.1 ") else "closed"


def greedy(port, source, stop, counts):
    """Opens connections from SOURCE until STOP is set: keeps the admitted ones, reads the
    answer of each refused one. COUNTS gets {status: connections}."""
    held, answers = [], collections.Counter()
    while not stop.is_set():
        sock = socket.socket()
        try:
            sock.bind((source, 0))
            sock.connect(("127.0.0.1", port))
            sock.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
        except OSError:
            answers["connect failed"] += 1
            sock.close()
            time.sleep(0.01)
            continue
        status = status_of(sock)
        answers[status] += 1
        if status == "200":
            held.append(sock)
        else:
            sock.close()
    counts.put(dict(answers))
    for sock in held:
        sock.close()


def latencies(port, source, path, requests):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10, source_address=(source, 0))
    times, failed = [], 0
    for _ in range(requests):
        start = time.monotonic()
        try:
            conn.request("GET", path)
            answer = conn.getresponse()
            answer.read()
            failed += answer.status != 200
        except OSError:
            failed += 1
            conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10,
                                              source_address=(source, 0))
        times.append(time.monotonic() - start)
    times.sort()
    return times[len(times) // 2], times[int(len(times) * 0.99)], failed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("daemon")
    parser.add_argument("config")
    parser.add_argument("--requests", type=int, default=2000)
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 8192), hard))
    port = free_port()
    with tempfile.TemporaryDirectory(prefix="talvor-peers-") as log_dir:
        # The shipped configuration trusts all of 127.0.0.0/8; here only 127.0.0.1 is trusted.
        with open(args.config) as f:
            text = f.read()
        config = os.path.join(os.path.dirname(os.path.abspath(args.config)),
                              ".peers-%d.xml" % os.getpid())
        with open(config, "w") as f:
            f.write(text.replace('trusted="127.0.0.0/8,::1/128"',
                                 'trusted="127.0.0.1/32,127.0.0.4/32"'))
        proc = subprocess.Popen([args.daemon, "-c", config, "-l", log_dir, "-p", str(port),
                                 "--listen", "127.0.0.1"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        hostile = []
        try:
            deadline = time.monotonic() + 15
            while latencies(port, "127.0.0.1", "/healthz", 1)[2] != 0:
                if time.monotonic() > deadline:
                    raise RuntimeError("the daemon does not answer")
                time.sleep(0.1)
            for i in range(1000):
                sock = socket.socket()
                sock.bind(("127.0.0.3", 0))
                sock.connect(("127.0.0.1", port))
                path = b"/api/v1/events" if i < 300 else b"/healthz"
                sock.sendall(b"GET " + path + b" HTTP/1.1\r\nHost: x\r\n\r\n")
                hostile.append(sock)
            stop, counts = multiprocessing.Event(), multiprocessing.Queue()
            grabber = multiprocessing.Process(target=greedy,
                                              args=(port, "127.0.0.4", stop, counts))
            grabber.start()
            time.sleep(2)  # it holds its share by now and keeps asking for more
            leaf = "/api/v1/nodes/boards/icb/sensors/ID_5/value"
            results = {source: latencies(port, source, leaf, args.requests)
                       for source in ("127.0.0.2", "127.0.0.1")}
            stop.set()
            greedy_answers = counts.get(timeout=30)
            grabber.join()
            answers = collections.Counter(status_of(sock) for sock in hostile)
        finally:
            for sock in hostile:
                sock.close()
            proc.send_signal(signal.SIGTERM)
            proc.wait(timeout=20)
            os.remove(config)
    print("hostile 127.0.0.3, 1000 connections: " +
          ", ".join("%s x%d" % item for item in sorted(answers.items())))
    print("greedy trusted 127.0.0.4, %d connections: " % sum(greedy_answers.values()) +
          ", ".join("%s x%d" % item for item in sorted(greedy_answers.items())))
    # Every connection was answered, 200 (held) or 503 (refused), nothing else.
    status = int(set(greedy_answers) - {"200", "503"} != set() or
                 set(answers) - {"200", "503"} != set())
    for source, (p50, p99, failed) in results.items():
        print("%s (%s): %d GETs, p50 %.2f ms, p99 %.2f ms, %d failed" %
              (source, "trusted" if source == "127.0.0.1" else "untrusted", args.requests,
               p50 * 1000, p99 * 1000, failed))
        status = status or (failed != 0 or p99 >= 0.05)
    return 1 if status else 0


if __name__ == "__main__":
    sys.exit(main())
