// The temperature control worker: drives the chassis fans from the hottest controlled
// temperature sensor through a configured temperature-to-speed table, one row per pass.
//
// Threads: the worker thread reads the settings, checks the table and runs Control with the
// module mutex held. The application's thread calls StopThread, then GetReferenceFanSpeed /
// SetFansSpeed or SetFansToMaximumAtShutdown; these do not overlap with a pass because
// StopThread returns only after a running pass has ended.
// Lifetime: one process-wide instance (GetInstance); the fans node is held weakly, so a missing
// or released node only produces warnings.
// Speeds are RPM (unsigned 32-bit); temperatures are the sensors' converted readings.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/fan_table.hpp"
#include "modules/module.hpp"
#include "modules/sensor_selection.hpp"
#include "modules/worker_settings.hpp"
#include "modules/worker_thread.hpp"
#include "platform/mci/tree_node.hpp"
#include "registry/fan_node.hpp"
#include "registry/fans_node.hpp"

class TemperatureControl : public Module
{
public:
    // The slowest speed a row may hold, and the speed below the table's range.
    static constexpr std::uint32_t c_minSpeed = FanNode::c_minSpeed;
    // The fastest speed a row may hold; also the speed above the table, with no table, with no
    // readable sensor, and at shutdown.
    static constexpr std::uint32_t c_maxSpeed = FanNode::c_maxSpeed;
    // GetReferenceFanSpeed when the fans node is not available.
    static constexpr std::uint32_t c_noFansSpeed = 4294967295u;

    // The instance, created (and its thread started) on the first call; later calls ignore
    // FANSNODE.
    static TemperatureControl& GetInstance(const std::shared_ptr<mci::TreeNode>& fansNode);

    // An instance whose thread is not started: tests drive its steps directly.
    static std::unique_ptr<TemperatureControl>
    CreateUnstarted(const std::shared_ptr<mci::TreeNode>& fansNode);

    ~TemperatureControl() override; // StopThread, then Join; never throws
    TemperatureControl(const TemperatureControl&) = delete;
    TemperatureControl& operator=(const TemperatureControl&) = delete;

    // The worker body (the frame's, with Control as the pass).
    void operator()();
    // Returns once a running pass has ended; no pass starts afterwards. Idempotent. The daemon's
    // stop: its own step sets the fans afterwards.
    void StopThread();
    // Waits for the worker thread to end; idempotent, never from the worker itself.
    void Join();

    // Settings of the "temperature_control" element: the common head, the "fans"/"set" table
    // and the temperature sensor selection. False when not exactly one element was given.
    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override;
    std::string GetClassName() const override { return "temperature_control"; }
    // The names this worker's element may hold, for the configuration check at start.
    static icfg::ElementRule SettingsRule();
    void LogProperties() const override;

    // The lowest valid upper non-critical threshold of the controlled sensors; 0.0 when none.
    double LowestHighNonCritical() const { return ::LowestHighNonCritical(m_sensors); }

    // One control step: moves at most one row and sets the fans when the speed changes.
    // Throws when the new speed has no register count or the fans' set fails.
    void Control();
    // The highest valid reading of the controlled sensors; -1.0 when there is none.
    double GetMaxTemp();
    // The fans' common reference speed rounded to RPM; 0 when they disagree or none can be
    // read; c_noFansSpeed when the fans node is not available. Fan read failures propagate.
    std::uint32_t GetReferenceFanSpeed() const;
    // Sets all fans to NEWSPEED unless it has the count of OLDSPEED; logs the change (with
    // *MAXTEMP when not null). A node's failure propagates.
    void SetFansSpeed(std::uint32_t newSpeed, std::uint32_t oldSpeed, double* maxTemp);
    // True when both speeds give the same fan register count. A NEWSPEED without a valid count
    // throws "Too high rpm value: "; an OLDSPEED without one (a fan board just after a reset
    // reads back 29 RPM) compares different, so the fans are driven again.
    static bool IsRpmEqual(unsigned int newSpeed, unsigned int oldSpeed);

    // The shutdown step: every fan's reference register is written for c_maxSpeed, each fan on
    // its own, even when the group already reads back that speed; an unreadable reference
    // counts as 0. Each step logs its failure and the next one still runs; a fan that could not
    // be set is logged by name and never reported as set. Never throws.
    enum class FansAtShutdown_e
    {
        eAllSet,
        eNotAllSet,  // a fan's write failed
        eNoFansNode, // no fan board answered since the start
    };
    FansAtShutdown_e SetFansToMaximumAtShutdown() noexcept;

    // Why the fans run at full speed rather than by the table ("" while the table drives them):
    // the control is disabled, has no sensor, no valid table, no fans node, read no sensor in
    // its last pass, or its last pass failed. Thread-safe.
    std::string GetFullSpeedReason() const;
    // The table row the control is in; -1 when the table does not drive the fans. Thread-safe.
    int GetCurrentRow() const;
    // Hands over the fans node once it exists (a fan board that answered after the start). A
    // control that does not run (disabled, no sensor) sets the new fans to full speed at once;
    // a running one drives them from its next pass. Thread-safe.
    void SetFansNode(const std::shared_ptr<mci::TreeNode>& fansNode);
    // The fan board leaves (a reload removed it): between passes, every fan is written for full
    // speed while its board still answers, REASON logged, and the fans node dropped, so no pass
    // drives them until a fan board joins again (SetFansNode). Never throws.
    void ReleaseFans(const std::string& reason) noexcept;

    // Read-only views for the report and for tests.
    const std::vector<FanTable::Row>& GetTable() const { return m_tempFansTable.Rows(); }
    const UriSensorList& GetSensors() const { return m_sensors; }

    // The frame's hooks; public so tests can run the steps of the worker body one by one.
    void UseDefaultSettings() override;
    void ResetSettings() override;
    // A new table is judged as at start, and the control goes on in the row of the last
    // temperature, so the fans move by the new table's rows, never through full speed.
    void AfterReload() override;
    SettingsSummary Summary() const override;
    // The table check and the starting row; a control that cannot run (disabled, no sensor, no
    // valid table) sets the fans to full speed here and logs why.
    void AfterSettings() override;
    bool HasSensors() const override { return !m_sensors.empty(); }
    bool IsListed(const bmc::Uri& uri) const override { return m_sensors.count(uri) != 0; }
    void TakeIn(const std::vector<bmc::Uri>& joined) override;
    int FrequencySeconds() const override { return m_frequency; }
    // Control; a pass that fails has lost the fans, so they go to full speed before the frame
    // logs the failure.
    void Pass() override;

private:
    TemperatureControl(const std::shared_ptr<mci::TreeNode>& fansNode, bool start);
    // Writes c_maxSpeed to every fan on its own, logging each fan that fails. Never throws.
    FanWrites SetEveryFanToMaximum(const std::shared_ptr<mci::TreeNode>& fans) noexcept;
    // Records REASON, logs it and writes every fan for c_maxSpeed. Never throws.
    void SetFansToMaximumBecause(const std::string& reason) noexcept;
    void SetReason(const std::string& reason);
    std::shared_ptr<mci::TreeNode> FansNodeRef() const;
    // True when the control runs no passes (disabled, or no sensor to control).
    bool IsIdle() const;
    // The configured table checked against the thresholds of the sensors selected now; KEEP_ROW
    // keeps the row the control is in when the table still holds.
    void JudgeTable(bool keepRow);
    // Whether the table drives the fans or why not; fans that go to full speed for a new reason
    // are set and the reason logged. DISABLED_REASON is empty for a control that runs.
    void DecideFullSpeed(const std::string& disabledReason);

    UriSensorList m_sensors;
    FanTable m_configuredTable; // as the settings give it
    FanTable m_tempFansTable;   // the accepted table; empty when refused
    std::string m_tableReason;  // why an empty table is empty
    int m_frequency = 60;
    std::uint32_t m_currentRow = 0;
    double m_lastMaxTemp = -1.0; // the last pass's, -1 when none could be read
    std::atomic<int> m_shownRow{-1};
    std::atomic<bool> m_stopping{false};

    mutable std::mutex m_stateMutex; // guards the three below
    std::weak_ptr<mci::TreeNode> m_fansNode;
    std::string m_fullSpeedReason;
    bool m_idle = false;
};
