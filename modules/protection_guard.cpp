// Damage protection's memory between passes, and its decision records.
#include "modules/protection_guard.hpp"

#include <iterator>
#include <set>
#include <sstream>

// Keeps the outcome of each protection decision in three maps under one mutex: sensor state by
// source label and id, held-off and pending records by target label. SeenAbove and SeenBelow move
// the sensor counts, Record files a decision in the map its outcome calls for, and IsSettled and
// HealthReasons read that state back. PoweredOnAgain and ForgetAllBut take entries out again.
const char* OutcomeName(ProtectionOutcome_e outcome)
{
    switch (outcome)
    {
    case ProtectionOutcome_e::eDone:
        return "done";
    case ProtectionOutcome_e::eRefused:
        return "refused";
    case ProtectionOutcome_e::eStillOn:
        return "still_on";
    case ProtectionOutcome_e::eFailed:
        return "failed";
    case ProtectionOutcome_e::eDryRun:
        return "dry_run";
    }
    // Reached only by a value outside the enumerators, since the switch has no default.
    return "unknown";
}

std::string ProtectionRecord::Describe() const
{
    std::ostringstream text;
    text << "Damage protection" << (outcome == ProtectionOutcome_e::eDryRun ? " (dry run)" : "")
         << ": " << (shutDown ? "shut-down" : "power-down") << " of " << target << ' ';
    switch (outcome)
    {
    case ProtectionOutcome_e::eDone:
        text << "accepted (status " << status << "), ";
        // For eDone an empty detail means the power state was read; otherwise it holds why it
        // could not be.
        if (detail.empty())
        {
            text << "the board reads off";
        }
        else
        {
            text << "its power state cannot be read: " << detail;
        }
        break;
    case ProtectionOutcome_e::eRefused:
        text << "refused by the BMC (status " << status << ")";
        break;
    case ProtectionOutcome_e::eStillOn:
        text << "accepted (status " << status << ") but the board still reads on";
        break;
    case ProtectionOutcome_e::eFailed:
        text << "failed: " << detail;
        break;
    case ProtectionOutcome_e::eDryRun:
        text << "not sent";
        break;
    }
    // This tail follows every outcome, so each branch above stops without a full stop.
    text << "; sensor " << id << " of " << source << " read " << reading << " above HNR " << limit
         << " on " << passes << (passes == 1 ? " pass" : " passes") << " in a row";
    if (IsRetried())
    {
        text << "; trying again at the next pass";
    }
    text << '.';
    return text.str();
}

// These three outcomes must match the default branch of Record, which files them as pending;
// otherwise the text would promise a retry that the state does not hold, or the reverse.
bool ProtectionRecord::IsRetried() const
{
    return outcome == ProtectionOutcome_e::eRefused || outcome == ProtectionOutcome_e::eStillOn ||
           outcome == ProtectionOutcome_e::eFailed;
}

// Counts already run up are kept and judged by the new confirmPasses: a count of 2 under a limit
// raised to 4 needs two more passes.
void ProtectionGuard::Configure(ProtectionSettings settings)
{
    std::lock_guard lock(m_mutex);
    m_settings = settings;
}

unsigned ProtectionGuard::SeenAbove(const std::string& source, bmc::SensorId id)
{
    std::lock_guard lock(m_mutex);
    // A sensor not seen before gets a zeroed entry here, so its first reading above returns 1.
    return ++m_sensors[{source, id}].passesAbove;
}

void ProtectionGuard::SeenBelow(const std::string& source, bmc::SensorId id)
{
    std::lock_guard lock(m_mutex);
    // Dropping the whole entry clears dryRunRecorded with the count, so a later rise in a dry run
    // is recorded again. A held-off board stays held off.
    m_sensors.erase({source, id});
    // A command still pending for this very reading is no longer due.
    for (auto it = m_pending.begin(); it != m_pending.end();)
    {
        // Pending records are keyed by target, so the sensor has to be looked for in the values; a
        // record caused by another sensor stays.
        const bool due = it->second.source != source || it->second.id != id;
        it = due ? std::next(it) : m_pending.erase(it);
    }
}

bool ProtectionGuard::IsSettled(const std::string& target, const std::string& source,
                                bmc::SensorId id) const
{
    std::lock_guard lock(m_mutex);
    // A held-off target settles every sensor whose command would go to it, not just the one that
    // caused it.
    if (m_heldOff.count(target) != 0)
    {
        return true;
    }
    const auto it = m_sensors.find({source, id});
    return it != m_sensors.end() && it->second.dryRunRecorded;
}

void ProtectionGuard::Record(const ProtectionRecord& record)
{
    std::lock_guard lock(m_mutex);
    switch (record.outcome)
    {
    case ProtectionOutcome_e::eDone:
        // Without this the retry record of an earlier pass would outlive the success.
        m_pending.erase(record.target);
        m_heldOff.insert_or_assign(record.target, record);
        break;
    case ProtectionOutcome_e::eDryRun:
        m_sensors[{record.source, record.id}].dryRunRecorded = true;
        break;
    default:
        m_pending.insert_or_assign(record.target, record);
        break;
    }
}

std::vector<bmc::Uri> ProtectionGuard::HeldOffTargets() const
{
    std::lock_guard lock(m_mutex);
    std::vector<bmc::Uri> targets;
    targets.reserve(m_heldOff.size());
    for (const auto& entry : m_heldOff)
    {
        targets.push_back(entry.second.targetUri);
    }
    return targets;
}

void ProtectionGuard::PoweredOnAgain(const std::string& target)
{
    std::lock_guard lock(m_mutex);
    // Sensor counts are left alone, so a count of 3 goes on to 4 at the next reading above.
    m_heldOff.erase(target);
}

// The labels are built before the lock is taken, which keeps it to the erasing. An empty list
// clears all three maps.
void ProtectionGuard::ForgetAllBut(const std::vector<bmc::Uri>& listed)
{
    std::set<std::string> labels;
    for (const bmc::Uri& uri : listed)
    {
        labels.insert(bmc::BoardLabel(uri));
    }
    const auto gone = [&labels](const auto& entry)
    {
        return labels.count(entry.first) == 0;
    };
    std::lock_guard lock(m_mutex);
    std::erase_if(m_heldOff, gone);
    std::erase_if(m_pending, gone);
    // The key here is a pair, so the source label in it is tested instead.
    std::erase_if(m_sensors,
                  [&labels](const auto& sensor) { return labels.count(sensor.first.first) == 0; });
}

std::vector<std::string> ProtectionGuard::HealthReasons() const
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string> reasons;
    for (const auto& [target, record] : m_heldOff)
    {
        std::ostringstream text;
        text << "board " << target << " is " << (record.shutDown ? "shut down" : "powered off")
             << " by damage protection (sensor " << record.id << " of " << record.source << " read "
             << record.reading << " above HNR " << record.limit << ")";
        reasons.push_back(text.str());
    }
    for (const auto& [target, record] : m_pending)
    {
        // A board in both maps is reported once, as held off.
        if (m_heldOff.count(target) == 0)
        {
            std::ostringstream text;
            text << "board " << target << ": " << (record.shutDown ? "shut-down" : "power-down")
                 << " by damage protection did not take (" << OutcomeName(record.outcome)
                 << "), trying again at every pass";
            reasons.push_back(text.str());
        }
    }
    for (const auto& [key, state] : m_sensors)
    {
        if (state.dryRunRecorded)
        {
            std::ostringstream text;
            text << "board " << key.first << ": sensor " << key.second
                 << " is above HNR; damage protection runs dry, no command sent";
            reasons.push_back(text.str());
        }
        else if (state.passesAbove > 0 && state.passesAbove < m_settings.confirmPasses)
        {
            std::ostringstream text;
            text << "board " << key.first << ": sensor " << key.second << " above HNR on "
                 << state.passesAbove << " of " << m_settings.confirmPasses
                 << " passes before damage protection acts";
            reasons.push_back(text.str());
        }
    }
    return reasons;
}
