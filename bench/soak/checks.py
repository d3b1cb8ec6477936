"""The invariants: judged while the run goes on (fans, health, power-downs in the driver) and
after it from the files (the log's crossing messages, the sensor logs, the checked events
stream, the resource slopes). Every violation is kept with its time."""
import glob
import os
import re
import threading
import time

import daemon_api
from daemon_api import parse_time
from driver import FAN_LAG_PASSES, LOST_LAG_PASSES, SETTLE_PASSES
from rack import MAX_RPM, required_rpm


class Violations:
    def __init__(self, path):
        self.lock = threading.Lock()
        self.items = []
        self.file = open(path, "w")

    def add(self, kind, when, detail):
        with self.lock:
            self.items.append({"time": when, "kind": kind, "detail": detail})
            self.file.write("%s %s %s\n" % (time.strftime("%H:%M:%S", time.localtime(when)),
                                            kind, detail))
            self.file.flush()

    def by_kind(self):
        out = {}
        for item in self.items:
            out[item["kind"]] = out.get(item["kind"], 0) + 1
        return out


class FanCheck:
    """The fans' reference is never below the table's speed for the hottest valid temperature,
    and at full speed while control is lost (no valid temperature, or the daemon says so). The
    control moves one row per pass, so the bound is the lowest requirement of the last
    FAN_LAG_PASSES passes; full speed for lost control is due after LOST_LAG_PASSES. Not judged while the fan board refuses writes (nothing can set the
    fans then) or for those passes after."""

    def __init__(self, violations, driver):
        self.violations = violations
        self.driver = driver
        self.window = []  # (tc pass, required rpm)
        self.last_ok = True
        self.judged = 0

    def sample(self, when, passes, metrics):
        tc_pass = passes.get("temperature_control")
        if tc_pass is None:
            return
        # What the control can know: /metrics keeps a board's last readings while it is down,
        # and a board held away or late is not read in time, so their temperatures do not count.
        down = {labels.get("board") for labels, v in metrics["board_up"] if v != 1}
        with self.driver.lock:
            down |= {name for name, s in self.driver.board_state.items()
                     if s["away"] or s["delayed"]}
        temperatures = [v for labels, v in metrics["temperature"]
                        if labels.get("board") not in down]
        references = [v for labels, v in metrics["fan_reference"]]
        full_speed = any(v == 1 and labels.get("reason") for labels, v in
                         metrics["fans_full_speed"])
        with self.driver.lock:
            refused = self.driver.fan_write_fail or tc_pass < self.driver.fans_exempt_until
            no_temperature = self.driver.temperatures_invalid
        hottest = max(temperatures) if temperatures and not no_temperature else None
        lost = full_speed or hottest is None
        self.window.append((tc_pass, MAX_RPM if lost else required_rpm(hottest), lost))
        while self.window and self.window[0][0] < tc_pass - FAN_LAG_PASSES:
            self.window.pop(0)
        if refused or not references or self.window[0][0] > tc_pass - FAN_LAG_PASSES:
            return
        floor = min(r for _, r, _ in self.window)
        # Control lost sets full speed at the next pass, without climbing the table.
        recent = [entry for entry in self.window if entry[0] >= tc_pass - LOST_LAG_PASSES]
        if all(entry[2] for entry in recent):
            floor = MAX_RPM
        reference = min(references)
        self.judged += 1
        # 3506 reads back for 3500: compare with a margin of a register count.
        ok = reference >= floor * 0.99
        if not ok and self.last_ok:
            self.violations.add("fans_below_table", when,
                                "fans at %.0f RPM, the table asks at least %d (hottest %s, "
                                "temperature control pass %d)" % (
                                    reference, floor, hottest, tc_pass))
        self.last_ok = ok


class HealthCheck:
    """/healthz names every board the driver holds away once the monitor has had its passes to
    see it, names none that is back and clean, and never says "failing" while a board answers."""

    SETTLE = SETTLE_PASSES

    def __init__(self, violations, driver):
        self.violations = violations
        self.driver = driver
        self.names = {b.name: re.compile(r"\b(%s|%s)\b" % (b.name, b.label))
                      for b in driver.rack.boards}
        self.wrong = set()
        self.judged = 0

    def sample(self, when, health):
        monitor = daemon_api.worker_passes(health).get("monitor", 0)
        reasons = health.get("reasons", [])
        with self.driver.lock:
            states = {name: dict(s) for name, s in self.driver.board_state.items()}
            write_fail = self.driver.fan_write_fail
        wrong = set()
        for name, state in states.items():
            if monitor < state["since_pass"] + self.SETTLE:
                continue
            named = any(self.names[name].search(r) for r in reasons)
            if state["away"] and not named:
                wrong.add((name, "a board away is not named"))
            clean = not (state["away"] or state["delayed"] or not state["powered"] or
                         state["driven"] or
                         (write_fail and name == self.driver.rack.fan_board.name))
            if clean and named:
                wrong.add((name, "a board that answers is named"))
        if health.get("status") == "failing" and any(not s["away"] for s in states.values()):
            wrong.add(("rack", "failing while boards answer"))
        self.judged += 1
        for name, what in wrong - self.wrong:
            self.violations.add("health_disagrees", when, "%s: %s (reasons %s)" % (
                name, what, reasons))
        self.wrong = wrong


# After the run: the files.
def expected_messages(before, after):
    """The crossing message the monitor logs when a reading moves from band BEFORE to AFTER:
    the most severe limit first, upper before lower; or back to normal; or none."""
    up = {"hnr": ["hnr"], "hc": ["hc", "hnr"], "hnc": ["hnc", "hc", "hnr"]}
    down = {"lnr": ["lnr"], "lc": ["lc", "lnr"], "lnc": ["lnc", "lc", "lnr"]}
    for limit in ("hnr", "hc", "hnc"):
        if after in up[limit] and before not in up[limit]:
            return "above " + limit.upper()
    for limit in ("lnr", "lc", "lnc"):
        if after in down[limit] and before not in down[limit]:
            return "below " + limit.upper()
    if after == "normal" and before != "normal":
        return "normal"
    return None


def rotated_in_order(path):
    """PATH's rotated copies (PATH.1 oldest ...) and PATH itself, in the order written."""
    copies = sorted(glob.glob(path + ".*"), key=lambda p: int(p.rsplit(".", 1)[1]))
    return copies + ([path] if os.path.exists(path) else [])


def log_crossings(log_dir, labels):
    """{(board name, id): [message kind, ...]} from the daemon's log files, in order; a
    "(repeated N times)" line counts N more."""
    found = {}
    for path in rotated_in_order(os.path.join(log_dir, "talvor-platformd.log")):
        with open(path, errors="replace") as f:
            for line in f:
                match = daemon_api.LOG_LINE.match(line.rstrip("\n"))
                if not match:
                    continue
                text = match.group(3)
                repeats = 1
                repeated = daemon_api.REPEATED.search(text)
                if repeated:
                    repeats = int(repeated.group(1))
                    text = text[:repeated.start()]
                crossing = daemon_api.CROSSING.match(text)
                normal = daemon_api.BACK_TO_NORMAL.match(text)
                if crossing:
                    kind = crossing.group(1) + " " + crossing.group(2)
                    label, sensor = crossing.group(3), int(crossing.group(4))
                elif normal:
                    kind, label, sensor = "normal", normal.group(1), int(normal.group(2))
                else:
                    continue
                if label in labels:
                    found.setdefault((labels[label], sensor), []).extend([kind] * repeats)
    return found


class SensorLogs:
    """Every sensor log file of the run, parsed: torn or foreign lines, header blocks, and per
    board the data lines (time, fields)."""

    HEADER_PREFIXES = ("* ***** Sensor logging started", "* Version", "* Start time",
                       "* Process name", "* Board id")

    def __init__(self, log_dir, rack):
        self.rack = rack
        self.lines = {}  # board name -> [(time, fields)]
        self.faults = []  # (path, line number, what)
        self.files = 0
        for board in rack.boards:
            path = os.path.join(log_dir, "sensors", board.label + ".log")
            rows = []
            for copy in rotated_in_order(path):
                self.files += 1
                rows += self.parse(copy, board)
            rows.sort(key=lambda row: row[0])
            self.lines[board.name] = rows

    def parse(self, path, board):
        rows = []
        columns = self.rack.sensors_per_board
        with open(path, "rb") as f:
            data = f.read()
        if data and not data.endswith(b"\n"):
            self.faults.append((path, data.count(b"\n") + 1, "last line not ended"))
        text = data.decode(errors="replace").split("\n")
        if text and text[-1] == "":
            text.pop()
        if text and text[0] != daemon_api.HEADER_RULE:
            self.faults.append((path, 1, "the file does not start with a header block"))
        for number, line in enumerate(text, 1):
            if line in ("", daemon_api.HEADER_RULE) or line.startswith(self.HEADER_PREFIXES) \
                    or line.startswith("[TIME]"):
                continue
            match = daemon_api.SENSOR_LINE.match(line)
            fields = line.split("] ", 1)[1].split(";")[1:] if match else []
            if not match or len(fields) != columns or not all(map(is_reading, fields)):
                self.faults.append((path, number, "torn or foreign line: %r" % line[:120]))
                continue
            rows.append((parse_time(match.group(1)), fields))
        return rows


def is_reading(field):
    if field in ("nan", "-nan", "N/A"):
        return True
    try:
        float(field)
        return True
    except ValueError:
        return False


def all_invalid_before(rows, when):
    """True when the last line before WHEN holds no valid reading."""
    last = None
    for t, fields in rows:
        if t >= when:
            break
        last = fields
    return last is not None and all(f in ("nan", "-nan", "N/A") for f in last)


def overlaps(windows, start, end):
    return any(a <= end and start <= b for a, b in windows)


def check_sensor_lines(logs, driver, monitor_passes, violations):
    """One line per monitor pass for every board that answers: between two lines of the fan
    board (never away, never delayed) each other board that was not disturbed has exactly one.
    The fan board's own lines are the monitor's passes (MONITOR_PASSES as read just before the
    stop; the pass under way then, and one more, may still write)."""
    fan = driver.rack.fan_board.name
    ticks = [t for t, _ in logs.lines[fan]]
    if not (monitor_passes <= len(ticks) <= monitor_passes + 2):
        violations.add("sensor_lines_lost", ticks[-1] if ticks else time.time(),
                       "%s: %d lines for %d monitor passes" % (fan, len(ticks), monitor_passes))
    judged = 0
    for board in driver.rack.boards:
        if board.name == fan:
            continue
        times = [t for t, _ in logs.lines[board.name]]
        windows = driver.disturbed[board.name]
        j = 0
        for k in range(len(ticks) - 1):
            start, end = ticks[k], ticks[k + 1]
            count = 0
            while j < len(times) and times[j] < end:
                if times[j] >= start:
                    count += 1
                j += 1
            if overlaps(windows, start - 1.0, end + 1.0):
                continue
            # A board that reads nothing valid (powered off) writes no line again until it
            # reads: no reading after no reading is no change.
            if count == 0 and all_invalid_before(logs.lines[board.name], start):
                continue
            judged += 1
            if count != 1:
                violations.add("sensor_lines_lost" if count == 0 else "sensor_lines_doubled",
                               start, "%s: %d lines in the monitor pass at %s" % (
                                   board.name, count, time.strftime(
                                       "%H:%M:%S", time.localtime(start))))
    return judged


def compare_sequences(what, key, expected, actual, when, violations):
    if expected != actual:
        first = next((i for i, (a, b) in enumerate(zip(expected, actual)) if a != b),
                     min(len(expected), len(actual)))
        violations.add(what, when, "%s[%d]: expected %s, got %s (from item %d)" % (
            key[0], key[1], expected[first:first + 4], actual[first:first + 4], first))
        return False
    return True


def check_crossings(driver, logs, log_dir, recorder, violations):
    """Every move of a rail the driver made: its crossing message in the log once, its band in
    the checked events stream once, and its band in the board's sensor log."""
    labels = {b.label: b.name for b in driver.rack.boards}
    messages = log_crossings(log_dir, labels)
    moved = {k: v for k, v in driver.rail_moves.items() if len(v) > 1}
    result = {"rails_moved": len(moved), "moves": 0, "messages_expected": 0,
              "events_unverifiable": 0}
    for key, moves in moved.items():
        bands = [band for _, band, _ in moves]
        result["moves"] += len(bands) - 1
        want = [m for m in (expected_messages(a, b) for a, b in zip(bands, bands[1:])) if m]
        result["messages_expected"] += len(want)
        first_move = moves[1][0]
        compare_sequences("crossing_log", key, want, messages.get(key, []), first_move,
                          violations)
        distinct = [bands[0]] + [b for a, b in zip(bands, bands[1:]) if a != b]
        # The sensor log: the column's bands, consecutive repeats dropped, no readings skipped.
        board = driver.rack.by_name(key[0])
        rail = board.rails[key[1]]
        column = key[1] - 1
        seen = ["normal"]
        for _, fields in logs.lines[key[0]]:
            field = fields[column]
            if not is_reading(field) or field in ("nan", "-nan", "N/A"):
                continue
            band = rail.band_of(float(field))
            if band != seen[-1]:
                seen.append(band)
        compare_sequences("crossing_sensor_log", key, distinct, seen, first_move, violations)
        with recorder.lock:
            streamed = list(recorder.bands.get(key, ["normal"]))
            gaps = list(recorder.gaps)
        if streamed != distinct and overlaps(gaps[1:], first_move - 2, moves[-1][0] + 5):
            result["events_unverifiable"] += 1
            continue
        compare_sequences("crossing_events", key, distinct, streamed, first_move, violations)
    # Crossing messages about rails the driver never moved.
    for key, kinds in messages.items():
        if key not in moved and key in driver.rail_moves:
            violations.add("crossing_log", time.time(), "%s[%d]: %d messages, never moved" % (
                key[0], key[1], len(kinds)))
    return result


def slope_per_hour(samples, warmup):
    """Least-squares slope of (time, value) after WARMUP seconds from the first, per hour."""
    if not samples:
        return None
    start = samples[0][0] + warmup
    points = [(t, v) for t, v in samples if t >= start]
    if len(points) < 3:
        return None
    n = float(len(points))
    mean_t = sum(t for t, _ in points) / n
    mean_v = sum(v for _, v in points) / n
    var = sum((t - mean_t) ** 2 for t, _ in points)
    if var == 0:
        return None
    cov = sum((t - mean_t) * (v - mean_v) for t, v in points)
    return cov / var * 3600.0
