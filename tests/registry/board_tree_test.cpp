// The "boards" tree: one complete subtree per reachable board, in pool order; failing boards
// left out whole with one error line; the leaves read through to the boards.
#include "registry/board_tree.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/mci/node.hpp"
#include "registry/bmc_board_info_node.hpp"
#include "registry/bmc_sensor_node.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/registry/fake_bmc.hpp"
#include "tests/registry/sim_rack.hpp"

namespace
{

using registry_test::InstallRack;

// The order counts as well as the names: vectors are compared element by element, so a missing,
// renamed or swapped item fails the test.
const std::vector<std::string> c_infoNames{
    "device",        "type",       "firmware_type", "status",      "power_status", "red_light",
    "fpga_revision", "fw_version", "fw_revision",   "fw_flash_id", "ipmi_version"};
// Every sensor has all eleven leaves, whatever its board declares. Sensor 7 in the rack below
// gives only a nominal value and one threshold, yet it is held to this same list.
const std::vector<std::string> c_sensorLeafNames{"value", "name", "hnc", "hc",   "hnr",  "lnc",
                                                 "lc",    "lnr",  "nom", "type", "units"};

// Keeps the order and any duplicates of the children, since the tests check both. The node is
// dereferenced without a null test, so callers first assert that the child they look up exists.
std::vector<std::string> ChildNames(const std::shared_ptr<mci::TreeNode>& node)
{
    std::vector<std::string> names;
    for (const auto& child : node->GetChildren())
    {
        names.push_back(child->GetName());
    }
    return names;
}

// The OS board sorts first, the board without sensors between it and the fan board.
const std::string c_rack = R"(
  <board address="a:0" type="243" name="ctrl" prefix="CTRL">
    <sensor id="123" name="cpu" type="2" units="degrees C" nominal="45" hnc="70" value="51.5"/>
    <sensor id="7" name="board" type="2" units="degrees C" nominal="30" hnc="60"/>
  </board>
  <board address="b:0" type="32" name="psu0"/>)" +
                           registry_test::c_fanBoardXml;

// Each test installs its own pool and then builds the tree, in that order, because BuildBoardsNode
// takes no argument and finds its boards through the installed pool.
class BoardTreeTest : public testing::Test
{
protected:
    // The pool is shared by the whole process, so it is cleared here to keep one test's boards out
    // of the next. The trees are locals of the test bodies and are gone by the time this runs.
    void TearDown() override { bmc::BoardPool::Install(nullptr); }
};

TEST_F(BoardTreeTest, OneSubtreePerBoardWithItsItemsAndSensorsInOrder)
{
    InstallRack(c_rack);
    const auto boards = BuildBoardsNode();

    EXPECT_EQ(boards->GetName(), "boards");
    EXPECT_EQ(boards->GetFlags(), 0U);
    // The names come from the boards, the order from their addresses: a:0 is ctrl and b:0 is psu0.
    // This is an ASSERT because the lookups by name further down would otherwise work on absent
    // nodes.
    ASSERT_EQ(ChildNames(boards), (std::vector<std::string>{"ctrl", "psu0", "icb"}));
    for (const auto& board : boards->GetChildren())
    {
        EXPECT_EQ(board->GetFlags(), 0U);
        ASSERT_EQ(ChildNames(board), (std::vector<std::string>{"board_info", "sensors"}));
        EXPECT_EQ(ChildNames(board->GetChild("board_info")), c_infoNames) << board->GetName();
        for (const auto& item : board->GetChild("board_info")->GetChildren())
        {
            // The names alone would also match plain nodes without a value, so the type of each
            // leaf is checked too.
            EXPECT_NE(std::dynamic_pointer_cast<BmcBoardInfoNode>(item), nullptr);
        }
    }

    // In the order the board lists its sensors.
    const auto sensors = boards->GetChild("ctrl")->GetChild("sensors");
    // The expected names are built from the board's own list instead of being written down,
    // because that list need not follow the XML. The rack declares 123 before 7, while the list
    // gives 7 first.
    std::vector<std::string> sensorNames;
    for (const bmc::SensorId id : bmc::BoardPool::Instance().GetBoard({"a", "0"})->GetSensorsIds())
    {
        sensorNames.push_back("ID_" + std::to_string(id));
    }
    // Guards the next comparison: two empty lists would be equal and prove nothing.
    EXPECT_EQ(sensorNames.size(), 2U);
    ASSERT_EQ(ChildNames(sensors), sensorNames);
    EXPECT_NE(sensors->GetChild("ID_7"), nullptr);
    EXPECT_NE(sensors->GetChild("ID_123"), nullptr);
    for (const auto& sensor : sensors->GetChildren())
    {
        EXPECT_EQ(ChildNames(sensor), c_sensorLeafNames) << sensor->GetName();
        for (const auto& leaf : sensor->GetChildren())
        {
            EXPECT_NE(std::dynamic_pointer_cast<BmcSensorNode>(leaf), nullptr);
        }
    }
    // A board without sensors keeps its "sensors" node, so a reader finds the same two children
    // under every board.
    EXPECT_TRUE(boards->GetChild("psu0")->GetChild("sensors")->GetChildren().empty());
}

TEST_F(BoardTreeTest, LeavesReadTheirOwnBoardAndSensor)
{
    auto& pool = InstallRack(c_rack);
    const mci::Node boards(BuildBoardsNode(), mci::c_noRelPath);

    double value = 0.0;
    // The result is asserted before the value is compared, so a failed read is not mistaken for a
    // wrong number. 51.5 and 33.25 are exact in binary, which makes plain equality on doubles
    // sound here.
    ASSERT_TRUE(boards["ctrl"]["sensors"]["ID_123"]["value"].GetValue<double>(value, 0));
    EXPECT_EQ(value, 51.5);
    // Changed after the tree was built: the leaf has to ask the sensor at each read, and a value
    // stored during the build would fail the check below.
    pool.SetSensorValue("ctrl", 7, 33.25);
    ASSERT_TRUE(boards["ctrl"]["sensors"]["ID_7"]["value"].GetValue<double>(value, 0));
    EXPECT_EQ(value, 33.25);
    // Sensor 7 has 60 here and sensor 123 has 70, so a leaf tied to the wrong sensor of the same
    // board is noticed.
    ASSERT_TRUE(boards["ctrl"]["sensors"]["ID_7"]["hnc"].GetValue<double>(value, 0));
    EXPECT_EQ(value, 60);

    std::string text;
    ASSERT_TRUE(boards["icb"]["board_info"]["device"].GetValue<std::string>(text, 0));
    EXPECT_EQ(text, "ICB");
    ASSERT_TRUE(boards["ctrl"]["board_info"]["device"].GetValue<std::string>(text, 0));
    EXPECT_EQ(text, "CTRL");
}

TEST_F(BoardTreeTest, UnreachableBoardIsLoggedAndSkipped)
{
    auto& pool = InstallRack(c_rack);
    // The rack is addressed by short name, while the error line expected below gives the address,
    // a_0.
    pool.SetReachable("ctrl", false);
    fakes::LogCapture capture(0);

    const auto boards = BuildBoardsNode();

    // The failing board comes first in the pool, so this also shows that the build goes on to the
    // boards after it.
    EXPECT_EQ(ChildNames(boards), (std::vector<std::string>{"psu0", "icb"}));
    EXPECT_EQ(capture.LogTexts(istd::LogLevel_e::eError),
              std::vector<std::string>{"Problem accessing board: a_0"});
}

// A board that answers later is added once, complete, at the end; absent ones stay out quietly.
TEST_F(BoardTreeTest, BoardThatJoinsLaterIsAddedOnceAndAbsentOnesSayNothing)
{
    auto& pool = InstallRack(c_rack);
    pool.SetReachable("ctrl", false);
    pool.SetReachable("icb", false);
    const auto boards = BuildBoardsNode();
    // Started after the first build, which logs an error for each of the two absent boards. The
    // check for no errors at the end therefore covers only the calls to AddJoinedBoards.
    fakes::LogCapture capture(0);

    EXPECT_TRUE(AddJoinedBoards(*boards).empty());
    pool.SetReachable("ctrl", true);
    // The return value names just the boards added by this call. The next call gives an empty list
    // because ctrl is already in the tree.
    EXPECT_EQ(AddJoinedBoards(*boards), std::vector<std::string>{"ctrl"});
    EXPECT_TRUE(AddJoinedBoards(*boards).empty()) << "added twice";

    // In pool order ctrl would come first. It is appended instead, so psu0 keeps its place, and
    // icb is still unreachable and stays out.
    EXPECT_EQ(ChildNames(boards), (std::vector<std::string>{"psu0", "ctrl"}));
    EXPECT_EQ(ChildNames(boards->Find("ctrl/sensors")),
              (std::vector<std::string>{"ID_7", "ID_123"}));
    double value = 0.0;
    EXPECT_TRUE(mci::Node(boards->Find("ctrl/sensors/ID_123/value"), mci::c_noRelPath)
                    .GetValue<double>(value, 0));
    EXPECT_EQ(value, 51.5);
    EXPECT_TRUE(capture.LogTexts(istd::LogLevel_e::eError).empty());
}

TEST_F(BoardTreeTest, BoardThatFailsWhileBuiltIsLeftOutWholeAndItsNeighboursStay)
{
    // The fake fails after the board's own node has been begun, and throws of any type.
    auto& pool = registry_test::InstallFakePool();
    pool.AddBoard("p", "1", bmc::eProcessingBoard).AddSensor(1);
    // This board and the next fail in different ways: one throws a std::exception, whose text ends
    // up in the log line, the other an int, which has no text and is reported as unknown.
    pool.AddBoard("p", "2", bmc::eProcessingBoard).sensorIdsThrow = true;
    pool.AddBoard("p", "3", bmc::eProcessingBoard).shortNameThrowsInt = true;
    auto& nullSensor = pool.AddBoard("p", "4", bmc::eProcessingBoard);
    nullSensor.AddSensor(4);
    nullSensor.sensorIds.push_back(5); // listed, but the board gives no sensor for it
    nullSensor.AddSensor(6);
    fakes::LogCapture capture(0);

    const auto boards = BuildBoardsNode();

    // p4 stays although one of its sensors is null: a missing sensor costs only that sensor, an
    // exception costs the whole board.
    ASSERT_EQ(ChildNames(boards), (std::vector<std::string>{"p1", "p4"}));
    EXPECT_EQ(
        capture.LogTexts(istd::LogLevel_e::eError),
        (std::vector<std::string>{"Problem accessing board p_2. Exception: sensor list unreadable",
                                  "Problem accessing board p_3. Unknown exception."}));
    EXPECT_EQ(ChildNames(boards->GetChild("p1")->GetChild("sensors")),
              std::vector<std::string>{"ID_1"});
    // ID_5 is dropped without a placeholder, and ID_6 shows that the loop carries on past the null
    // sensor.
    EXPECT_EQ(ChildNames(boards->GetChild("p4")->GetChild("sensors")),
              (std::vector<std::string>{"ID_4", "ID_6"}));
}

TEST_F(BoardTreeTest, EmptyPoolGivesAnEmptyBoardsNode)
{
    InstallRack("");
    fakes::LogCapture capture(0);

    const auto boards = BuildBoardsNode();
    // Having no boards is a normal result and not a failure: the caller still gets a node, and
    // nothing is logged.
    ASSERT_NE(boards, nullptr);
    EXPECT_TRUE(boards->GetChildren().empty());
    EXPECT_TRUE(capture.LogTexts().empty());
}

TEST_F(BoardTreeTest, PoolFailureIsNotSwallowed)
{
    // Done explicitly so that the test does not depend on what ran before it. Failures of single
    // boards are handled inside the build, but without a pool there is nothing to build from, and
    // the exception reaches the caller.
    bmc::BoardPool::Install(nullptr);
    EXPECT_THROW(BuildBoardsNode(), istd::Exception);
}

} // namespace
