// The worker that powers off a board, or shuts the local ICB board down, when one of its
// protected sensors reads above its upper non-recoverable threshold.
//
// Threads: GetInstance starts the worker; StopThread and Join come from the application's
// thread. Protect runs on the worker with its mutex held (tests call it directly on an
// unstarted instance). Between passes it keeps its ProtectionGuard: passes in a row above the
// limit, boards it switched off (not commanded again while they stay off) and commands that
// did not take (tried again at the next pass).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/module.hpp"
#include "modules/protection_guard.hpp"
#include "modules/worker_settings.hpp"

namespace bmc
{
struct SensorAt;
}

class DamageProtection : public Module
{
public:
    static DamageProtection& GetInstance();
    // An instance whose thread is not started: tests drive Deserialize, Protect and the body.
    static std::unique_ptr<DamageProtection> CreateUnstarted();
    ~DamageProtection() override;
    DamageProtection(const DamageProtection&) = delete;
    DamageProtection& operator=(const DamageProtection&) = delete;

    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override;
    std::string GetClassName() const override { return "damage_protection"; }
    // The names this worker's element may hold, for the configuration check at start.
    static icfg::ElementRule SettingsRule();
    void LogProperties() const override;

    using Module::Convert;

    // One pass over the protected sensors, by address text: a sensor above its limit on
    // "confirm" passes in a row gets its messages, its command (none in a dry run), the power
    // state read back and its decision record; a board it switched off is not commanded again
    // while it stays off.
    void Protect();
    // Boards held off, commands pending, sensors being confirmed; from any thread.
    std::vector<std::string> HealthReasons() const { return m_guard.HealthReasons(); }
    void operator()(); // the worker body

    // Returns once a running pass has ended; never throws.
    void StopThread() { m_worker.StopThread(); }
    void Join() { m_worker.Join(); }

    const UriSensorList& GetProtectedSensors() const { return m_sensors; }
    int GetFrequencySeconds() const { return m_frequency; }

private:
    explicit DamageProtection(bool start);

    void UseDefaultSettings() override;
    void ResetSettings() override;
    SettingsSummary Summary() const override;
    bool HasSensors() const override { return !m_sensors.empty(); }
    void DropLeftBoards() override;
    bool IsListed(const bmc::Uri& uri) const override { return m_sensors.count(uri) != 0; }
    void TakeIn(const std::vector<bmc::Uri>& joined) override;
    int FrequencySeconds() const override { return m_frequency; }
    void Pass() override { Protect(); }
    void ProtectSensor(const bmc::SensorAt& at, const SensorRead& read);
    // Sends the command to TARGET (or not, in a dry run) and reads its power back.
    void Command(bmc::Board& target, ProtectionRecord& record) const;
    void Finish(const bmc::SensorAt& at, const bmc::Board& target, const ProtectionRecord& record);
    void WatchHeldOffBoards();

    UriSensorList m_sensors;
    int m_frequency = 60;
    ProtectionGuard m_guard;
};
