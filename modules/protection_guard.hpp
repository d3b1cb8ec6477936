// What damage protection remembers between its passes: how many passes in a row each sensor
// has read above its HNR, which boards it has switched off, and which power commands are still
// to be tried again; and the record of each decision.
//
// Threads: every call but HealthReasons comes from the damage protection's worker, inside its
// pass; HealthReasons may be called from any thread at any time (it takes the guard's own lock,
// held only for a copy, never while a board is asked).
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "platform/bmc/bmc.hpp"

// The guard rails an operator may set on <damage_protection>; the defaults act on the first
// reading above the limit, as the worker always did.
struct ProtectionSettings
{
    unsigned confirmPasses = 1; // "confirm": passes in a row above HNR before the command
    bool dryRun = false;        // "dry-run": everything but the command itself
};

enum class ProtectionOutcome_e
{
    eDone,    // accepted by the BMC, and the board reads off (or cannot say)
    eRefused, // the BMC answered with a status other than 0
    eStillOn, // accepted, but the board still reads on
    eFailed,  // the command could not be sent (its exception)
    eDryRun,  // not sent: a dry run
};

// The metric label and event text of an outcome: "done", "refused", "still_on", ...
const char* OutcomeName(ProtectionOutcome_e outcome);

// One decision of the damage protection, whatever came of it.
struct ProtectionRecord
{
    bool shutDown = false; // the ICB's shut-down (for a sensor of the OS board), else power-down
    bmc::Uri targetUri{"", ""};
    std::string target; // label of the board the command goes to
    std::string source; // label of the board whose sensor read above its limit
    bmc::SensorId id = 0;
    double reading = 0;
    double limit = 0;
    unsigned passes = 1; // passes in a row the sensor read above the limit
    ProtectionOutcome_e outcome = ProtectionOutcome_e::eDone;
    int status = 0;     // the BMC's answer to the command, when it was sent
    std::string detail; // the exception of eFailed; for eDone a power state that cannot be read

    // One line: "Damage protection: power-down of proc_1 accepted (status 0), the board reads
    // off; sensor 1 of proc_1 read 95 above HNR 90 on 1 pass in a row."
    std::string Describe() const;
    // The outcomes after which the command is tried again at the next pass.
    bool IsRetried() const;
};

class ProtectionGuard
{
public:
    explicit ProtectionGuard(ProtectionSettings settings = {}) : m_settings(settings) {}

    void Configure(ProtectionSettings settings);
    // Worker thread only.
    const ProtectionSettings& Settings() const { return m_settings; }

    // A valid reading above / not above HNR of sensor ID of board SOURCE. SeenAbove returns the
    // passes in a row it has now been above; a reading at or below the limit starts the count
    // anew. A pass without a reading of the sensor (a failed or late read) changes nothing.
    unsigned SeenAbove(const std::string& source, bmc::SensorId id);
    void SeenBelow(const std::string& source, bmc::SensorId id);
    bool IsConfirmed(unsigned passes) const { return passes >= m_settings.confirmPasses; }

    // Nothing more to do for this sensor now: its board TARGET was switched off by a command
    // of ours and still is, or (in a dry run) its decision was recorded and it has not come
    // back below the limit since.
    bool IsSettled(const std::string& target, const std::string& source, bmc::SensorId id) const;

    // Keeps what RECORD means for the passes to come: a board switched off is held off, a
    // command that did not take is pending (tried again), a dry run settles the sensor.
    void Record(const ProtectionRecord& record);

    // Boards held off by a command of ours, to be watched for power coming back.
    std::vector<bmc::Uri> HeldOffTargets() const;
    // TARGET reads on again: protection acts on it again like on any other board.
    void PoweredOnAgain(const std::string& target);
    // Boards a reload removed from the pool: nothing is kept of a board LISTED lacks, as of
    // a board that never was, neither as a target nor as a source.
    void ForgetAllBut(const std::vector<bmc::Uri>& listed);

    // What /healthz says about protection: boards held off, commands pending, sensors being
    // confirmed; empty when there is nothing.
    std::vector<std::string> HealthReasons() const;

private:
    using SensorKey = std::pair<std::string, bmc::SensorId>;
    struct SensorState
    {
        unsigned passesAbove = 0;
        bool dryRunRecorded = false;
    };

    ProtectionSettings m_settings;
    mutable std::mutex m_mutex; // for HealthReasons; the worker is the only writer
    std::map<SensorKey, SensorState> m_sensors;
    std::map<std::string, ProtectionRecord> m_heldOff; // by target: the record that did it
    std::map<std::string, ProtectionRecord> m_pending; // by target: the last that did not take
};
