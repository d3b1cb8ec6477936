"""The soak's rack and configuration: a fan board and processing boards, each with a few
temperatures and many voltage rails whose limits are wide apart, so a reading the driver puts in
the middle of a band stays there while the simulator wobbles it."""
import random

# Bands from the bottom: below LNR, LC, LNC; normal; above HNC, HC, HNR.
BANDS = ["lnr", "lc", "lnc", "normal", "hnc", "hc", "hnr"]
# Limits of a rail as fractions of its nominal value, LNR ... HNR.
RAIL_LIMITS = [0.667, 0.75, 0.833, 1.167, 1.25, 1.333]
RAIL_NOMINALS = [12.0, 5.0, 3.3]
# Where in a band the driver puts a reading (fraction of nominal), and how far it may stray.
BAND_CENTRES = {"lnr": 0.58, "lc": 0.7085, "lnc": 0.7915, "normal": 1.0, "hnc": 1.2085,
                "hc": 1.2915, "hnr": 1.42}
BAND_SPREAD = 0.02

TEMPERATURE_LIMITS = {"lnr": -5, "lc": 0, "lnc": 5, "hnc": 70, "hc": 80, "hnr": 90}
# The fan table: lower, upper, rpm. Its top equals the temperatures' HNC.
FAN_TABLE = [(0, 40, 2500), (35, 50, 3500), (45, 60, 4500), (55, 70, 6500)]
MAX_RPM = 6500
MIN_RPM = 2500
FAN_REFERENCES = [0x40, 0x48, 0x50, 0x58, 0x60, 0x68]
TEMPERATURES_PER_BOARD = 5
# A harmless register on each processing board that clients write.
SCRATCH_REGISTER = 16


class Rail:
    def __init__(self, board, sensor_id, nominal):
        self.board = board
        self.id = sensor_id
        self.nominal = nominal
        self.limits = [round(nominal * f, 4) for f in RAIL_LIMITS]

    def band_of(self, value):
        lnr, lc, lnc, hnc, hc, hnr = self.limits
        if value > hnr:
            return "hnr"
        if value > hc:
            return "hc"
        if value > hnc:
            return "hnc"
        if value < lnr:
            return "lnr"
        if value < lc:
            return "lc"
        if value < lnc:
            return "lnc"
        return "normal"

    def value_in(self, band, rng):
        offset = rng.uniform(-BAND_SPREAD, BAND_SPREAD)
        return round(self.nominal * (BAND_CENTRES[band] + offset), 4)


class Board:
    def __init__(self, address, name, board_type):
        self.address = address
        self.name = name
        self.label = address.replace(":", "_")
        self.type = board_type
        self.temperatures = {}  # id -> steady value
        self.rails = {}


class Rack:
    def __init__(self, boards, sensors, seed):
        rng = random.Random(seed)
        self.boards = []
        for index in range(boards):
            board = (Board("icb:0", "icb", "ICB") if index == 0 else
                     Board("proc:%d" % index, "proc%d" % index, "PROC"))
            for sensor_id in range(1, sensors + 1):
                if sensor_id <= TEMPERATURES_PER_BOARD:
                    board.temperatures[sensor_id] = round(rng.uniform(30, 42), 1)
                else:
                    nominal = RAIL_NOMINALS[sensor_id % len(RAIL_NOMINALS)]
                    board.rails[sensor_id] = Rail(board, sensor_id, nominal)
            self.boards.append(board)
        self.fan_board = self.boards[0]
        self.sensors_per_board = sensors

    def by_name(self, name):
        return next(b for b in self.boards if b.name == name)

    def xml(self):
        out = ['<rack thermal="1" ambient="25" thermal_tau="20">']
        for board in self.boards:
            out.append('<board address="%s" type="%s" name="%s" clock_offset="0.2" '
                       'clock_drift="1e-5">' % (board.address, board.type, board.name))
            if board is self.fan_board:
                out += ['<fan reference="%d" count="297"/>' % r for r in FAN_REFERENCES]
            else:
                out.append('<register address="%d" value="0"/>' % SCRATCH_REGISTER)
            limits = " ".join('%s="%s"' % kv for kv in TEMPERATURE_LIMITS.items())
            for sensor_id, steady in board.temperatures.items():
                out.append('<sensor id="%d" name="Temp %d" type="TEMPERATURE" units="degrees C" '
                           'nominal="35" %s value="%s"/>' % (sensor_id, sensor_id, limits, steady))
            for rail in board.rails.values():
                limits = " ".join('%s="%s"' % (n, v) for n, v in
                                  zip(["lnr", "lc", "lnc", "hnc", "hc", "hnr"], rail.limits))
                out.append('<sensor id="%d" name="Rail %d" type="VOLTAGE" units="V" nominal="%s" '
                           '%s value="%s"/>' % (rail.id, rail.id, rail.nominal, limits,
                                                rail.nominal))
            out.append("</board>")
        out.append("</rack>")
        return "\n".join(out) + "\n"


def required_rpm(hottest):
    """The lowest speed the fan table may run at for HOTTEST (None: no valid reading)."""
    if hottest is None:
        return MAX_RPM
    if hottest < FAN_TABLE[0][0]:
        return MIN_RPM
    if hottest > FAN_TABLE[-1][1]:
        return MAX_RPM
    return min(rpm for lower, upper, rpm in FAN_TABLE if lower <= hottest <= upper)


def config_xml(rack_file, timesync_delta=2):
    table = "\n".join('      <set lower="%d" upper="%d" rpm="%d"/>' % row for row in FAN_TABLE)
    return """<talvor-platformd>
  <bmc backend="simulator" rack="%s"/>
  <registry listen="127.0.0.1" event-stall-timeout="10"/>
  <monitor><frequency>1</frequency>
    <filter><absolute enabled="false"/><relative enabled="false"/></filter>
    <history samples="60"/></monitor>
  <damage_protection><frequency>1</frequency></damage_protection>
  <temperature_control><frequency>1</frequency>
    <fans>
%s
    </fans>
  </temperature_control>
  <timesync><frequency>1</frequency><delta>%d</delta></timesync>
</talvor-platformd>
""" % (rack_file, table, timesync_delta)
