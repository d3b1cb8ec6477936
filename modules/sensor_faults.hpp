// A worker's view of its sensors' read failures, so a sensor that fails every pass is logged
// once per change of its state rather than once per pass: the failure (with its reason), a new
// reason, and "reads again" with the count of the failed reads not logged. Used by the worker's
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "platform/bmc/bmc.hpp"

class SensorFaults
{
public:
    // The sensor ID of the board at URI failed; TEXT is its error line. Logged when new.
    void Failed(const bmc::Uri& uri, bmc::SensorId id, const std::string& text);
    // The sensor ID of the board at URI, labelled LABEL, was read: logged when it was failing.
    void Read(const bmc::Uri& uri, bmc::SensorId id, const std::string& label);

private:
    struct State
    {
        std::string failure;
        std::uint64_t suppressed = 0; // failed reads with the same failure not logged
    };
    std::map<std::pair<bmc::Uri, bmc::SensorId>, State> m_states;
};
