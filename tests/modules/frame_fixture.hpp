// A simulated rack, a configuration and a log capture for the tests of the worker frame and of
// the workers built on it.
#pragma once

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/sensor_selection.hpp"
#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/icfg/configuration.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/fakes/sim_rack.hpp"

class FrameFixture : public ::testing::Test
{
protected:
    ~FrameFixture() override { bmc::BoardPool::Install(nullptr); }

    // Installs the rack BOARDS (the children of <rack>) as the process's pool.
    void LoadRack(const std::string& boards) { m_sim = &fakes::InstallRack(boards); }
    // The configuration the workers read: ROOT's children.
    void SetConfig(const std::string& root)
    {
        m_app.SetConfigForTest(icfg::Configuration::FromText(
            "<talvor-platformd>" + root + "</talvor-platformd>", "test.xml"));
    }
    // The elements named NAME of the configuration ROOT's children, as the reader hands them.
    static std::vector<std::shared_ptr<icfg::Element>> Elements(const std::string& root,
                                                                const std::string& name)
    {
        return icfg::Configuration::FromText("<talvor-platformd>" + root + "</talvor-platformd>",
                                             "test.xml")
            .FindElements(name);
    }

    // "io:1[3] proc:1[1 5]", by address text.
    static std::string Describe(const UriSensorList& list)
    {
        std::ostringstream text;
        for (const auto& [uri, ids] : list)
        {
            text << (text.tellp() > 0 ? " " : "") << uri.ToString() << "[";
            for (std::size_t i = 0; i < ids.size(); ++i)
            {
                text << (i > 0 ? " " : "") << ids[i];
            }
            text << "]";
        }
        return text.str();
    }

    // Every message logged after the one that is exactly FIRST, in order.
    std::vector<std::string> LogsFrom(const std::string& first) const
    {
        const std::vector<std::string> all = m_log.LogTexts();
        auto it = std::find(all.begin(), all.end(), first);
        return std::vector<std::string>(it, all.end());
    }

    iapp::TalvorApplication m_app{"test", false, false};
    fakes::LogCapture m_log;
    bmc::sim::SimPool* m_sim = nullptr;
};
