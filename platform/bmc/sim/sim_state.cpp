// The simulated boards and sensors, and the lazy model that moves fans, temperatures, voltages
// and clocks.
#include "platform/bmc/sim/sim_state.hpp"

#include <algorithm>
#include <cmath>
#include <set>
#include <shared_mutex>

#include "platform/istd/exception.hpp"

namespace bmc::sim::detail
{
namespace
{

constexpr double c_countPerRpm = 1935483.0;
// Below this the state is not moved: nothing changes visibly in 20 ms, and a tight loop of
// reads over a large rack must not step every sensor each time.
constexpr double c_minStepSeconds = 0.02;
// Fans and temperatures are stepped in slices this long while fans may still be moving.
constexpr double c_sliceSeconds = 0.25;
constexpr int c_maxSlices = 80;
constexpr double c_fanTauSeconds = 1.0;
// Cooling grows with airflow: conductance ~ (c_stillAirRpm + mean fan speed). The constant
// stands for natural convection, so a stopped fan set does not heat without bound.
constexpr double c_stillAirRpm = 1625.0;

double CountToRpm(std::uint16_t count)
{
    return count == 0 ? 0.0 : c_countPerRpm / count;
}

std::uint16_t RpmToCount(double rpm)
{
    if (rpm < c_countPerRpm / 65535.0)
    {
        return 0;
    }
    return static_cast<std::uint16_t>(std::min(65535.0, std::trunc(c_countPerRpm / rpm)));
}

} // namespace

template <typename F> decltype(auto) SimState::ReadAdvanced(F&& read)
{
    {
        std::shared_lock lock(m_mutex);
        if (!StepDue())
        {
            return read();
        }
    }
    std::lock_guard lock(m_mutex);
    Advance();
    return read();
}

// Kept compact: a large rack has ten thousand of these. What the rack file fixes is reduced to
// what the calls give (texts kept once per state, limits as numbers with a mask of the valid).
class SimSensor : public Sensor
{
public:
    SimSensor(SimState& state, const SimBoard& board, const SensorSpec& desc)
        : m_board(board), m_name(&state.Intern(desc.name)), m_units(&state.Intern(desc.units)),
          m_id(desc.id), m_type(desc.type), m_value(desc.value.value_or(0.0)), m_steady(m_value),
          m_setWave(Wave(0.0)), m_valid(desc.value.has_value())
    {
        const std::optional<double>* limits[c_limits] = {
            &desc.thresholds[0], &desc.thresholds[1], &desc.thresholds[2], &desc.thresholds[3],
            &desc.thresholds[4], &desc.thresholds[5], &desc.nominal};
        for (std::size_t i = 0; i < c_limits; ++i)
        {
            m_limits[i] = limits[i]->value_or(0.0);
            m_validLimits =
                static_cast<std::uint8_t>(m_validLimits | (limits[i]->has_value() << i));
        }
        if (!IsTemperature() && m_type != eFanSensor)
        {
            m_amplitude = 0.004 * std::fabs(desc.nominal.value_or(m_value));
        }
    }

    SensorId GetSensorId() const override { return m_id; }
    SensorType_e GetSensorType() const override { return m_type; }
    std::string GetSensorName() const override { return *m_name; }
    std::string GetSensorUnits() const override { return *m_units; }
    SensorReading GetNominal() const override { return Limit(c_nominal); }
    SensorReading GetLowNonRecoverable() const override { return Limit(0); }
    SensorReading GetLowCritical() const override { return Limit(1); }
    SensorReading GetLowNonCritical() const override { return Limit(2); }
    SensorReading GetHighNonCritical() const override { return Limit(3); }
    SensorReading GetHighCritical() const override { return Limit(4); }
    SensorReading GetHighNonRecoverable() const override { return Limit(5); }

    SensorReading Read() const override;
    bool AnswersAtOnce() const override;

    bool IsTemperature() const { return m_type == eTemperatureSensor; }

    // With the state's mutex held.
    double Value(double modelSeconds) const
    {
        if (m_amplitude == 0.0)
        {
            return m_value;
        }
        // Relative to the moment the value was set, so a set value reads back exactly.
        return m_value + m_amplitude * (Wave(modelSeconds) - m_setWave);
    }
    void SetValue(double value, double modelSeconds)
    {
        m_value = value;
        m_setWave = Wave(modelSeconds);
    }
    void StepTemperature(double ambient, double coolingFactor, bool powered, double fraction)
    {
        const double target = powered ? ambient + (m_steady - ambient) * coolingFactor : ambient;
        m_value += (target - m_value) * fraction;
    }

private:
    friend class SimState;

    // LNR, LC, LNC, HNC, HC, HNR, then the nominal reading.
    static constexpr std::size_t c_limits = 7;
    static constexpr std::size_t c_nominal = 6;

    SensorReading Limit(std::size_t i) const
    {
        return (m_validLimits >> i & 1U) != 0 ? SensorReading(m_limits[i]) : SensorReading();
    }
    double Wave(double seconds) const
    {
        // Widened first: ids go up to the largest SensorId, and id * 7 must not overflow.
        const double period = 20.0 + static_cast<double>(static_cast<std::int64_t>(m_id) * 7 % 40);
        return std::sin(6.283185307179586 * seconds / period + 0.7 * m_id);
    }

    const SimBoard& m_board;
    const std::string* m_name;
    const std::string* m_units;
    SensorId m_id;
    SensorType_e m_type;
    double m_limits[c_limits];
    double m_value;
    double m_steady;  // the temperature at the starting fan speed, where the model settles
    double m_setWave; // the wave when the value was set (at model time 0 at first)
    double m_amplitude = 0.0;
    std::uint8_t m_validLimits = 0;
    bool m_valid;
    bool m_fail = false;
};

class SimBoard : public Board
{
public:
    SimBoard(SimState& state, BoardSpec desc)
        : m_state(state), m_spec(std::move(desc)), m_uri(m_spec.subSystem, m_spec.id),
          m_label(BoardLabel(m_uri)), m_reachable(m_spec.reachable), m_power(m_spec.power),
          m_offsetMicroseconds(std::llround(m_spec.clockOffsetSeconds * 1e6)),
          m_drift(m_spec.clockDrift)
    {
        for (const auto& reg : m_spec.registers)
        {
            m_registers[reg.address] = reg.value;
        }
        // By identifier, in one block that never grows: the pool hands out pointers to them.
        std::sort(m_spec.sensors.begin(), m_spec.sensors.end(),
                  [](const SensorSpec& a, const SensorSpec& b) { return a.id < b.id; });
        m_sensors.reserve(m_spec.sensors.size());
        for (const SensorSpec& sensorSpec : m_spec.sensors)
        {
            m_sensors.emplace_back(state, *this, sensorSpec);
        }
        m_spec.sensors.clear();
        m_spec.sensors.shrink_to_fit();
        m_spec.registers.clear();
        m_spec.registers.shrink_to_fit();
    }

    BoardType_e GetType() const override { return m_spec.type; }
    std::string GetShortName() const override { return m_spec.shortName; }
    Uri GetUri() const override { return m_uri; }
    std::vector<SensorId> GetSensorsIds() const override
    {
        std::vector<SensorId> ids;
        ids.reserve(m_sensors.size());
        for (const SimSensor& sensor : m_sensors)
        {
            ids.push_back(sensor.GetSensorId());
        }
        return ids;
    }
    Sensor* GetSensor(SensorId id) const override { return Lookup(id); }
    bool AnswersAtOnce() const override
    {
        return m_delayMilliseconds.load(std::memory_order_relaxed) <= 0;
    }

    istd::Time GetTime() const override
    {
        m_state.WaitDelay(*this);
        return m_state.ReadAdvanced(
            [this]
            {
                CheckAccess();
                return istd::Time::Now(7) +
                       istd::Time::FromMicroseconds(m_state.ClockOffsetMicroseconds(*this));
            });
    }
    void SetTime(const istd::Time& time) override
    {
        m_state.WaitDelay(*this);
        std::lock_guard lock(m_state.m_mutex);
        m_state.Advance();
        CheckAccess();
        m_offsetMicroseconds = (time - istd::Time::Now(7)).Microseconds();
        m_driftBaseSeconds = m_state.m_modelSeconds;
    }
    int ShutDown() override
    {
        m_state.WaitDelay(*this);
        std::lock_guard lock(m_state.m_mutex);
        CheckAccess();
        if (m_powerFail)
        {
            return 1;
        }
        ++m_shutdowns;
        m_power = ePowerOff;
        return 0;
    }
    int PowerDown() override
    {
        m_state.WaitDelay(*this);
        std::lock_guard lock(m_state.m_mutex);
        CheckAccess();
        if (m_powerFail)
        {
            return 1;
        }
        ++m_powerDowns;
        m_power = ePowerOff;
        return 0;
    }

    std::uint8_t FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const override
    {
        m_state.WaitDelay(*this);
        return m_state.ReadAdvanced(
            [&]() -> std::uint8_t
            {
                CheckAccess();
                if (m_fpgaReadThrows)
                {
                    throw istd::Exception("FPGA read failed on board " + m_label, true);
                }
                auto it = m_registers.find(address);
                if (m_fpgaFail || it == m_registers.end())
                {
                    return 1;
                }
                value = it->second;
                return 0;
            });
    }
    std::uint8_t FpgaSpiWrite(std::uint16_t address, std::uint16_t value) override
    {
        m_state.WaitDelay(*this);
        std::lock_guard lock(m_state.m_mutex);
        m_state.Advance();
        CheckAccess();
        if (m_writeThrows.count(address) != 0)
        {
            throw istd::Exception("FPGA write failed on board " + m_label, true);
        }
        auto it = m_registers.find(address);
        if (m_fpgaWriteFail || it == m_registers.end())
        {
            return 1;
        }
        it->second = value;
        m_state.OnRegisterWritten(*this, address);
        return 0;
    }

    std::string GetDevicePrefix() const override
    {
        CheckAccessLocked();
        return m_spec.devicePrefix;
    }
    FirmwareType_e GetFirmwareType() const override
    {
        CheckAccessLocked();
        return m_spec.firmware;
    }
    BoardStatus_e GetStatus() const override
    {
        CheckAccessLocked();
        return m_spec.status;
    }
    BoardPowerStatus_e GetPowerStatus() const override
    {
        m_state.WaitDelay(*this);
        std::shared_lock lock(m_state.m_mutex);
        CheckAccess();
        return m_power;
    }
    RedLedStatus_e GetRedLighStatus() const override
    {
        CheckAccessLocked();
        return m_spec.redLed;
    }
    int GetFpgaRevision() const override
    {
        CheckAccessLocked();
        return m_spec.fpgaRevision;
    }
    int GetFwRevision() const override
    {
        CheckAccessLocked();
        return m_spec.fwRevision;
    }
    int GetIpmiVersion() const override
    {
        CheckAccessLocked();
        return m_spec.ipmiVersion;
    }
    std::optional<int> GetFwVersion() const override
    {
        CheckAccessLocked();
        return m_spec.fwVersion;
    }
    std::optional<int> GetFwFlashId() const override
    {
        CheckAccessLocked();
        return m_spec.flashId;
    }

    // With the state's mutex held: throws as a BMC that does not answer would.
    void CheckAccess() const
    {
        if (!m_reachable)
        {
            throw istd::Exception("Board " + m_label + " does not answer", true);
        }
        if (m_failing)
        {
            throw istd::Exception("Board " + m_label + ": BMC access failed", true);
        }
    }
    void CheckAccessLocked() const
    {
        m_state.WaitDelay(*this);
        std::shared_lock lock(m_state.m_mutex);
        CheckAccess();
    }

    SimSensor& FindSensor(SensorId id) const
    {
        SimSensor* sensor = Lookup(id);
        if (sensor == nullptr)
        {
            throw istd::Exception("No sensor " + std::to_string(id) + " on simulated board " +
                                      m_spec.shortName,
                                  true);
        }
        return *sensor;
    }
    // Null when the board has no sensor ID.
    SimSensor* Lookup(SensorId id) const
    {
        auto it = std::lower_bound(m_sensors.begin(), m_sensors.end(), id,
                                   [](const SimSensor& sensor, SensorId wanted)
                                   { return sensor.GetSensorId() < wanted; });
        return it == m_sensors.end() || it->GetSensorId() != id ? nullptr : &*it;
    }

    SimState& m_state;
    BoardSpec m_spec; // its sensors and registers moved out at construction
    const Uri m_uri;
    const std::string m_label;
    // By identifier. The pool hands out its sensors for steering through const look-ups, as
    // when they were owned through pointers.
    mutable std::vector<SimSensor> m_sensors;

    // Guarded by the state's mutex.
    bool m_reachable;
    bool m_failing = false;
    bool m_fpgaFail = false;
    bool m_fpgaWriteFail = false;
    bool m_powerFail = false; // power commands give status 1 and change nothing
    bool m_fpgaReadThrows = false;
    std::set<std::uint16_t> m_writeThrows;
    std::map<std::uint16_t, std::uint16_t> m_registers;
    BoardPowerStatus_e m_power;
    int m_powerDowns = 0;
    int m_shutdowns = 0;
    std::int64_t m_offsetMicroseconds;
    double m_drift;
    double m_driftBaseSeconds = 0.0;

    // Written under the state's m_delayMutex (its waiters), read without it: most boards never
    // have a delay, and their calls should not meet on one lock.
    std::atomic<int> m_delayMilliseconds{0};
};

bool SimSensor::AnswersAtOnce() const
{
    return m_board.AnswersAtOnce();
}

SensorReading SimSensor::Read() const
{
    SimState& state = m_board.m_state;
    state.WaitDelay(m_board);
    return state.ReadAdvanced(
        [&]
        {
            m_board.CheckAccess();
            if (m_fail)
            {
                throw istd::Exception("Reading sensor " + std::to_string(m_id) + " on board " +
                                          m_board.m_label + " failed",
                                      true);
            }
            if (!m_valid || m_board.m_power == ePowerOff)
            {
                return SensorReading();
            }
            return SensorReading(Value(state.m_modelSeconds));
        });
}

SimState::SimState(RackSpec rack)
    : m_thermal(rack.thermal), m_ambient(rack.ambient), m_thermalTauSeconds(rack.thermalTauSeconds),
      m_lastAdvance(std::chrono::steady_clock::now())
{
    for (auto& boardSpec : rack.boards)
    {
        auto board = std::make_unique<SimBoard>(*this, std::move(boardSpec));
        m_byUri.emplace(board->m_uri, board.get());
        m_byName.emplace(board->m_spec.shortName, board.get());
        m_boards.push_back(std::move(board));
    }
    std::sort(m_boards.begin(), m_boards.end(),
              [](const auto& a, const auto& b) { return a->m_uri < b->m_uri; });
    for (const auto& board : m_boards)
    {
        for (std::uint16_t reference : board->m_spec.fanReferences)
        {
            const std::uint16_t count = board->m_registers.at(reference + 2);
            m_fans.push_back({board.get(), reference, CountToRpm(count)});
        }
        for (SimSensor& sensor : board->m_sensors)
        {
            if (sensor.IsTemperature())
            {
                m_temperatures.push_back(&sensor);
            }
        }
    }
    m_startFanRpm = m_fans.empty() ? 0.0 : MeanFanRpm();
    if (!m_thermal)
    {
        SnapFans();
    }
}

SimState::~SimState() = default;

const std::string& SimState::Intern(const std::string& text)
{
    return *m_texts.insert(text).first;
}

std::vector<Uri> SimState::GetAllUris() const
{
    std::vector<Uri> uris;
    uris.reserve(m_boards.size());
    for (const auto& board : m_boards)
    {
        uris.push_back(board->m_uri);
    }
    return uris;
}

Board* SimState::GetBoard(const Uri& uri) const
{
    auto it = m_byUri.find(uri);
    if (it == m_byUri.end())
    {
        return nullptr;
    }
    std::shared_lock lock(m_mutex);
    return it->second->m_reachable ? it->second : nullptr;
}

std::vector<std::string> SimState::GetShortNames() const
{
    std::vector<std::string> names;
    for (const auto& board : m_boards)
    {
        names.push_back(board->m_spec.shortName);
    }
    return names;
}

SimBoard& SimState::FindBoard(const std::string& name) const
{
    auto it = m_byName.find(name);
    if (it == m_byName.end())
    {
        throw istd::Exception("No simulated board named " + name, true);
    }
    return *it->second;
}

template <typename F> decltype(auto) SimState::WithBoard(const std::string& name, F&& f) const
{
    SimBoard& board = FindBoard(name);
    std::lock_guard lock(m_mutex);
    return f(board);
}

SimSensor& SimState::FindSensor(const std::string& board, SensorId id) const
{
    return FindBoard(board).FindSensor(id);
}

void SimState::SetThermal(bool running)
{
    std::lock_guard lock(m_mutex);
    Advance();
    m_thermal = running;
    if (!running)
    {
        SnapFans();
    }
}

bool SimState::IsThermal() const
{
    std::lock_guard lock(m_mutex);
    return m_thermal;
}

void SimState::AdvanceModel(double seconds)
{
    std::lock_guard lock(m_mutex);
    Advance();
    if (m_thermal && seconds > 0.0)
    {
        StepModel(seconds);
    }
}

bool SimState::IsReachable(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_reachable; });
}

void SimState::SetReachable(const std::string& board, bool reachable)
{
    WithBoard(board,
              [&](SimBoard& b)
              {
                  if (b.m_reachable != reachable)
                  {
                      b.m_reachable = reachable;
                      m_generation.fetch_add(1, std::memory_order_acq_rel);
                  }
              });
}

void SimState::SetBoardFailing(const std::string& board, bool failing)
{
    WithBoard(board, [&](SimBoard& b) { b.m_failing = failing; });
}

void SimState::SetClockOffset(const std::string& board, double seconds)
{
    SimBoard& simBoard = FindBoard(board);
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    {
        throw istd::Exception("Clock offset out of range", true);
    }
    std::lock_guard lock(m_mutex);
    Advance();
    simBoard.m_offsetMicroseconds = std::llround(seconds * 1e6);
    simBoard.m_driftBaseSeconds = m_modelSeconds;
}

double SimState::GetClockOffset(const std::string& board)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    return static_cast<double>(ClockOffsetMicroseconds(simBoard)) / 1e6;
}

bool SimState::IsFpgaFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_fpgaFail; });
}

void SimState::SetFpgaFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaFail = fail; });
}

bool SimState::IsFpgaWriteFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_fpgaWriteFail; });
}

void SimState::SetFpgaWriteFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaWriteFail = fail; });
}

bool SimState::IsPowerFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_powerFail; });
}

void SimState::SetPowerFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_powerFail = fail; });
}

bool SimState::IsPoweredOn(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_power != ePowerOff; });
}

void SimState::SetPoweredOn(const std::string& board, bool on)
{
    WithBoard(board, [&](SimBoard& b) { b.m_power = on ? ePowerOn : ePowerOff; });
}

int SimState::GetDelayMilliseconds(const std::string& board) const
{
    SimBoard& simBoard = FindBoard(board);
    return simBoard.m_delayMilliseconds.load();
}

void SimState::SetDelayMilliseconds(const std::string& board, int milliseconds)
{
    SimBoard& simBoard = FindBoard(board);
    if (milliseconds < 0)
    {
        throw istd::Exception("A board delay cannot be negative", true);
    }
    {
        std::lock_guard lock(m_delayMutex);
        simBoard.m_delayMilliseconds = milliseconds;
    }
    m_delayChanged.notify_all();
}

void SimState::WaitDelay(const SimBoard& board) const
{
    // Waits apart from m_mutex, so a slow board holds up only its own callers; a shorter delay
    // set meanwhile ends the wait early, as a BMC that answers again would.
    if (board.m_delayMilliseconds.load(std::memory_order_relaxed) <= 0)
    {
        return; // the common case: no lock and no clock read for every call of every board
    }
    std::unique_lock lock(m_delayMutex);
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto deadline = start + std::chrono::milliseconds(board.m_delayMilliseconds.load());
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return;
        }
        m_delayChanged.wait_until(lock, deadline);
    }
}

void SimState::SetFpgaReadThrows(const std::string& board, bool throws)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaReadThrows = throws; });
}

void SimState::SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    if (throws)
    {
        simBoard.m_writeThrows.insert(address);
    }
    else
    {
        simBoard.m_writeThrows.erase(address);
    }
}

std::vector<std::uint16_t> SimState::GetFpgaAddresses(const std::string& board) const
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    std::vector<std::uint16_t> addresses;
    for (const auto& entry : simBoard.m_registers)
    {
        addresses.push_back(entry.first);
    }
    return addresses;
}

std::uint16_t SimState::GetFpgaRegister(const std::string& board, std::uint16_t address)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    auto it = simBoard.m_registers.find(address);
    if (it == simBoard.m_registers.end())
    {
        throw istd::Exception("No FPGA register " + std::to_string(address) + " on board " + board,
                              true);
    }
    return it->second;
}

void SimState::SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    auto it = simBoard.m_registers.find(address);
    if (it == simBoard.m_registers.end())
    {
        throw istd::Exception("No FPGA register " + std::to_string(address) + " on board " + board,
                              true);
    }
    it->second = value;
    OnRegisterWritten(simBoard, address);
}

std::vector<SensorId> SimState::GetSensorIds(const std::string& board) const
{
    return FindBoard(board).GetSensorsIds();
}

double SimState::GetSensorValue(SimSensor& sensor)
{
    return ReadAdvanced([&] { return sensor.Value(m_modelSeconds); });
}

void SimState::SetSensorValue(SimSensor& sensor, double value)
{
    if (!std::isfinite(value))
    {
        throw istd::Exception("A sensor value must be a finite number", true);
    }
    std::lock_guard lock(m_mutex);
    Advance();
    sensor.SetValue(value, m_modelSeconds);
}

bool SimState::IsSensorValid(const SimSensor& sensor) const
{
    std::lock_guard lock(m_mutex);
    return sensor.m_valid;
}

void SimState::SetSensorValid(SimSensor& sensor, bool valid)
{
    std::lock_guard lock(m_mutex);
    sensor.m_valid = valid;
}

bool SimState::IsSensorFail(const SimSensor& sensor) const
{
    std::lock_guard lock(m_mutex);
    return sensor.m_fail;
}

void SimState::SetSensorFail(SimSensor& sensor, bool fail)
{
    std::lock_guard lock(m_mutex);
    sensor.m_fail = fail;
}

int SimState::GetPowerDowns(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_powerDowns; });
}

int SimState::GetShutdowns(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_shutdowns; });
}

bool SimState::StepDue() const
{
    return m_thermal && SecondsSinceAdvance(std::chrono::steady_clock::now()) >= c_minStepSeconds;
}

double SimState::SecondsSinceAdvance(std::chrono::steady_clock::time_point now) const
{
    return std::chrono::duration<double>(now - m_lastAdvance).count();
}

void SimState::Advance()
{
    const auto now = std::chrono::steady_clock::now();
    if (!m_thermal)
    {
        m_lastAdvance = now;
        return;
    }
    const double elapsed = SecondsSinceAdvance(now);
    if (elapsed < c_minStepSeconds)
    {
        return;
    }
    m_lastAdvance = now;
    StepModel(elapsed);
}

void SimState::StepModel(double seconds)
{
    // Fans settle within seconds, so slices are needed only at first; the rest is one step.
    double left = seconds;
    for (int slice = 0; left > 0.0; ++slice)
    {
        const double step = slice < c_maxSlices ? std::min(left, c_sliceSeconds) : left;
        StepFans(step);
        StepTemperatures(step);
        left -= step;
    }
    m_modelSeconds += seconds;
}

void SimState::StepFans(double seconds)
{
    const double fraction = 1.0 - std::exp(-seconds / c_fanTauSeconds);
    for (Fan& fan : m_fans)
    {
        const std::uint16_t referenceCount = fan.board->m_registers[fan.reference];
        const double target = CountToRpm(referenceCount);
        fan.rpm += (target - fan.rpm) * fraction;
        if (std::fabs(fan.rpm - target) <= 0.002 * target + 0.5)
        {
            fan.rpm = target;
            fan.board->m_registers[fan.reference + 2] = referenceCount;
        }
        else
        {
            fan.board->m_registers[fan.reference + 2] = RpmToCount(fan.rpm);
        }
    }
}

void SimState::StepTemperatures(double seconds)
{
    const double coolingFactor =
        m_fans.empty() ? 1.0 : (c_stillAirRpm + m_startFanRpm) / (c_stillAirRpm + MeanFanRpm());
    const double fraction = 1.0 - std::exp(-seconds / m_thermalTauSeconds);
    for (SimSensor* sensor : m_temperatures)
    {
        sensor->StepTemperature(m_ambient, coolingFactor, sensor->m_board.m_power != ePowerOff,
                                fraction);
    }
}

void SimState::SnapFans()
{
    for (Fan& fan : m_fans)
    {
        const std::uint16_t referenceCount = fan.board->m_registers[fan.reference];
        fan.board->m_registers[fan.reference + 2] = referenceCount;
        fan.rpm = CountToRpm(referenceCount);
    }
}

void SimState::OnRegisterWritten(SimBoard& board, std::uint16_t address)
{
    for (Fan& fan : m_fans)
    {
        if (fan.board != &board)
        {
            continue;
        }
        if (address == fan.reference && !m_thermal)
        {
            fan.board->m_registers[fan.reference + 2] = board.m_registers[address];
            fan.rpm = CountToRpm(board.m_registers[address]);
        }
        else if (address == fan.reference + 2)
        {
            fan.rpm = CountToRpm(board.m_registers[address]);
        }
    }
}

double SimState::MeanFanRpm() const
{
    double sum = 0.0;
    for (const Fan& fan : m_fans)
    {
        sum += fan.rpm;
    }
    return m_fans.empty() ? 0.0 : sum / static_cast<double>(m_fans.size());
}

std::int64_t SimState::ClockOffsetMicroseconds(const SimBoard& board) const
{
    const double drift = board.m_drift * (m_modelSeconds - board.m_driftBaseSeconds) * 1e6;
    return board.m_offsetMicroseconds + std::llround(drift);
}

} // namespace bmc::sim::detail
