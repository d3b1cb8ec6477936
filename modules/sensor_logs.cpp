// Which file a board's sensor log goes to.
#include "modules/sensor_logs.hpp"

#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

// Creates sensor logs on demand and keeps two maps in step: the logs by board address and the
// addresses by label. Get returns an existing log at once; a new board must first pass the file
// name check and then find its label unused. A refusal is not stored, so a later call checks and
// warns again. CloseUnless removes a board from both maps, which frees its label. A pointer from
// Get stays valid until then, since map entries do not move.
SensorLog* SensorLogs::Get(const bmc::Uri& uri, const std::string& header,
                           const std::string& shortName)
{
    auto found = m_logs.find(uri);
    if (found != m_logs.end())
    {
        return &found->second;
    }
    const std::string label = bmc::BoardLabel(uri);
    std::string refusal = bmc::FileNameRefusal(label, "board label");
    if (refusal.empty())
    {
        auto used = m_labels.find(label);
        if (used != m_labels.end())
        {
            refusal = "its file is used by board " + istd::PrintableText(used->second.ToString());
        }
    }
    if (!refusal.empty())
    {
        istd::LogWarning("No sensor log file for board " + istd::PrintableText(uri.ToString()) +
                         ": " + refusal);
        return nullptr;
    }
    const std::string path =
        iapp::TalvorApplication::Instance().LogFileDir() + "/sensors/" + label + ".log";
    auto inserted =
        m_logs.try_emplace(uri, path, label, header, shortName.empty() ? label : shortName).first;
    m_labels.emplace(label, uri);
    return &inserted->second;
}

void SensorLogs::CloseUnless(const std::function<bool(const bmc::Uri&)>& keep)
{
    for (auto it = m_logs.begin(); it != m_logs.end();)
    {
        if (keep(it->first))
        {
            ++it;
            continue;
        }
        // Must come before the erase below, which destroys the address the label is made from.
        m_labels.erase(bmc::BoardLabel(it->first));
        it = m_logs.erase(it);
    }
}
