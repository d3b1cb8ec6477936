// The simulated boards and sensors: what a call to a simulated board or sensor does, on the
// state it shares with the rack's other boards (sim_state.hpp tells which lock guards what).
// Internal to the simulator backend: only sim_state, sim_physics and sim_board include it.
#pragma once

#include <algorithm>
#include <cmath>
#include <set>
#include <shared_mutex>

#include "platform/bmc/sim/sim_state.hpp"
#include "platform/istd/exception.hpp"

namespace bmc::sim::detail
{

// A fan's speed register (a count) as RPM and back, as the FPGA converts them.
double CountToRpm(std::uint16_t count);
std::uint16_t RpmToCount(double rpm);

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
    SimSensor(SimState& state, const SimBoard& board, const SensorDescription& desc)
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
    SimBoard(SimState& state, BoardDescription desc)
        : m_state(state), m_description(std::move(desc)),
          m_uri(m_description.subSystem, m_description.id), m_label(BoardLabel(m_uri)),
          m_fingerprint(Fingerprint(m_description)), m_reachable(m_description.reachable),
          m_power(m_description.power),
          m_offsetMicroseconds(std::llround(m_description.clockOffsetSeconds * 1e6)),
          m_drift(m_description.clockDrift)
    {
        for (const auto& reg : m_description.registers)
        {
            m_registers[reg.address] = reg.value;
        }
        // By identifier, in one block that never grows: the pool hands out pointers to them.
        std::sort(m_description.sensors.begin(), m_description.sensors.end(),
                  [](const SensorDescription& a, const SensorDescription& b)
                  { return a.id < b.id; });
        m_sensors.reserve(m_description.sensors.size());
        for (const SensorDescription& sensorDescription : m_description.sensors)
        {
            m_sensors.emplace_back(state, *this, sensorDescription);
        }
        m_description.sensors.clear();
        m_description.sensors.shrink_to_fit();
        m_description.registers.clear();
        m_description.registers.shrink_to_fit();
    }

    BoardType_e GetType() const override { return m_description.type; }
    std::string GetShortName() const override { return m_description.shortName; }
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
    int ShutDown() override { return SwitchOff(m_shutdowns); }
    int PowerDown() override { return SwitchOff(m_powerDowns); }
    // A power command: counted in COUNTER and the power switched off, or status 1 and nothing
    // changed while the board refuses power commands.
    int SwitchOff(int& counter)
    {
        m_state.WaitDelay(*this);
        std::lock_guard lock(m_state.m_mutex);
        CheckAccess();
        if (m_powerFail)
        {
            return 1;
        }
        ++counter;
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
        return m_description.devicePrefix;
    }
    FirmwareType_e GetFirmwareType() const override
    {
        CheckAccessLocked();
        return m_description.firmware;
    }
    BoardStatus_e GetStatus() const override
    {
        CheckAccessLocked();
        return m_description.status;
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
        return m_description.redLed;
    }
    int GetFpgaRevision() const override
    {
        CheckAccessLocked();
        return m_description.fpgaRevision;
    }
    int GetFwRevision() const override
    {
        CheckAccessLocked();
        return m_description.fwRevision;
    }
    int GetIpmiVersion() const override
    {
        CheckAccessLocked();
        return m_description.ipmiVersion;
    }
    std::optional<int> GetFwVersion() const override
    {
        CheckAccessLocked();
        return m_description.fwVersion;
    }
    std::optional<int> GetFwFlashId() const override
    {
        CheckAccessLocked();
        return m_description.flashId;
    }

    // With the state's mutex held: throws as a BMC that does not answer would.
    void CheckAccess() const
    {
        if (!m_reachable)
        {
            throw istd::Unreachable("Board " + m_label + " does not answer", true);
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
                                      m_description.shortName,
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
    BoardDescription m_description; // its sensors and registers moved out at construction
    const Uri m_uri;
    const std::string m_label;
    const std::string m_fingerprint; // of the description it was made from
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

} // namespace bmc::sim::detail
