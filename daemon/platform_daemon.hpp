// The platform daemon's application object: its name and port, the registry tree it builds
// after initialisation, the four workers it starts, and the safe stop.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/iapp/talvor_application.hpp"

class BoardJoiner;
class DaemonMetrics;

class PlatformDaemon : public iapp::TalvorApplication
{
public:
    // The exit status of a stop whose fans step could not set every fan to full speed (or found
    // no fans): the unit's stop-post step then runs talvor-fans-max.
    static constexpr int c_exitFansNotSet = 3;

    PlatformDaemon();
    ~PlatformDaemon() override;

    // Adds GET /metrics.
    void OnRegistryAdd() override;
    void OnPostInit() override;
    void OnShutdown() override;
    std::string ApplicationName() const override;
    unsigned short DefaultPort() const override;
    iapp::TalvorBoard* CreateBoard(const bmc::Board* board) override;
    // SIGHUP: the sensor log files start anew where a rotation moved them away.
    void OnReopenLogFiles() override;
    // The workers' settings elements.
    std::vector<icfg::ElementRule> OnSettingsRules() const override;
    // The sensor selections and the fan table against the rack.
    void OnCheckConfig(const icfg::Configuration& configuration,
                       std::vector<icfg::ConfigProblem>& problems) override;
    // The sensor selections of the reloaded configuration against the rack, as at start; then
    // the workers pass at once (their new periods start now) and the joiner looks at the pool.
    void OnConfigurationReloaded(const icfg::Configuration& configuration) override;
    // A fan board that goes leaves its fans at full speed, and temperature control without them.
    void OnBoardsLeaving(const std::vector<bmc::Uri>& uris) override;
    // Fed while temperature control and damage protection end their passes (FindStuckWorkers).
    std::string OnWatchdogCheck(std::chrono::microseconds interval) const override;
    // "N boards, N fans, N of N workers running".
    std::string OnServiceStatus() const override;
    // "status" (ok, degraded, failing), "reasons", and each worker's state, passes, failed
    // passes and last pass duration. Reads only what the workers cached.
    nlohmann::json OnHealthReport() const override;
    // One key per board (tree_paths::SerialKey), so a board that hangs holds up no other one.
    std::string SerialKeyOf(std::string_view path) const override;

    // Publishes "boards" (one subtree per reachable board) and "fans"; sets the fans node.
    void AddRegistryNodes();
    // Null until a fan board answered. Thread-safe.
    std::shared_ptr<mci::TreeNode> GetFansNode() const;
    // After a run that ended by a stop: 0, or c_exitFansNotSet.
    int StopStatus() const { return m_stopStatus; }

private:
    // The zero counters and the known items of every board of the pool.
    void RegisterPoolBoards();
    // A fans node made after the start: published and handed to temperature control.
    void PublishLateFansNode(const std::shared_ptr<mci::TreeNode>& fans);
    // The fan board left the pool: the fans node leaves the tree.
    void RemoveFansNode();

    mutable std::mutex m_fansMutex;
    std::shared_ptr<mci::TreeNode> m_fansNode; // guarded by m_fansMutex
    std::shared_ptr<mci::TreeNode> m_boardsNode;
    std::unique_ptr<BoardJoiner> m_joiner;
    // Set once the fans node is published and the workers exist; read by request threads.
    std::atomic<bool> m_hasFansNode{false};
    std::atomic<bool> m_workersCreated{false};
    std::unique_ptr<DaemonMetrics> m_metrics;
    int m_stopStatus = 0;
};
