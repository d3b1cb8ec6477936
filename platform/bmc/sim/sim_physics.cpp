// The lazy model of the simulated rack: fans follow their reference registers, temperatures
// follow the fans' airflow and the boards' power, clocks drift; stepped from elapsed time
// whenever the rack is read or written.
#include <algorithm>
#include <cmath>

#include "platform/bmc/sim/sim_board.hpp"
#include "platform/bmc/sim/sim_state.hpp"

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

} // namespace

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
