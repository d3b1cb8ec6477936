// Backend choice from the <bmc> element, and where the rack file is looked for.
#include "platform/bmc/backends/backends.hpp"

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/icfg/configuration.hpp"

namespace
{

// Checks bmc::CreateBackend, and the reload plan that comes with its result, against rack files
// written into a temporary directory. The first tests cover which rack file is loaded and the
// icfg::ConfigError raised for an unknown backend or an absent file. The reload tests overwrite
// rack.xml, ask for a PoolChange and look at what it lists; the pool's listing changes when Take
// is called on it, not before. The last test makes such changes while another thread reads the
// same pool.
const char* const c_rack = R"(<rack>
  <board address="icb:0" type="ICB" name="icb"><fan reference="0x40" count="297"/></board>
</rack>)";

// The directory is named after the process id, so test processes running at the same time do not
// overwrite each other's rack files. Tests within one process reuse the name, which works because
// TearDown removes the directory before the next SetUp.
class CreateBackendTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        m_dir = std::filesystem::temp_directory_path() /
                ("backends_test." + std::to_string(::getpid()));
        std::filesystem::create_directories(m_dir);
    }
    void TearDown() override { std::filesystem::remove_all(m_dir); }

    void Write(const std::string& name, const std::string& text)
    {
        std::ofstream(m_dir / name) << text;
    }
    // Takes the first <bmc>. Call it with a configuration that holds one, since front() needs a
    // non-empty result.
    static std::shared_ptr<icfg::Element> BmcElement(const icfg::Configuration& config)
    {
        return config.FindElements("bmc").front();
    }

    std::filesystem::path m_dir;
};

TEST_F(CreateBackendTest, SimulatorLoadsTheRackBesideTheConfiguration)
{
    Write("my-rack.xml", c_rack);
    auto config = icfg::Configuration::FromText(
        R"(<c><bmc backend="simulator" rack="my-rack.xml"/></c>)", "conf.xml");
    // "conf.xml" is a label for messages and is never written. The relative rack name can be found
    // through the directory argument alone.
    bmc::Backend backend = bmc::CreateBackend(BmcElement(config), m_dir.string());
    ASSERT_TRUE(backend.pool);
    ASSERT_TRUE(backend.controlTree);
    EXPECT_EQ(backend.controlTree->GetName(), "simulator");
    EXPECT_NE(backend.pool->GetBoard(bmc::c_localIcbUri), nullptr);
}

TEST_F(CreateBackendTest, NoElementTakesTheDefaultRack)
{
    Write("sim-rack.xml", c_rack);
    // With no element there is no rack attribute either, so the file must carry the default name
    // sim-rack.xml. The one board counted below is c_rack's icb:0.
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

const char* const c_board = R"(<board address="proc:%s" type="PROC" name="proc%s">
    <sensor id="7" name="FPGA" type="TEMPERATURE" units="degrees C" hnr="90" value="50"/>
  </board>)";

std::string Board(int n)
{
    std::string text = c_board;
    // Each pass replaces the first "%s" left; the loop ends because a decimal number cannot bring
    // in a new one. Board(2) gives address "proc:2" and name "proc2", with sensor 7 reading 50.
    for (const std::string id = std::to_string(n); text.find("%s") != std::string::npos;)
    {
        text.replace(text.find("%s"), 2, id);
    }
    return text;
}

// A rack of the fan board and the PROC boards NUMBERS, with ATTRIBUTES on <rack>.
std::string Rack(const std::vector<int>& numbers, const std::string& attributes = "")
{
    // The attributes follow "<rack" directly, so a non-empty string has to start with its own
    // space, as " thermal=\"1\"" does below.
    std::string text = "<rack" + attributes +
                       R"(><board address="icb:0" type="ICB" name="icb">)"
                       R"(<fan reference="0x40" count="297"/></board>)";
    for (int n : numbers)
    {
        text += Board(n);
    }
    return text + "</rack>";
}

// Starts each test with a simulator pool of three boards: icb, proc1 and proc2. A failed assertion
// in SetUp keeps the test body from running, so Plan can call planReload without checking it.
class ReloadBackendTest : public CreateBackendTest
{
protected:
    void SetUp() override
    {
        CreateBackendTest::SetUp();
        Write("rack.xml", Rack({1, 2}));
        m_backend = bmc::CreateBackend(BmcElement(m_config), m_dir.string());
        ASSERT_TRUE(m_backend.planReload);
    }
    // Overwrites rack.xml and plans against the same <bmc> element, so the file's content is the
    // one thing that differs. Dropping the result without Take leaves the pool as it was.
    std::unique_ptr<bmc::PoolChange> Plan(const std::string& rack)
    {
        Write("rack.xml", rack);
        return m_backend.planReload(BmcElement(m_config), m_dir.string());
    }
    // The cast is unchecked. It holds because m_config asks for no other backend, and a <bmc> with
    // just a rack attribute gives the simulator.
    bmc::sim::SimPool& Pool() { return static_cast<bmc::sim::SimPool&>(*m_backend.pool); }
    std::vector<std::string> ControlBoards() const
    {
        std::vector<std::string> names;
        for (const auto& child : m_backend.controlTree->GetChild("boards")->GetChildren())
        {
            names.push_back(child->GetName());
        }
        return names;
    }

    icfg::Configuration m_config =
        icfg::Configuration::FromText(R"(<c><bmc rack="rack.xml"/></c>)", "conf.xml");
    bmc::Backend m_backend;
};

TEST_F(ReloadBackendTest, BoardsJoinAndLeaveWhileKeptBoardsKeepTheirState)
{
    const bmc::Uri proc1("proc", "1");
    const bmc::Uri proc3("proc", "3");
    // Moves proc2 away from the file's 50. After the reload, 61 shows that the board was kept,
    // where 50 would mean it was built again.
    Pool().SetSensorValue("proc2", 7, 61);
    bmc::Board* leaving = Pool().GetBoard(proc1);
    ASSERT_NE(leaving, nullptr);
    const std::uint64_t generation = Pool().Generation();

    const auto change = Plan(Rack({2, 3}));
    EXPECT_EQ(change->added, std::vector<bmc::Uri>{proc3});
    EXPECT_EQ(change->removed, std::vector<bmc::Uri>{proc1});
    EXPECT_TRUE(change->restart.empty());
    EXPECT_EQ(Pool().GetAllLocalBoardUris().size(), 3U) << "planning changes nothing";
    EXPECT_EQ(Pool().Generation(), generation);

    change->Take();
    EXPECT_EQ(Pool().GetAllLocalBoardUris(),
              (std::vector<bmc::Uri>{bmc::c_localIcbUri, bmc::Uri("proc", "2"), proc3}));
    EXPECT_NE(Pool().Generation(), generation);
    EXPECT_EQ(Pool().GetBoard(bmc::Uri("proc", "2"))->GetSensor(7)->Read().Converted(), 61)
        << "a kept board keeps what was steered";
    ASSERT_NE(Pool().GetBoard(proc3), nullptr);
    EXPECT_EQ(Pool().GetBoard(proc3)->GetSensor(7)->Read().Converted(), 50);
    // A removed board leaves the listing, but the lookup by address still gives the same object,
    // so a pointer taken before Take can still be read afterwards.
    EXPECT_EQ(Pool().GetBoard(proc1), leaving) << "a pass that began before still reaches it";
    EXPECT_EQ(leaving->GetSensor(7)->Read().Converted(), 50);
    EXPECT_EQ(ControlBoards(), (std::vector<std::string>{"icb", "proc2", "proc3"}));
    Pool().SetSensorValue("proc3", 7, 70);
    EXPECT_EQ(Pool().GetBoard(proc3)->GetSensor(7)->Read().Converted(), 70);

    // Back again: made anew from the file, as a board that joins.
    const auto back = Plan(Rack({1, 2, 3}));
    // proc1 counts as joining although GetBoard could still find its removed object: the plan
    // compares with the listed boards.
    EXPECT_EQ(back->added, std::vector<bmc::Uri>{proc1});
    back->Take();
    EXPECT_NE(Pool().GetBoard(proc1), nullptr);
    EXPECT_EQ(Pool().GetAllLocalBoardUris().size(), 4U);
    const std::uint64_t settled = Pool().Generation();
    const auto same = Plan(Rack({1, 2, 3}));
    EXPECT_TRUE(same->added.empty() && same->removed.empty()) << "nothing changed";
    same->Take();
    EXPECT_EQ(Pool().Generation(), settled) << "nothing to look at again";
}

TEST_F(ReloadBackendTest, WhatTakesARestartIsNamedAndRefusalsNameTheirPlace)
{
    std::string changed = Rack({1, 2});
    // Rack writes proc:1 before proc:2, so the first match belongs to proc:1 and one restart entry
    // is expected. The 8 is the length of hnr="90".
    changed.replace(changed.find("hnr=\"90\""), 8, "hnr=\"95\"");
    const auto described = Plan(changed);
    ASSERT_EQ(described->restart.size(), 1U);
    EXPECT_NE(described->restart[0].find("proc:1"), std::string::npos) << described->restart[0];
    EXPECT_TRUE(described->added.empty() && described->removed.empty());

    const auto rack = Plan(Rack({1, 2}, " thermal=\"1\""));
    ASSERT_EQ(rack->restart.size(), 1U);
    EXPECT_NE(rack->restart[0].find("thermal"), std::string::npos) << rack->restart[0];

    const auto other = m_backend.planReload(
        icfg::Configuration::FromText(R"(<c><bmc backend="ipmi"/></c>)", "c.xml")
            .FindElements("bmc")
            .front(),
        m_dir.string());
    ASSERT_EQ(other->restart.size(), 1U);
    EXPECT_NE(other->restart[0].find("ipmi"), std::string::npos);

    // A new board under the name of one that stays: refused, naming both.
    std::string clash = Rack({1});
    // Replacing zero characters inserts the board just before the closing tag. Its address io:9 is
    // new, but its name belongs to proc:1, which stays.
    clash.replace(clash.find("</rack>"), 0, R"(<board address="io:9" type="IO" name="proc1"/>)");
    EXPECT_THROW(Plan(clash), icfg::ConfigError);
    try
    {
        Plan("<rack>\n<board address=\"proc:1\"/></rack>");
        FAIL() << "a broken rack file was accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        EXPECT_NE(std::string(e.what()).find("rack.xml:2"), std::string::npos) << e.what();
    }
    EXPECT_EQ(Pool().GetAllLocalBoardUris().size(), 3U) << "a refused plan changed nothing";
}

TEST_F(ReloadBackendTest, ReadersMeetOneListingOrTheOtherDuringReloads)
{
    std::atomic<bool> done{false};
    std::thread reader(
        [&]
        {
            while (!done.load())
            {
                for (const bmc::Uri& uri : Pool().GetAllLocalBoardUris())
                {
                    // The listing is a copy taken a moment earlier and a reload may come in
                    // between, so a null board is passed over and does not count as a failure.
                    if (bmc::Board* board = Pool().GetBoard(uri))
                    {
                        for (bmc::SensorId id : board->GetSensorsIds())
                        {
                            board->GetSensor(id)->Read();
                        }
                    }
                    Pool().GetBoardName(uri);
                }
            }
        });
    for (int i = 0; i < 50; ++i)
    {
        // Even rounds leave proc3 and proc4, odd rounds proc1, proc2 and proc4, so proc4 stays
        // while the others come and go. Round 49 is odd, hence icb and three more boards at the
        // end.
        Plan(i % 2 == 0 ? Rack({3, 4}) : Rack({1, 2, 4}))->Take();
    }
    done.store(true);
    // The join has to be reached on the normal path: destroying a thread that is still joinable
    // ends the process.
    reader.join();
    EXPECT_EQ(Pool().GetAllLocalBoardUris().size(), 4U);
}

} // namespace
