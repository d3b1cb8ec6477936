// The simulated sensors' reads.
#include "platform/bmc/sim/sim_board.hpp"

namespace bmc::sim::detail
{

bool SimSensor::AnswersAtOnce() const
{
    return m_board.AnswersAtOnce();
}

// Failures come before empty readings: an unreachable or failing board throws even when it is
// powered off, and so does a failing sensor.
SensorReading SimSensor::Read() const
{
    SimState& state = m_board.m_state;
    // Waits before ReadAdvanced takes the state's mutex, so the delay is not spent holding that
    // lock.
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

} // namespace bmc::sim::detail
