// The platform daemon's application object: its name and port, the registry tree it builds
// after initialisation, the four workers it starts, and the safe stop.
#pragma once

#include <memory>
#include <string>

#include "platform/iapp/talvor_application.hpp"

class PlatformDaemon : public iapp::TalvorApplication
{
public:
    PlatformDaemon();
    ~PlatformDaemon() override;

    void OnPostInit() override;
    void OnShutdown() override;
    std::string ApplicationName() const override;
    unsigned short DefaultPort() const override;
    iapp::TalvorBoard* CreateBoard(const bmc::Board* board) override;
    // SIGHUP: the sensor log files start anew where a rotation moved them away.
    void OnReopenLogFiles() override;
    // Each worker's state, pass count, failed passes and last pass duration.
    nlohmann::json OnHealthReport() const override;

    // Publishes "boards" (one subtree per reachable board) and "fans"; sets the fans node.
    void AddRegistryNodes();
    const std::shared_ptr<mci::TreeNode>& GetFansNode() const { return m_fansNode; }

private:
    std::shared_ptr<mci::TreeNode> m_fansNode;
};
