"""The fault driver: seeded, every action logged (driver.log, one JSON object a line) and kept in
a timeline the checks read. It steers the daemon's simulated rack through the registry's
simulator/ subtree, and waits in monitor passes, not seconds, wherever the daemon must have seen
a step before the next one."""
import json
import random
import threading
import time

from daemon_api import Client, worker_passes
from rack import BANDS, MIN_RPM


# Mean seconds between two faults of a kind, and when the first one comes (so a short run sees
# every kind).
FAULT_KINDS = {
    "board_away": (40, 10),
    "read_delay": (50, 20),
    "fan_write_fail": (60, 30),
    "over_hnr": (45, 15),
    "clock_offset": (30, 8),
    "heat": (30, 12),
    "temperatures_invalid": (120, 40),
}
# The simulator's switch of a board's power (a board powered off stays off without it).
POWER_LEAF = "powered"
CROSSING_EPISODES = 10  # rails being walked across their limits at any time
SETTLE_PASSES = 3
# Damage protection passes by which a board over HNR must be off: the pass under way may have
# read before the value was set, the next one must act; one more as margin.
HNR_PASSES = 3
# Temperature control passes the fans may lag the table: it moves one row per pass (four rows),
# reads the fans at the start of a pass, and one more as margin.
FAN_LAG_PASSES = 6
# Control lost goes to full speed at once: the pass under way may have read before the loss,
# the next sets full speed, the one after reads it back for /metrics; one more as margin.
LOST_LAG_PASSES = 4
# Far above HNR (90): the thermal model pulls a set temperature back to its steady state, and
# this one stays above the limit for about 40 s, however slow the passes are.
HNR_VALUE = 400  # monitor passes after a board-level fault before the board is used again
QUIET_END_SECONDS = 15  # no new faults this close to the end, so everything is undone


class Driver:
    def __init__(self, port, rack, seed, duration, out_path, violations, inject=None):
        self.port = port
        self.rack = rack
        self.rng = random.Random(seed)
        self.seed = seed
        self.duration = duration
        self.violations = violations
        self.inject = inject
        self.client = Client(port)
        self.log_file = open(out_path, "w")
        self.lock = threading.Lock()
        self.stop_event = threading.Event()
        self.passes = {}
        self.counts = {}
        # What the checks read (under self.lock).
        self.rail_moves = {}  # (board, id) -> [(time, band, value)], starting in "normal"
        self.disturbed = {b.name: [] for b in rack.boards}  # [start, end] of away / delay
        # "driven": over HNR, from the moment the value is set until the board is back on.
        self.board_state = {b.name: {"away": False, "delayed": False, "powered": True,
                                     "driven": False, "since_pass": 0} for b in rack.boards}
        self.fans_exempt_until = 0  # temperature control pass before which fans are not judged
        self.fan_write_fail = False
        self.temperatures_invalid = False
        self.hnr_results = []  # dicts: board, seconds, passes, ok
        self.power_leaf = False
        self.hnr_active = 0  # boards driven over HNR, not yet judged
        self.reserved = set()  # boards a board-level fault holds
        self.episodes = {}  # (board, id) -> {"path": [bands], "next_pass": n}
        self.threads = []

    # Bookkeeping.
    def record(self, kind, **detail):
        entry = dict(time=round(time.time(), 3), kind=kind, **detail)
        with self.lock:
            self.log_file.write(json.dumps(entry) + "\n")
            self.log_file.flush()
            self.counts[kind] = self.counts.get(kind, 0) + 1

    def refresh_passes(self, client=None):
        self.passes = worker_passes((client or self.client).health())
        return self.passes

    def monitor_pass(self):
        return self.passes.get("monitor", 0)

    def wait_passes(self, worker, count, client):
        """Until WORKER has ended COUNT more passes than now (or the run stops)."""
        target = worker_passes(client.health()).get(worker, 0) + count
        while not self.stop_event.is_set():
            if worker_passes(client.health()).get(worker, 0) >= target:
                return True
            time.sleep(0.2)
        return False

    # The run.
    def start(self):
        try:
            self.client.value("simulator/boards/icb/" + POWER_LEAF)
            self.power_leaf = True
        except RuntimeError:
            self.power_leaf = False
        self.record("driver_start", seed=self.seed, power_leaf=self.power_leaf,
                    inject=self.inject)
        for board in self.rack.boards:
            for rail in board.rails.values():
                self.rail_moves[(board.name, rail.id)] = [(time.time(), "normal", rail.nominal)]
        thread = threading.Thread(target=self.run, name="driver", daemon=True)
        thread.start()
        self.threads.append(thread)
        if self.inject == "fans-low":
            thread = threading.Thread(target=self.hold_fans_low, name="inject", daemon=True)
            thread.start()
            self.threads.append(thread)

    def stop(self):
        self.stop_event.set()
        for thread in self.threads:
            thread.join(timeout=60)
        self.log_file.close()

    def run(self):
        started = time.monotonic()
        due = {kind: started + first for kind, (_, first) in FAULT_KINDS.items()}
        end = started + self.duration - QUIET_END_SECONDS
        while not self.stop_event.is_set():
            try:
                self.refresh_passes()
                now = time.monotonic()
                if now < end:
                    self.step_episodes(start_new=True)
                    for kind, at in due.items():
                        if now >= at:
                            due[kind] = now + self.rng.expovariate(1.0 / FAULT_KINDS[kind][0])
                            self.start_fault(kind)
                else:
                    self.step_episodes(start_new=False)
                    if not self.episodes and not self.busy():
                        break
            except (OSError, RuntimeError) as error:
                self.record("driver_error", error=str(error))
            time.sleep(0.2)
        self.record("driver_idle")

    def busy(self):
        with self.lock:
            return bool(self.reserved) or self.fan_write_fail or self.temperatures_invalid

    def quiet(self):
        """Everything undone: the run may end."""
        return not self.episodes and not self.busy()

    # Rails walked across their limits.
    def eligible_boards(self):
        with self.lock:
            return [b for b in self.rack.boards if b.name not in self.reserved
                    and self.board_state[b.name]["powered"]]

    def step_episodes(self, start_new):
        monitor = self.monitor_pass()
        for key, episode in list(self.episodes.items()):
            if monitor < episode["next_pass"]:
                continue
            if not episode["path"]:
                del self.episodes[key]
                continue
            self.move_rail(key, episode["path"].pop(0))
            episode["next_pass"] = self.monitor_pass() + self.rng.randint(2, 4)
        boards = self.eligible_boards() if start_new else []
        while start_new and boards and len(self.episodes) < CROSSING_EPISODES:
            board = self.rng.choice(boards)
            rail = board.rails[self.rng.choice(list(board.rails))]
            key = (board.name, rail.id)
            if key in self.episodes:
                continue
            self.episodes[key] = {"path": self.episode_path(), "next_pass": monitor}

    def episode_path(self):
        """Out of the normal band through 1 to 4 bands, back into it by steps or at once."""
        index = 3
        path = []
        for _ in range(self.rng.randint(1, 4)):
            choices = [i for i in range(7) if i != index]
            if self.rng.random() < 0.7:  # mostly to a neighbouring band
                choices = [i for i in (index - 1, index + 1) if 0 <= i < 7]
            index = self.rng.choice(choices)
            path.append(index)
        if self.rng.random() < 0.5:
            while index != 3:
                index += 1 if index < 3 else -1
                path.append(index)
        elif path[-1] != 3:
            path.append(3)
        return [BANDS[i] for i in path]

    def move_rail(self, key, band):
        board = self.rack.by_name(key[0])
        rail = board.rails[key[1]]
        value = rail.value_in(band, self.rng)
        self.client.put("simulator/boards/%s/sensors/ID_%d/value" % key, value)
        with self.lock:
            self.rail_moves[key].append((time.time(), band, value))
        self.record("crossing", board=key[0], sensor=key[1], band=band, value=value)
        self.refresh_passes()

    # Board-level faults, each on a thread of its own.
    def start_fault(self, kind):
        held = None
        if kind in ("board_away", "read_delay", "over_hnr"):
            board = self.reserve_board(needs_power=kind == "over_hnr")
            if board is None:
                return
            target = {"board_away": self.board_away, "read_delay": self.read_delay,
                      "over_hnr": self.over_hnr}[kind]
            args = (board, self.rng.random())
            held = board
        elif kind == "fan_write_fail":
            with self.lock:
                if self.fan_write_fail:
                    return
                self.fan_write_fail = True
            target, args = self.fan_writes_refused, (self.rng.uniform(3, 10),)
        elif kind == "temperatures_invalid":
            with self.lock:
                if self.temperatures_invalid or self.hnr_active:
                    return
                self.temperatures_invalid = True
            target, args = self.no_temperature, (self.rng.uniform(8, 15),)
        elif kind == "clock_offset":
            board = self.rng.choice(self.rack.boards)
            offset = round(self.rng.choice([-1, 1]) * self.rng.uniform(3, 30), 3)
            self.client.put("simulator/boards/%s/clock_offset" % board.name, offset)
            self.record("clock_offset", board=board.name, offset=offset)
            return
        elif kind == "heat":
            with self.lock:
                if self.temperatures_invalid:
                    return
            board = self.rng.choice(self.eligible_boards())
            sensor = self.rng.choice(list(board.temperatures))
            value = round(self.rng.uniform(50, 68), 2)
            self.client.put("simulator/boards/%s/sensors/ID_%d/value" % (board.name, sensor),
                            value)
            self.record("heat", board=board.name, sensor=sensor, value=value)
            return
        thread = threading.Thread(target=self.guarded, args=(kind, target, args, held),
                                  daemon=True)
        thread.start()
        self.threads.append(thread)

    def guarded(self, kind, target, args, held):
        """Runs a fault; after an error the board it held is let go (the fault's own state
        stays as it was, and the report has the error)."""
        client = Client(self.port)
        try:
            target(client, *args)
        except (OSError, RuntimeError) as error:
            self.record("driver_error", fault=kind, error=str(error))
            with self.lock:
                self.reserved.discard(getattr(held, "name", None))
        finally:
            client.close()

    def reserve_board(self, needs_power):
        """A processing board without rails out of their band, no other fault, and (NEEDS_POWER)
        powered or able to be powered on."""
        with self.lock:
            busy = {key[0] for key in self.episodes}
            candidates = [b for b in self.rack.boards
                          if b.name not in self.reserved and b.name not in busy
                          and b is not self.rack.fan_board
                          and (not needs_power or self.board_state[b.name]["powered"] or
                               self.power_leaf)]
            if not candidates:
                return None
            board = self.rng.choice(candidates)
            self.reserved.add(board.name)
            return board

    def release(self, board, client, disturbed_from=None):
        """After SETTLE_PASSES monitor passes the board is free again; a disturbance window
        that began at DISTURBED_FROM ends then."""
        self.wait_passes("monitor", SETTLE_PASSES, client)
        with self.lock:
            if disturbed_from is not None:
                self.disturbed[board.name].append((disturbed_from - 1.0, time.time()))
            self.reserved.discard(board.name)

    def set_board_state(self, board, client, **changes):
        passes = worker_passes(client.health()).get("monitor", 0)
        with self.lock:
            self.board_state[board.name].update(changes, since_pass=passes)

    def board_away(self, client, board, draw):
        began = time.time()
        client.put("simulator/boards/%s/reachable" % board.name, 0)
        self.set_board_state(board, client, away=True)
        self.record("board_away", board=board.name)
        self.stop_event.wait(5 + 15 * draw)
        client.put("simulator/boards/%s/reachable" % board.name, 1)
        self.set_board_state(board, client, away=False)
        self.record("board_back", board=board.name)
        self.release(board, client, disturbed_from=began)

    def read_delay(self, client, board, draw):
        began = time.time()
        delay = int(1200 + 1300 * draw)
        client.put("simulator/boards/%s/delay_ms" % board.name, delay)
        self.set_board_state(board, client, delayed=True)
        self.record("read_delay", board=board.name, delay_ms=delay)
        self.stop_event.wait(5 + 10 * self.rng.random())
        client.put("simulator/boards/%s/delay_ms" % board.name, 0)
        self.set_board_state(board, client, delayed=False)
        self.record("read_delay_end", board=board.name)
        self.release(board, client, disturbed_from=began)

    def over_hnr(self, client, board, draw):
        """A temperature above HNR: damage protection must power the board off within one
        pass (the one under way may have read before the value was set) and a margin."""
        sensor = sorted(board.temperatures)[int(draw * len(board.temperatures))]
        if not self.board_state[board.name]["powered"]:
            self.power_on(client, board)
        before = int(client.value("simulator/boards/%s/power_downs" % board.name))
        with self.lock:
            if self.temperatures_invalid:
                self.reserved.discard(board.name)
                return
            self.hnr_active += 1
        try:
            result = self.judge_power_down(client, board, sensor, before)
        finally:
            with self.lock:
                self.hnr_active -= 1
        if result.get("ok"):
            self.set_board_state(board, client, powered=False)
            self.record("powered_off", board=board.name, seconds=round(result["seconds"], 3),
                        passes=result["passes"])
        # Back to its steady temperature first, so it is not powered off again at once.
        client.put("simulator/boards/%s/sensors/ID_%d/value" % (board.name, sensor),
                   board.temperatures[sensor])
        self.stop_event.wait(2 + 3 * self.rng.random())
        if self.power_leaf:
            self.power_on(client, board)
        elif not result.get("ok"):
            self.set_board_state(board, client, driven=False)
        self.release(board, client)

    def judge_power_down(self, client, board, sensor, before):
        self.set_board_state(board, client, driven=True)
        client.put("simulator/boards/%s/sensors/ID_%d/value" % (board.name, sensor), HNR_VALUE)
        began = time.time()
        start_pass = worker_passes(client.health()).get("damage_protection", 0)
        self.record("over_hnr", board=board.name, sensor=sensor, value=HNR_VALUE)
        result = {"board": board.name, "sensor": sensor, "time": began}
        while not self.stop_event.is_set():
            passes = worker_passes(client.health()).get("damage_protection", 0)
            downs = int(client.value("simulator/boards/%s/power_downs" % board.name))
            if downs > before:
                result.update(ok=True, seconds=time.time() - began, passes=passes - start_pass)
                break
            if passes >= start_pass + HNR_PASSES:
                result.update(ok=False, seconds=time.time() - began, passes=passes - start_pass)
                self.violations.add("power_down_late", began,
                                    "%s over HNR: not powered off after %d damage protection "
                                    "passes (%.1f s)" % (board.name, passes - start_pass,
                                                         time.time() - began))
                break
            time.sleep(0.1)
        with self.lock:
            self.hnr_results.append(result)
        return result

    def power_on(self, client, board):
        client.put("simulator/boards/%s/%s" % (board.name, POWER_LEAF), 1)
        self.set_board_state(board, client, powered=True, driven=False)
        self.record("power_on", board=board.name)

    def fan_writes_refused(self, client, hold):
        fan_board = self.rack.fan_board.name
        client.put("simulator/boards/%s/fpga_write_fail" % fan_board, 1)
        self.record("fan_write_fail", board=fan_board)
        self.stop_event.wait(hold)
        client.put("simulator/boards/%s/fpga_write_fail" % fan_board, 0)
        self.record("fan_write_fail_end", board=fan_board)
        self.exempt_fans(client)
        with self.lock:
            self.fan_write_fail = False

    def exempt_fans(self, client):
        """The fans are not judged until the control has had its passes to catch up."""
        passes = worker_passes(client.health()).get("temperature_control", 0)
        with self.lock:
            self.fans_exempt_until = max(self.fans_exempt_until, passes + FAN_LAG_PASSES)

    def no_temperature(self, client, hold):
        """Every temperature invalid: the control has lost its input and must run the fans at
        full speed."""
        sensors = [(b.name, s) for b in self.rack.boards for s in b.temperatures]
        for board, sensor in sensors:
            client.put("simulator/boards/%s/sensors/ID_%d/valid" % (board, sensor), 0)
        self.record("temperatures_invalid", sensors=len(sensors))
        self.stop_event.wait(hold)
        for board, sensor in sensors:
            client.put("simulator/boards/%s/sensors/ID_%d/valid" % (board, sensor), 1)
        self.record("temperatures_valid")
        self.exempt_fans(client)
        with self.lock:
            self.temperatures_invalid = False

    # A fault of the daemon's own, on purpose: a client keeps the fans at the bottom of the
    # table, so the fan check must fail.
    def hold_fans_low(self):
        client = Client(self.port)
        self.stop_event.wait(10)
        self.record("inject_fans_low", rpm=MIN_RPM)
        while not self.stop_event.is_set():
            try:
                client.put("fans", MIN_RPM)
            except (OSError, RuntimeError):
                pass
            time.sleep(0.05)
        client.close()
