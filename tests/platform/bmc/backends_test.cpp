// Backend choice from the <bmc> element, and where the rack file is looked for.
#include "platform/bmc/backends/backends.hpp"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/icfg/configuration.hpp"

namespace
{

// Drives the backend factory with <bmc> elements parsed from short texts, in a scratch directory
// that takes the place of the configuration's directory. Where a test needs a rack file it writes
// one there, passes the directory as the second argument, and checks the backend that comes back
// or the ConfigError that is thrown. The rack text below holds the single board icb:0, which the
// look-up by c_localIcbUri and the expected count of one rely on.
const char* const c_rack = R"(<rack>
  <board address="icb:0" type="ICB" name="icb"><fan reference="0x40" count="297"/></board>
</rack>)";

class CreateBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The process id keeps test programs that run at the same time out of each other's
        // directory. Tests of one process share the path, so TearDown has to remove it.
        m_dir = std::filesystem::temp_directory_path() /
                ("backends_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void Write(const std::string& name, const std::string& text)
    {
        // The stream is a temporary, so the file is flushed and closed before CreateBackend opens
        // it.
        std::ofstream(m_dir / name) << text;
    }
    static std::shared_ptr<icfg::Element> BmcElement(const icfg::Configuration& config)
    {
        // front() needs a match, so the text must hold a <bmc> element.
        return config.FindElements("bmc").front();
    }

    std::filesystem::path m_dir;
};

TEST_F(CreateBackendTest, SimulatorLoadsTheRackBesideTheConfiguration)
{
    Write("my-rack.xml", c_rack);
    auto config = icfg::Configuration::FromText(
        R"(<c><bmc backend="simulator" rack="my-rack.xml"/></c>)", "conf.xml");
    bmc::Backend backend = bmc::CreateBackend(BmcElement(config), m_dir.string());
    ASSERT_TRUE(backend.pool);
    ASSERT_TRUE(backend.controlTree);
    EXPECT_EQ(backend.controlTree->GetName(), "simulator");
    EXPECT_NE(backend.pool->GetBoard(bmc::c_localIcbUri), nullptr);
}

TEST_F(CreateBackendTest, NoElementTakesTheDefaultRack)
{
    Write("sim-rack.xml", c_rack);
    bmc::Backend backend = bmc::CreateBackend(nullptr, m_dir.string());
    ASSERT_TRUE(backend.pool);
    EXPECT_EQ(backend.pool->GetAllLocalBoardUris().size(), 1U);
}

TEST_F(CreateBackendTest, UnknownBackendAndMissingRackAreRefusedWithTheirPlace)
{
    auto unknown =
        icfg::Configuration::FromText("<c>\n<bmc backend=\"carrier-pigeon\"/></c>", "conf.xml");
    try
    {
        bmc::CreateBackend(BmcElement(unknown), m_dir.string());
        FAIL() << "an unknown backend was accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_EQ(std::string(e.what()).rfind("conf.xml:2: ", 0), 0U) << e.what();
        EXPECT_NE(std::string(e.what()).find("carrier-pigeon"), std::string::npos);
    }

    auto missing = icfg::Configuration::FromText(R"(<c><bmc rack="absent.xml"/></c>)", "conf.xml");
    try
    {
        bmc::CreateBackend(BmcElement(missing), m_dir.string());
        FAIL() << "a missing rack file was accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_NE(std::string(e.what()).find("absent.xml"), std::string::npos) << e.what();
    }
}

} // namespace
