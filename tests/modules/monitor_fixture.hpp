// A small simulated rack, the application with its registry tree and log directory, and a
// monitor whose passes the test drives, for the monitor's tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/monitor.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/ireg/reg_node.hpp"
#include "platform/mci/notification.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/sim_rack.hpp"

namespace monitor_test
{

// Board "proc:1" (short name proc1): sensor 1 a temperature with nominal 50 and HNC/HC/HNR
// 70/80/90, sensor 2 a 3V3 rail, sensor 3 without a nominal reading. Board "proc:2": one
// temperature.
inline std::string RackXml(bool withSensor2 = true)
{
    std::string xml = R"(<rack thermal="0">
  <board address="proc:1" type="16" name="proc1">
    <sensor id="1" name="CPU Temp" type="2" units="C" nominal="50"
            lnr="-20" lc="-10" lnc="0" hnc="70" hc="80" hnr="90" value="50"/>
)";
    if (withSensor2)
    {
        xml += R"(    <sensor id="2" name="3V3" type="1" units="V" nominal="3.3"
            lnr="2.8" lc="2.9" lnc="3" hnc="3.6" hc="3.7" hnr="3.8" value="3.3"/>
)";
    }
    xml += R"(    <sensor id="3" name="Fan Current" type="3" units="A" lnc="0.1" hnc="2" value="1"/>
  </board>
  <board address="proc:2" type="16" name="proc2">
    <sensor id="1" name="Board Temp" type="2" units="C" nominal="40" lnc="0" hnc="70" value="40"/>
  </board>
</rack>
)";
    return xml;
}

// A rack of one processing board at ADDRESS named NAME, holding the one SENSOR element.
inline std::string OneSensorRack(const std::string& address, const std::string& name,
                                 const std::string& sensor)
{
    return "<rack thermal=\"0\">\n  <board address=\"" + address + "\" type=\"16\" name=\"" + name +
           "\">\n    " + sensor + "\n  </board>\n</rack>";
}

// Applies the "monitor" element of XML to MONITOR (made by Monitor::CreateUnstarted), as the
// worker's configuration read does.
inline bool Configure(Monitor& monitor, const std::string& xml)
{
    return monitor.Deserialize(
        icfg::Configuration::FromText(xml, "test.xml").FindElements("monitor"));
}

struct Received
{
    std::string path;
    int type;
    double value;
};

class Recorder : public mci::NotificationSubscriber
{
public:
    void OnNotification(const mci::Notification& notification) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_received.push_back(
            {notification.path, notification.type, boost::any_cast<double>(notification.value)});
    }
    std::vector<Received> Take()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<Received> out;
        out.swap(m_received);
        return out;
    }

private:
    std::mutex m_mutex;
    std::vector<Received> m_received;
};

// "boards" / short name / "sensors" / "ID_<n>" / value and the six limit nodes, as containers:
// the monitor only finds and notifies them.
inline std::shared_ptr<mci::TreeNode> BuildSensorTree(const bmc::BoardPool& pool)
{
    auto boards = std::make_shared<ireg::RegNode>("boards", 0);
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        const bmc::Board* board = pool.GetBoard(uri);
        if (board == nullptr)
        {
            continue;
        }
        auto boardNode = boards->Add(std::make_shared<ireg::RegNode>(board->GetShortName(), 0));
        auto sensors = boardNode->Add(std::make_shared<ireg::RegNode>("sensors", 0));
        for (bmc::SensorId id : board->GetSensorsIds())
        {
            auto sensor =
                sensors->Add(std::make_shared<ireg::RegNode>("ID_" + std::to_string(id), 0));
            for (const char* leaf : {"value", "lnr", "lc", "lnc", "hnc", "hc", "hnr"})
            {
                sensor->Add(std::make_shared<ireg::RegNode>(leaf, 0));
            }
        }
    }
    return boards;
}

class MonitorFixture : public ::testing::Test
{
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/monitor_test_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        m_dir = pattern;
        m_app = std::make_shared<iapp::TalvorApplication>("talvor-platformd", false, false);
        m_app->SetLogFileDirForTest(m_dir);
        LoadRack(RackXml());
        m_app->AddRegNode(BuildSensorTree(bmc::BoardPool::Instance()));
    }

    void TearDown() override
    {
        if (m_recorder)
        {
            mci::NotificationHub::Instance().Unsubscribe(m_recorder);
        }
        m_app.reset();
        std::error_code ignored;
        std::filesystem::remove_all(m_dir, ignored);
    }

    // Installs a fresh pool from XML; the registry tree stays.
    void LoadRack(const std::string& xml)
    {
        m_pool = &fakes::InstallRackXml(xml);
        m_pool->SetThermal(false);
    }

    Recorder& Subscribe()
    {
        m_recorder = std::make_shared<Recorder>();
        mci::NotificationHub::Instance().Subscribe("boards", m_recorder);
        return *m_recorder;
    }

    std::string LogPath(const std::string& label) const
    {
        return m_dir + "/sensors/" + label + ".log";
    }

    static std::vector<std::string> ReadLines(const std::string& path)
    {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
        {
            lines.push_back(line);
        }
        return lines;
    }

    // The configuration of a monitor with both filters off: every pass writes every board.
    static std::string NoFilters(const std::string& sensors = "")
    {
        return "<config><monitor><filter><absolute enabled=\"false\"/>"
               "<relative enabled=\"false\"/></filter>" +
               sensors + "</monitor></config>";
    }

    std::string m_dir;
    std::shared_ptr<iapp::TalvorApplication> m_app;
    bmc::sim::SimPool* m_pool = nullptr;
    std::shared_ptr<Recorder> m_recorder;
};

} // namespace monitor_test
