// The platform daemon's application object: its name and port, the registry tree it builds
// after initialisation, the four workers it starts, and the safe stop.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "platform/iapp/talvor_application.hpp"

class DaemonMetrics;

class PlatformDaemon : public iapp::TalvorApplication
{
public:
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
    void OnCheckConfig(std::vector<icfg::ConfigProblem>& problems) override;
    // Fed while temperature control and damage protection end their passes (FindStuckWorkers).
    std::string OnWatchdogCheck(std::chrono::microseconds interval) const override;
    // "N boards, N fans, N of N workers running".
    std::string OnServiceStatus() const override;
    // "status" (ok, degraded, failing), "reasons", and each worker's state, passes, failed
    // passes and last pass duration. Reads only what the workers cached.
    nlohmann::json OnHealthReport() const override;

    // Publishes "boards" (one subtree per reachable board) and "fans"; sets the fans node.
    void AddRegistryNodes();
    const std::shared_ptr<mci::TreeNode>& GetFansNode() const { return m_fansNode; }

private:
    std::shared_ptr<mci::TreeNode> m_fansNode;
    // Set once the fans node is published and the workers exist; read by request threads.
    std::atomic<bool> m_hasFansNode{false};
    std::atomic<bool> m_workersCreated{false};
    std::unique_ptr<DaemonMetrics> m_metrics;
};
