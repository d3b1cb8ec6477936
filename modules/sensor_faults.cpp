// Sensor read failures, logged once per change.
#include "modules/sensor_faults.hpp"

#include "platform/istd/log.hpp"

// Keeps a map entry for each sensor that is failing, holding the last logged reason and the number
// of repeats since. Failed creates or updates the entry; Read reports the recovery with that
// number and erases it.
void SensorFaults::Failed(const bmc::Uri& uri, bmc::SensorId id, const std::string& text)
{
    State& state = m_states[{uri, id}];
    if (state.failure == text)
    {
        ++state.suppressed;
        return;
    }
    std::string line = text;
    // Reason A three times, then B: A is logged once and B's line ends with "(before: 2 more
    // failed reads not logged)".
    if (state.suppressed > 0)
    {
        line += " (before: " + std::to_string(state.suppressed) + " more failed reads not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eError, line);
    state.failure = text;
    state.suppressed = 0;
}

void SensorFaults::Read(const bmc::Uri& uri, bmc::SensorId id, const std::string& label)
{
    if (m_states.empty())
    {
        return;
    }
    const auto found = m_states.find({uri, id});
    if (found == m_states.end())
    {
        return;
    }
    std::string text = "Sensor id: " + std::to_string(id) + " on board " + label + " reads again";
    if (found->second.suppressed > 0)
    {
        text += " (" + std::to_string(found->second.suppressed) + " more failed reads not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eInfo, text);
    m_states.erase(found);
}
