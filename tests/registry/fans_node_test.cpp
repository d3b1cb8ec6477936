// The fans node on simulated racks: finding the fan board, the six leaves, the mean, the
// common set and the reference speeds.
#include "registry/fans_node.hpp"

#include <boost/lexical_cast.hpp>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"
#include "registry/board_tree.hpp"
#include "registry/fan_node.hpp"
#include "tests/fakes/log_capture.hpp"
#include "tests/registry/fake_bmc.hpp"
#include "tests/registry/sim_rack.hpp"

namespace
{

using registry_test::c_fanBoardXml;
using registry_test::InstallRack;

// Position ties a name to its fan: entry i belongs to FansNode::m_fan_addresses[i], so left_front
// is the fan at 0x40 and left_middle the one at 0x48. Reordering either table alone breaks the
// tests that compare by index.
const std::vector<std::string> c_fanNames{"left_front",  "left_middle",  "left_rear",
                                          "right_front", "right_middle", "right_rear"};

const std::string c_osBoardXml = R"(<board address="os:0" type="243" name="ctrl"/>)";
const std::string c_procBoardXml = R"(<board address="proc:1" type="16" name="proc1"/>)";

// Names come back in child order, unsorted, so comparing the result with c_fanNames checks the
// order as well as the names.
std::vector<std::string> ChildNames(const mci::TreeNode& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.GetChildren())
    {
        names.push_back(child->GetName());
    }
    return names;
}

class FansNodeTest : public testing::Test
{
protected:
    // The pool is installed process-wide, so it is taken out after each test. Otherwise the next
    // test could find this one's boards.
    void TearDown() override { bmc::BoardPool::Install(nullptr); }

    // The cast gives the tests the FansNode methods that the factory's return type does not offer.
    // A null node, or one of another type, comes out as null, which is why callers assert on the
    // result before using it.
    std::shared_ptr<FansNode> Create()
    {
        return std::dynamic_pointer_cast<FansNode>(CreateFansNode());
    }
    // Sets the measured speeds, which sit two above each fan's reference register: the count for
    // left_front goes to 0x42, not 0x40. Takes at most six counts, because i also indexes the
    // address table.
    void SetSpeedCounts(const std::string& board, const std::vector<std::uint16_t>& counts)
    {
        for (std::size_t i = 0; i < counts.size(); ++i)
        {
            m_pool->SetFpgaRegister(board, FansNode::m_fan_addresses[i] + 2, counts[i]);
        }
    }
    // Reads the reference registers straight from the simulated board and not through the node, so
    // a test sees what really reached the hardware side. The result follows the address table's
    // order.
    std::vector<std::uint16_t> ReferenceCounts(const std::string& board) const
    {
        std::vector<std::uint16_t> counts;
        for (const unsigned int address : FansNode::m_fan_addresses)
        {
            counts.push_back(m_pool->GetFpgaRegister(board, address));
        }
        return counts;
    }

    // Not owned by the fixture. It stays null in the tests that install the fake pool or no pool,
    // so the two register helpers above may be used only after InstallRack.
    bmc::sim::SimPool* m_pool = nullptr;
};

TEST_F(FansNodeTest, CreatesTheSixFansOnTheFanBoardInTableOrder)
{
    m_pool = &InstallRack(c_osBoardXml + c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);

    EXPECT_EQ(fans->GetName(), "fans");
    EXPECT_EQ(fans->GetFlags(), 6U);
    EXPECT_EQ(fans->OnGetValueType(""), 6);
    EXPECT_EQ(fans->OnGetSize(""), 1U);
    // This has to be an ASSERT: the loop below indexes GetChildren() by the length of c_fanNames
    // and would run past the end of a shorter list.
    ASSERT_EQ(ChildNames(*fans), c_fanNames);
    for (std::size_t i = 0; i < c_fanNames.size(); ++i)
    {
        const auto fan = std::dynamic_pointer_cast<FanNode>(fans->GetChildren()[i]);
        ASSERT_NE(fan, nullptr);
        EXPECT_EQ(fan->GetAddress(), FansNode::m_fan_addresses[i]);
    }
}

TEST_F(FansNodeTest, FirstFanBoardInPoolOrderIsUsed)
{
    // The second board has the same type, 44, but starts at count 500. That differs from both the
    // 297 of the first board and the 774 about to be written, so a write to the wrong board shows.
    m_pool = &InstallRack(c_fanBoardXml + R"(
      <board address="icb:1" type="44" name="icb2">
        <fan reference="0x40" count="500"/> <fan reference="0x48" count="500"/>
        <fan reference="0x50" count="500"/> <fan reference="0x58" count="500"/>
        <fan reference="0x60" count="500"/> <fan reference="0x68" count="500"/>
      </board>)");
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);

    const double rpm = 2500;
    fans->OnSet(&rpm, 0, 1);
    // A register holds a count that falls as the speed rises; count times RPM stays near
    // 1,935,000. So 2500 RPM becomes 774, while 6500 RPM becomes 297.
    EXPECT_EQ(ReferenceCounts("icb"), std::vector<std::uint16_t>(6, 774));
    EXPECT_EQ(ReferenceCounts("icb2"), std::vector<std::uint16_t>(6, 500));
}

TEST_F(FansNodeTest, UnreachableBoardBeforeTheFanBoardIsTracedAndSkipped)
{
    m_pool = &InstallRack(c_fanBoardXml + c_procBoardXml + R"(
      <board address="icb:9" type="44" name="icb9"><fan reference="0x40" count="0"/></board>)");
    // icb:0 sorts first; with it gone, icb:9 is the first fan board left.
    m_pool->SetReachable("icb", false);
    // The capture must exist before Create(), because the trace is written while the node searches
    // the pool for its board.
    fakes::LogCapture capture(1);

    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    EXPECT_TRUE(capture.HasTrace(1, "Problem accessing board: icb:0"));
    const double rpm = 6500;
    EXPECT_THROW(fans->OnSet(&rpm, 0, 1), istd::DeviceError) << "five fans have no register";
    // The register started at 0, so 297 shows that the one fan present was written even though the
    // call as a whole threw for the other five.
    EXPECT_EQ(m_pool->GetFpgaRegister("icb9", 0x40), 297);
}

TEST_F(FansNodeTest, BoardThatThrowsIsSkippedWithAWarning)
{
    // One transient failure must not leave the run without fan control.
    auto& pool = registry_test::InstallFakePool();
    // Board a is added ahead of the fan board and throws when its type is asked for, so the search
    // has to get past it to reach icb.
    pool.AddBoard("a", "0", bmc::eProcessingBoard).typeThrows = true;
    auto& fanBoard = pool.AddBoard("icb", "0", bmc::eIcbBoard);
    fakes::LogCapture capture(1);

    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    EXPECT_TRUE(capture.HasTrace(1, "Problem accessing board: a:0"));
    EXPECT_EQ(
        capture.LogTexts(istd::LogLevel_e::eWarning),
        std::vector<std::string>{"Fans node: problem accessing board a:0: board type unreadable"});
    const double rpm = 6500;
    fans->OnSet(&rpm, 0, 1);
    EXPECT_EQ(fanBoard.writes.size(), 6U);
}

TEST_F(FansNodeTest, WithoutAFanBoardNoNodeIsMade)
{
    // Two ways to have no fan board: a rack holding boards of other types, and a rack with no
    // boards at all. Both give a null node and a single info message, not a warning.
    for (const std::string& boards : {c_osBoardXml + c_procBoardXml, std::string()})
    {
        m_pool = &InstallRack(boards);
        fakes::LogCapture capture(0);

        EXPECT_EQ(CreateFansNode(), nullptr) << boards;
        EXPECT_EQ(capture.LogTexts(istd::LogLevel_e::eInfo),
                  std::vector<std::string>{"Fans node: ICB board was not found."});
    }
}

TEST_F(FansNodeTest, PoolFailureRefusesInitWithAWarningNamingTheNode)
{
    // With no pool installed the search itself fails. The factory still returns null and does not
    // throw, but logs a different text from the one for a rack without a fan board.
    bmc::BoardPool::Install(nullptr);
    fakes::LogCapture capture(0);

    EXPECT_EQ(CreateFansNode(), nullptr);
    EXPECT_EQ(capture.LogTexts(), std::vector<std::string>{"Failed to initialise fans node: fans"});
}

TEST_F(FansNodeTest, ReadsTheMeanOfTheReadableFans)
{
    // Fans 2 and 5 declare no registers, so their reads fail.
    m_pool = &InstallRack(R"(
      <board address="icb:0" type="44" name="icb">
        <fan reference="0x40" count="297"/> <fan reference="0x50" count="297"/>
        <fan reference="0x58" count="297"/> <fan reference="0x68" count="297"/>
      </board>)");
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    m_pool->SetFpgaRegister("icb", 0x42, 297);
    m_pool->SetFpgaRegister("icb", 0x52, 297);
    m_pool->SetFpgaRegister("icb", 0x5a, 298);
    m_pool->SetFpgaRegister("icb", 0x6a, 300);

    double mean = 0.0;
    ASSERT_EQ(fans->OnGet(&mean, 0, 1), 1U);
    // Counts 297, 297, 298 and 300 read as 6516, 6516, 6494 and 6451 RPM, which sum to 25977.
    // Divided by the four fans that answered this is 6494.25; dividing by all six would give
    // 4329.5.
    EXPECT_DOUBLE_EQ(mean, (6516.0 + 6516 + 6494 + 6451) / 4);
    std::string text;
    ASSERT_EQ(fans->OnGet(&text, 0, 1), 1U);
    EXPECT_EQ(text, boost::lexical_cast<std::string>(mean));
    EXPECT_EQ(text, "6494.25");
}

TEST_F(FansNodeTest, MeanOfAllSixAndOfNone)
{
    m_pool = &InstallRack(c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    SetSpeedCounts("icb", {297, 297, 297, 298, 298, 298});

    double mean = 0.0;
    fans->OnGet(&mean, 0, 1);
    EXPECT_EQ(mean, 6505);
    std::string text;
    fans->OnGet(&text, 0, 1);
    EXPECT_EQ(text, "6505");

    // No fan read: no mean (never 0 RPM), but the failure, which /healthz sums up.
    m_pool->SetFpgaFail("icb", true);
    // The preset value shows that a failed read leaves the caller's buffer untouched.
    mean = -1.0;
    EXPECT_THROW(fans->OnGet(&mean, 0, 1), istd::DeviceError);
    EXPECT_EQ(mean, -1.0);
    // The fault quotes the first failing fan in table order, with its speed register 0x42, and
    // adds how many fans failed. Read and write faults are kept apart, so WriteFault() stays
    // empty.
    EXPECT_EQ(fans->ReadFault(),
              "Fan left_front: FPGA read of register 0x42 failed with status 1 (6 of 6 fans)");
    EXPECT_EQ(fans->WriteFault(), "");
}

TEST_F(FansNodeTest, SetWritesEveryReferenceInTableOrderUntilTheFirstFailure)
{
    m_pool = &InstallRack(c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);

    const std::string text = "6500";
    fans->OnSet(&text, 0, 1);
    EXPECT_EQ(ReferenceCounts("icb"), std::vector<std::uint16_t>(6, 297));

    // A write that fails on the third fan shows the order: the two before it are set.
    m_pool->SetFpgaWriteThrows("icb", 0x50, true);
    const double rpm = 2500;
    // A write that throws ends OnSet at once, leaving the later fans at their old count. A write
    // refused with a status is handled differently: the remaining fans are still tried.
    EXPECT_ANY_THROW(fans->OnSet(&rpm, 0, 1));
    EXPECT_EQ(ReferenceCounts("icb"), (std::vector<std::uint16_t>{774, 774, 297, 297, 297, 297}));
}

// Each fan on its own, as full speed is reached: a fan that throws neither stops the others nor
// counts as set, and only the fans asked for are written (the fans tool's next round).
TEST_F(FansNodeTest, EachFanOnItsOwnCarriesOnPastAFailureAndWritesOnlyTheFansAsked)
{
    m_pool = &InstallRack(c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    for (const unsigned int address : FansNode::m_fan_addresses)
    {
        // Starting from 774 makes the writes visible, since 6500 RPM stores 297. A fan still at
        // 774 afterwards was not written.
        m_pool->SetFpgaRegister("icb", address, 774);
    }
    m_pool->SetFpgaWriteThrows("icb", 0x48, true);

    FanWrites writes = fans->SetEachFan(6500);
    EXPECT_EQ(ReferenceCounts("icb"), (std::vector<std::uint16_t>{297, 774, 297, 297, 297, 297}));
    EXPECT_EQ(writes.written, 5U);
    ASSERT_EQ(writes.notSet.size(), 1U);
    EXPECT_EQ(writes.notSet[0].name, "left_middle");
    EXPECT_EQ(writes.notSet[0].address, 0x48);
    EXPECT_EQ(writes.notSet[0].failure, "Fan left_middle: FPGA write failed on board icb_0");
    EXPECT_EQ(writes.NotSetText(6500),
              "Fans set to 6500 RPM except left_middle, which could not be set.");

    m_pool->SetFpgaWriteThrows("icb", 0x48, false);
    // left_front is put back to 774 although it was set before. The second call names only 0x48,
    // so the 774 must survive it.
    m_pool->SetFpgaRegister("icb", 0x40, 774);
    writes = fans->SetEachFan(6500, {0x48});
    EXPECT_EQ(ReferenceCounts("icb"), (std::vector<std::uint16_t>{774, 297, 297, 297, 297, 297}));
    EXPECT_EQ(writes.written, 1U);
    EXPECT_TRUE(writes.notSet.empty());
    EXPECT_EQ(writes.NotSetText(6500), "");
}

// A board that refuses the writes: every fan is still tried, and one error names them all.
TEST_F(FansNodeTest, WritesTheBoardRefusesAreTriedOnEveryFanAndReportedTogether)
{
    m_pool = &InstallRack(c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);
    // Here the write returns a failing status and does not throw, so OnSet can go on through all
    // six fans and collect the failures into one exception.
    m_pool->SetFpgaWriteFail("icb", true);
    const double rpm = 4500;
    try
    {
        fans->OnSet(&rpm, 0, 1);
        FAIL() << "refused writes were taken as done";
    }
    catch (const istd::DeviceError& e)
    {
        const std::string text = e.what();
        for (const std::string& name : c_fanNames)
        {
            EXPECT_NE(text.find("Fan " + name + ": "), std::string::npos) << text;
        }
        EXPECT_NE(text.find("status 1"), std::string::npos) << text;
    }
    // 4500 RPM would need a count of about 430, so the unchanged 297 shows that no refused write
    // got through.
    EXPECT_EQ(ReferenceCounts("icb"), std::vector<std::uint16_t>(6, 297));
}

TEST_F(FansNodeTest, RefusedSpeedStopsAtTheFirstFan)
{
    m_pool = &InstallRack(c_fanBoardXml);
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);

    // The lower the speed, the larger the count: 20 RPM would need about 96,750, more than the
    // 65,535 a 16-bit register can hold.
    const double rpm = 20;
    try
    {
        fans->OnSet(&rpm, 0, 1);
        FAIL() << "20 RPM was accepted";
    }
    catch (const istd::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Too high rpm value: 20");
    }
    const std::string letters = "fast";
    EXPECT_THROW(fans->OnSet(&letters, 0, 1), istd::Exception);
    EXPECT_EQ(ReferenceCounts("icb"), std::vector<std::uint16_t>(6, 297));
}

TEST_F(FansNodeTest, ReferenceSpeedsOfTheReadableFansInTableOrder)
{
    m_pool = &InstallRack(R"(
      <board address="icb:0" type="44" name="icb">
        <fan reference="0x40" count="297"/> <fan reference="0x50" count="298"/>
        <fan reference="0x58" count="774"/> <fan reference="0x68" count="0"/>
      </board>)");
    const auto fans = Create();
    ASSERT_NE(fans, nullptr);

    // Unreadable fans are left out without a placeholder: six fans give four entries here, so an
    // index into the result is not an index into the fan table. A count of 0 reads as 0 RPM.
    EXPECT_EQ(fans->GetReferenceFansSpeed(), (std::vector<double>{6516, 6494, 2500, 0}));
    m_pool->SetFpgaFail("icb", true);
    // With no readable fan this returns an empty list, whereas OnGet throws in the same situation.
    EXPECT_TRUE(fans->GetReferenceFansSpeed().empty());
}

} // namespace
