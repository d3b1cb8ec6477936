// The monitor's sensor log files, one per board, named by the board's label in the sensors
// directory below the application's log directory. Used by the monitor's thread only.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "modules/sensor_log.hpp"
#include "platform/bmc/bmc.hpp"

class SensorLogs
{
public:
    // True when the board at URI has its log already.
    bool Has(const bmc::Uri& uri) const { return m_logs.count(uri) != 0; }

    // The board's log, created on first use with HEADER; SHORTNAME names the board in the
    // metrics (its label when empty). Null when the board's label cannot name a file
    // (bmc::FileNameRefusal) or names one another board already uses: then a warning is logged
    // and no file is touched.
    SensorLog* Get(const bmc::Uri& uri, const std::string& header, const std::string& shortName);
    // Closes the logs of the boards KEEP is false for (no longer monitored); their files stay.
    void CloseUnless(const std::function<bool(const bmc::Uri&)>& keep);

private:
    std::map<bmc::Uri, SensorLog> m_logs;
    // Label of every board that has a log object, so two addresses never share a file.
    std::map<std::string, bmc::Uri> m_labels;
};
