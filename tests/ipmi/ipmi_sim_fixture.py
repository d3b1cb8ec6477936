#!/usr/bin/env python3
"""Starts and steers simulated BMCs (ipmi_sim) on free 127.0.0.1 ports for the IPMI tests.

  ipmi_sim_fixture.py start RUNDIR DESC [--module SO]    one "NAME PORT CONSOLE PID" line per BMC
  ipmi_sim_fixture.py start RUNDIR --count N --kind KIND [--module SO]
  ipmi_sim_fixture.py cmd RUNDIR NAME WORDS...           a console command; prints its answer
  ipmi_sim_fixture.py set RUNDIR NAME SENSOR RAW [MC]    sets a sensor's raw reading
  ipmi_sim_fixture.py freeze|thaw RUNDIR NAME            SIGSTOP / SIGCONT
  ipmi_sim_fixture.py stop RUNDIR [NAME]                 SIGTERM, SIGKILL after 2.5 s
  ipmi_sim_fixture.py list RUNDIR

DESC holds one BMC a line: NAME KIND [SATELLITE-IPMB...]. KIND names kinds/KIND.kind beside
this script (or a path without the extension). Every signal goes to a PID recorded in
RUNDIR/NAME/pid and only while that PID still runs ipmi_sim.
"""

import argparse
import os
import shlex
import signal
import socket
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
USER, PASSWORD = "admin", "secret"
SENSOR_TYPES = {"temperature": 0x01, "voltage": 0x02, "current": 0x03, "fan": 0x04, "power": 0x08}
UNITS = {"C": 1, "V": 4, "A": 5, "W": 6, "RPM": 18}
FORMATS = {"unsigned": 0, "1c": 1, "2c": 2}
DEFAULT_OPTIONS = "netfn=0x30 rd=0x20 wr=0x21 follow=0x40:0x68:8:2"
READY_TIMEOUT = 15.0


class FixtureError(Exception):
    pass


# ---------------------------------------------------------------- board kinds and records


def load_kind(kind):
    path = kind if os.path.sep in kind else os.path.join(HERE, "kinds", kind)
    path += ".kind"
    info = {"mc": "0x01 no-device-sdrs 0x01 1 0x00 0x9f 0x00b0c1 0x0001", "product": kind,
            "sensors": []}
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            words = shlex.split(line, comments=True)
            if not words:
                continue
            try:
                if words[0] == "mc":
                    info["mc"] = " ".join(words[1:])
                elif words[0] == "product":
                    info["product"] = words[1]
                elif words[0] == "sensor":
                    info["sensors"].append(parse_sensor(words[1:]))
                else:
                    raise ValueError("unknown keyword " + words[0])
            except (ValueError, IndexError, KeyError) as e:
                raise FixtureError("%s:%d: %s" % (path, lineno, e))
    return info


def parse_sensor(w):
    # NUM TYPE NAME UNITS M B BEXP REXP FORMAT NOMINAL LNR LC LNC UNC UC UNR
    if len(w) != 16:
        raise ValueError("a sensor line has 16 fields")
    s = {"num": int(w[0], 0), "type": SENSOR_TYPES[w[1]], "name": w[2], "units": UNITS[w[3]],
         "m": int(w[4]), "b": int(w[5]), "bexp": int(w[6]), "rexp": int(w[7]),
         "format": FORMATS[w[8]]}
    s["nominal"] = to_raw(s, float(w[9]))
    s["thresholds"] = [to_raw(s, float(v)) for v in w[10:16]]  # LNR LC LNC UNC UC UNR
    return s


def to_raw(s, real):
    raw = round((real / 10 ** s["rexp"] - s["b"] * 10 ** s["bexp"]) / s["m"])
    lo, hi = (-128, 127) if s["format"] else (0, 255)
    if not lo <= raw <= hi:
        raise ValueError("%g does not fit sensor %d" % (real, s["num"]))
    return raw & 0xff


def full_sensor_record(s, owner):
    t = s["thresholds"]
    m, b = s["m"] & 0x3ff, s["b"] & 0x3ff
    name = s["name"].encode()[:16]
    body = [
        owner, 0x00, s["num"],
        0x07, 0x01,            # entity: system board, instance 1
        0x7f,                  # initialisation: scanning, events, thresholds, hysteresis, type
        0x68,                  # auto re-arm, hysteresis and thresholds readable and settable
        s["type"], 0x01,       # threshold based
        0x00, 0x70, 0x00, 0x70,  # no events; all six comparisons returned
        0x3f, 0x3f,            # readable and settable thresholds
        s["format"] << 6, s["units"], 0x00,
        0x00,                  # linear
        m & 0xff, (m >> 8) << 6,
        b & 0xff, (b >> 8) << 6,
        0x00,
        ((s["rexp"] & 0xf) << 4) | (s["bexp"] & 0xf),
        0x01,                  # nominal reading given
        s["nominal"], 0xff, 0x00, 0xff, 0x00,
        t[5], t[4], t[3], t[0], t[1], t[2],
        0x00, 0x00, 0x00, 0x00, 0x00,
        0xc0 | len(name),
    ] + list(name)
    return [0x00, 0x00, 0x51, 0x01, len(body)] + body


def fru_data(product, serial):
    def field(text):
        data = text.encode()[:63]
        return [0xc0 | len(data)] + list(data)

    area = [0x01, 0x00, 0x19, 0x00, 0x00, 0x00]  # version, length (set below), lang, mfg time
    for text in ("Talvor", product, serial, "PN-" + product, ""):
        area += field(text)
    area.append(0xc1)
    while (len(area) + 1) % 8:
        area.append(0x00)
    area.append(0)
    area[1] = len(area) // 8
    area[-1] = (-sum(area)) & 0xff
    header = [0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00]
    header.append((-sum(header)) & 0xff)
    return header + area


def hexbytes(data):
    return " ".join("0x%02x" % v for v in data)


def emu_commands(kind, satellites):
    lines = ["mc_setbmc 0x20"]
    controllers = [0x20] + satellites
    for mc in controllers:
        lines.append("mc_add 0x%02x %s" % (mc, kind["mc"]))
    for mc in controllers:
        lines.append("sel_enable 0x%02x 1000 0x0a" % mc)
        fru = fru_data(kind["product"], "SN-0x%02x" % mc)
        lines.append("mc_add_fru_data 0x%02x 0 %d data %s" % (mc, len(fru), hexbytes(fru)))
        for s in kind["sensors"]:
            lines.append("main_sdr_add 0x20 " + hexbytes(full_sensor_record(s, mc)))
            t = s["thresholds"]
            lines.append("sensor_add 0x%02x 0 %d 0x%02x 0x01" % (mc, s["num"], s["type"]))
            lines.append("sensor_set_threshold 0x%02x 0 %d settable 111111 %s"
                         % (mc, s["num"], hexbytes([t[5], t[4], t[3], t[0], t[1], t[2]])))
            lines.append("sensor_set_value 0x%02x 0 %d 0x%02x 0" % (mc, s["num"], s["nominal"]))
    for mc in reversed(controllers):
        lines.append("mc_enable 0x%02x" % mc)
    return "\n".join(lines) + "\n"


# ---------------------------------------------------------------- processes


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    try:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]
    finally:
        s.close()


def free_port_pair():
    # UDP for IPMI and TCP for the console; retried so the two never collide with each other.
    for _ in range(50):
        udp, tcp = free_port(socket.SOCK_DGRAM), free_port(socket.SOCK_STREAM)
        if udp != tcp:
            return udp, tcp
    raise FixtureError("no free ports")


def read_pid(bmcdir):
    try:
        with open(os.path.join(bmcdir, "pid")) as f:
            return int(f.read().strip())
    except (OSError, ValueError):
        return None


def is_our_sim(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            argv0 = f.read().split(b"\0")[0]
        with open("/proc/%d/stat" % pid) as f:
            state = f.read().rsplit(")", 1)[1].split()[0]
    except OSError:
        return False
    return os.path.basename(argv0) == b"ipmi_sim" and state != "Z"


def launch(rundir, name, kind_name, satellites, module):
    kind = load_kind(kind_name)
    bmcdir = os.path.join(rundir, name)
    os.makedirs(os.path.join(bmcdir, "state"), exist_ok=True)
    port, console = free_port_pair()
    hook = os.path.join(HERE, "chassis_hook.sh")
    with open(os.path.join(bmcdir, "power"), "w") as f:
        f.write("1\n")
    open(os.path.join(bmcdir, "chassis.log"), "a").close()
    conf = [
        'name "%s"' % name,
        "startlan 1",
        "  addr 127.0.0.1 %d" % port,
        "  priv_limit admin",
    ] + ["  allowed_auths_%s none md2 md5 straight" % p
         for p in ("callback", "user", "operator", "admin")] + [
        "  guid %032x" % (0xa1b2c3d40000 + port),
        "endlan",
        'chassis_control "%s %s"' % (hook, bmcdir),
        'user 1 true "" "test" user 10 none md2 md5 straight',
        'user 2 true "%s" "%s" admin 10 none md2 md5 straight' % (USER, PASSWORD),
        "console 127.0.0.1 %d" % console,
    ]
    if module:
        conf.append('loadlib "%s" "%s"' % (module, DEFAULT_OPTIONS))
    with open(os.path.join(bmcdir, "lan.conf"), "w") as f:
        f.write("\n".join(conf) + "\n")
    with open(os.path.join(bmcdir, "bmc.emu"), "w") as f:
        f.write(emu_commands(kind, satellites))
    with open(os.path.join(bmcdir, "ports"), "w") as f:
        f.write("%d %d\n" % (port, console))
    fifo = os.path.join(bmcdir, "stdin")
    if not os.path.exists(fifo):
        os.mkfifo(fifo)
    # A FIFO held open read-write: ipmi_sim quits on EOF and aborts on a non-pollable stdin.
    stdin = os.open(fifo, os.O_RDWR)
    log = open(os.path.join(bmcdir, "sim.log"), "ab")
    proc = subprocess.Popen(
        ["ipmi_sim", "-c", "lan.conf", "-f", "bmc.emu", "-s", os.path.join(bmcdir, "state"), "-n"],
        cwd=bmcdir, stdin=stdin, stdout=log, stderr=subprocess.STDOUT, start_new_session=True,
        restore_signals=False)  # keeps SIGPIPE ignored: a console client may hang up early
    os.close(stdin)
    log.close()
    with open(os.path.join(bmcdir, "pid"), "w") as f:
        f.write("%d\n" % proc.pid)
    return {"name": name, "port": port, "console": console, "pid": proc.pid, "dir": bmcdir}


def ipmi_ping(port):
    cmd = ["ipmi-raw", "-D", "LAN_2_0", "-h", "127.0.0.1:%d" % port, "-u", USER, "-p", PASSWORD,
           "-l", "admin", "-W", "opensesspriv", "--session-timeout=1000",
           "--retransmission-timeout=200", "0", "06", "01"]
    return subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=10)


def wait_ready(bmc):
    deadline = time.monotonic() + READY_TIMEOUT
    while time.monotonic() < deadline:
        if not is_our_sim(bmc["pid"]):
            raise ExitedAtStart("%s exited at start; see %s/sim.log" % (bmc["name"], bmc["dir"]))
        try:
            console_command(bmc["console"], "")
        except OSError:
            time.sleep(0.05)
            continue
        if ipmi_ping(bmc["port"]).returncode == 0:
            return
        time.sleep(0.1)
    raise FixtureError("%s did not answer within %.0f s" % (bmc["name"], READY_TIMEOUT))


class ExitedAtStart(FixtureError):
    pass


def wait_ready_relaunching(rundir, bmc, entry, module, attempts=3):
    # A free port can be taken by a parallel test between our probe and the simulator's bind.
    for attempt in range(attempts):
        try:
            wait_ready(bmc)
            return bmc
        except ExitedAtStart:
            if attempt + 1 == attempts:
                raise
            name, kind, sats = entry
            bmc = launch(rundir, name, kind, sats, module)
    return bmc


def console_command(port, command):
    with socket.create_connection(("127.0.0.1", port), timeout=3) as s:
        def until_prompt():
            data = b""
            while not data.endswith(b"> "):
                chunk = s.recv(4096)
                if not chunk:
                    break
                data += chunk
            return data

        until_prompt()
        if not command:
            return ""
        s.sendall(command.encode() + b"\n")
        answer = until_prompt().decode(errors="replace").replace("\r", "")
        lines = answer.split("\n")[1:-1]  # drop the echo and the prompt
        text = "\n".join(lines).strip()
        if "**" in text:
            raise FixtureError("%s: %s" % (command, text))
        return text


def bmc_dirs(rundir, name=None):
    if name:
        return [os.path.join(rundir, name)]
    try:
        return sorted(os.path.join(rundir, d) for d in os.listdir(rundir)
                      if os.path.isfile(os.path.join(rundir, d, "pid")))
    except OSError:
        return []


def stop(rundir, name=None):
    pids = []
    for d in bmc_dirs(rundir, name):
        pid = read_pid(d)
        if pid and is_our_sim(pid):
            try:
                os.kill(pid, signal.SIGCONT)  # a frozen one cannot act on SIGTERM
                os.kill(pid, signal.SIGTERM)
                pids.append(pid)
            except ProcessLookupError:
                pass
    deadline = time.monotonic() + 2.5
    while pids and time.monotonic() < deadline:
        pids = [p for p in pids if is_our_sim(p)]
        time.sleep(0.02)
    for p in pids:
        if is_our_sim(p):
            os.kill(p, signal.SIGKILL)


def console_port(rundir, name):
    with open(os.path.join(rundir, name, "ports")) as f:
        return int(f.read().split()[1])


def signal_bmc(rundir, name, sig):
    pid = read_pid(os.path.join(rundir, name))
    if not pid or not is_our_sim(pid):
        raise FixtureError("%s is not running" % name)
    os.kill(pid, sig)


def start(rundir, entries, module):
    os.makedirs(rundir, exist_ok=True)
    started = []
    try:
        for name, kind, sats in entries:
            started.append(launch(rundir, name, kind, sats, module))
        for i, (name, kind, sats) in enumerate(entries):
            started[i] = wait_ready_relaunching(rundir, started[i], (name, kind, sats), module)
    except Exception:
        for bmc in started:
            stop(rundir, bmc["name"])
        raise
    for bmc in started:
        print("%s %d %d %d" % (bmc["name"], bmc["port"], bmc["console"], bmc["pid"]))


def parse_desc(path):
    entries = []
    with open(path) as f:
        for lineno, line in enumerate(f, 1):
            words = line.split("#", 1)[0].split()
            if not words:
                continue
            if len(words) < 2:
                raise FixtureError("%s:%d: NAME KIND [SATELLITE...]" % (path, lineno))
            entries.append((words[0], words[1], [int(w, 0) for w in words[2:]]))
    return entries


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("action", choices=["start", "cmd", "set", "freeze", "thaw", "stop", "list"])
    p.add_argument("rundir")
    p.add_argument("args", nargs="*")
    p.add_argument("--count", type=int)
    p.add_argument("--kind", default="proc")
    p.add_argument("--module", default=os.environ.get("TALVOR_IPMI_SIM_MODULE", ""))
    a = p.parse_args(argv)
    rundir = os.path.abspath(a.rundir)
    if a.action == "start":
        if a.count:
            entries = [("bmc%d" % i, a.kind, []) for i in range(1, a.count + 1)]
        elif len(a.args) == 1:
            entries = parse_desc(a.args[0])
        else:
            raise FixtureError("start needs DESC or --count N")
        start(rundir, entries, a.module)
    elif a.action == "cmd":
        print(console_command(console_port(rundir, a.args[0]), " ".join(a.args[1:])))
    elif a.action == "set":
        name, sensor, raw = a.args[0], a.args[1], a.args[2]
        mc = a.args[3] if len(a.args) > 3 else "0x20"
        console_command(console_port(rundir, name), "sensor_set_value %s 0 %s %s 0"
                        % (mc, sensor, raw))
    elif a.action in ("freeze", "thaw"):
        signal_bmc(rundir, a.args[0], signal.SIGSTOP if a.action == "freeze" else signal.SIGCONT)
    elif a.action == "stop":
        stop(rundir, a.args[0] if a.args else None)
    elif a.action == "list":
        for d in bmc_dirs(rundir):
            pid = read_pid(d)
            with open(os.path.join(d, "ports")) as f:
                port, console = f.read().split()
            print("%s %s %s %d %s" % (os.path.basename(d), port, console, pid or 0,
                                      "running" if pid and is_our_sim(pid) else "stopped"))
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except FixtureError as e:
        print("ipmi_sim_fixture: %s" % e, file=sys.stderr)
        sys.exit(1)
