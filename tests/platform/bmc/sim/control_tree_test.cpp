// The "simulator" registry subtree: its shape, and steering the rack through its leaves.
#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/istd/exception.hpp"
#include "platform/mci/node.hpp"

namespace
{

using bmc::sim::SimPool;

// Loads a small two-board rack from text, builds a control tree over it, and checks that tree and
// rack stay in step. Tests write a leaf by path and observe the effect through the pool, board or
// sensor, or change the board and read the leaf back. Each test gets its own pool and tree, so
// faults injected in one do not reach another. Within a test, however, settings persist until they
// are written back, which makes the order of steps matter.
const char* const c_rack = R"(<rack>
  <board address="icb:0" type="ICB" name="icb">
    <fan reference="0x40" count="297"/>
    <sensor id="1" name="Inlet" type="TEMPERATURE" hnr="90" value="30"/>
  </board>
  <board address="proc:1" type="PROC" name="proc1">
    <sensor id="4" name="Core" type="TEMPERATURE" value="40"/>
    <sensor id="12" name="3V3" type="VOLTAGE" nominal="3.3"/>
  </board>
</rack>)";

class ControlTreeTest : public ::testing::Test
{
protected:
    // The tree is created from the pool, so m_pool has to stay declared before m_tree: members are
    // initialized in declaration order.
    ControlTreeTest()
        : m_pool(SimPool::LoadText(c_rack, "test-rack")), m_tree(m_pool->CreateControlTree())
    {
    }

    mci::Node At(const std::string& path) const { return mci::Node(m_tree, path); }
    // A failed read is recorded without stopping the test, and the caller then gets whatever value
    // holds, initially zero.
    template <typename T> T Get(const std::string& path) const
    {
        T value{};
        EXPECT_TRUE(At(path).GetValue(value, 0)) << path;
        return value;
    }
    // GetBoard returns null for an unreachable board, so this may be called only while proc1 is
    // reachable.
    bmc::Board& Proc() const { return *m_pool->GetBoard(bmc::Uri("proc", "1")); }

    std::unique_ptr<SimPool> m_pool;
    std::shared_ptr<mci::TreeNode> m_tree;
};

// Names keep the order of GetChildren, so the comparisons below check order as well as content.
std::vector<std::string> ChildNames(const mci::TreeNode& node)
{
    std::vector<std::string> names;
    for (const auto& child : node.GetChildren())
    {
        names.push_back(child->GetName());
    }
    return names;
}

TEST_F(ControlTreeTest, HasExactlyTheDocumentedNodesWithTheirFlagsAndTypes)
{
    EXPECT_EQ(m_tree->GetName(), "simulator");
    EXPECT_EQ(ChildNames(*m_tree), (std::vector<std::string>{"thermal", "boards"}));
    EXPECT_EQ(ChildNames(*m_tree->Find("boards")), (std::vector<std::string>{"icb", "proc1"}));
    EXPECT_EQ(ChildNames(*m_tree->Find("boards/icb")),
              (std::vector<std::string>{"reachable", "power_downs", "shutdowns", "clock_offset",
                                        "fpga_fail", "fpga_write_fail", "power_fail", "powered",
                                        "delay_ms", "fpga", "sensors"}));
    // The icb fan's reference 0x40 is 64 in decimal, and a second register, 66, appears beside it.
    // The board without a fan still has an fpga node, but an empty one.
    EXPECT_EQ(ChildNames(*m_tree->Find("boards/icb/fpga")), (std::vector<std::string>{"64", "66"}));
    EXPECT_TRUE(m_tree->Find("boards/proc1/fpga")->GetChildren().empty());
    // The order is numeric or as listed in the rack; sorting the names as text would put ID_12
    // first.
    EXPECT_EQ(ChildNames(*m_tree->Find("boards/proc1/sensors")),
              (std::vector<std::string>{"ID_4", "ID_12"}));
    EXPECT_EQ(ChildNames(*m_tree->Find("boards/proc1/sensors/ID_4")),
              (std::vector<std::string>{"value", "valid", "fail"}));

    struct Leaf
    {
        const char* path;
        unsigned flags;
        int type;
    };
    // The two counters have flags 2 where the settable leaves have 6, which matches the refused
    // write to power_downs in a later test.
    for (const Leaf& leaf :
         {Leaf{"thermal", 6, mci::c_typeInt}, Leaf{"boards/icb/reachable", 6, mci::c_typeInt},
          Leaf{"boards/icb/power_downs", 2, mci::c_typeInt},
          Leaf{"boards/icb/shutdowns", 2, mci::c_typeInt},
          Leaf{"boards/icb/clock_offset", 6, mci::c_typeDouble},
          Leaf{"boards/icb/fpga_fail", 6, mci::c_typeInt},
          Leaf{"boards/icb/fpga_write_fail", 6, mci::c_typeInt},
          Leaf{"boards/icb/delay_ms", 6, mci::c_typeInt},
          Leaf{"boards/icb/fpga/64", 6, mci::c_typeInt},
          Leaf{"boards/icb/sensors/ID_1/value", 6, mci::c_typeDouble},
          Leaf{"boards/icb/sensors/ID_1/valid", 6, mci::c_typeInt},
          Leaf{"boards/icb/sensors/ID_1/fail", 6, mci::c_typeInt}})
    {
        auto node = m_tree->Find(leaf.path);
        ASSERT_TRUE(node) << leaf.path;
        EXPECT_EQ(node->GetFlags(), leaf.flags) << leaf.path;
        EXPECT_EQ(node->OnGetValueType(mci::c_noRelPath), leaf.type) << leaf.path;
    }
}

TEST_F(ControlTreeTest, SensorLeavesSteerWhatTheSensorReads)
{
    // The reference is taken once, before any write, so the reads below show that changes reach an
    // existing sensor.
    const bmc::Sensor& core = *Proc().GetSensor(4);
    At("boards/proc1/sensors/ID_4/value").Set(95.5, 0);
    EXPECT_EQ(core.Read().Converted(), 95.5);
    EXPECT_EQ(Get<double>("boards/proc1/sensors/ID_4/value"), 95.5);

    At("boards/proc1/sensors/ID_4/valid").Set(0, 0);
    EXPECT_FALSE(core.Read().IsValid());
    EXPECT_EQ(Get<int>("boards/proc1/sensors/ID_4/valid"), 0);
    // Validity is restored first, so that the exception below comes from the fail leaf alone. An
    // invalid sensor still returns a reading, while a failing one throws.
    At("boards/proc1/sensors/ID_4/valid").Set(1, 0);

    At("boards/proc1/sensors/ID_4/fail").Set(1, 0);
    EXPECT_THROW(core.Read(), istd::Exception);
    EXPECT_NO_THROW(Proc().GetSensor(12)->Read());
}

TEST_F(ControlTreeTest, BoardLeavesSteerTheBoard)
{
    // A value written to register 64 shows up in register 66, both through the board and through
    // the tree.
    At("boards/icb/fpga/64").Set(774, 0);
    std::uint16_t speed = 0;
    ASSERT_EQ(m_pool->GetBoard(bmc::c_localIcbUri)->FpgaSpiRead(66, speed), 0);
    EXPECT_EQ(speed, 774);
    EXPECT_EQ(Get<int>("boards/icb/fpga/66"), 774);

    At("boards/icb/fpga_fail").Set(1, 0);
    EXPECT_NE(m_pool->GetBoard(bmc::c_localIcbUri)->FpgaSpiRead(66, speed), 0);
    // Reads must work again before the next step, which injects a failure for writes only.
    At("boards/icb/fpga_fail").Set(0, 0);

    At("boards/icb/fpga_write_fail").Set(1, 0);
    // The refused write returns 1 and leaves the register at 774, not 297.
    EXPECT_EQ(m_pool->GetBoard(bmc::c_localIcbUri)->FpgaSpiWrite(64, 297), 1);
    EXPECT_EQ(Get<int>("boards/icb/fpga/64"), 774);
    EXPECT_EQ(Get<int>("boards/icb/fpga_write_fail"), 1);

    At("boards/proc1/delay_ms").Set(25, 0);
    EXPECT_EQ(Get<int>("boards/proc1/delay_ms"), 25);

    At("boards/proc1/clock_offset").Set(-2.5, 0);
    // The pool looks the offset up by the board's name, not by its address.
    EXPECT_EQ(m_pool->GetClockOffset("proc1"), -2.5);
    EXPECT_EQ(Get<double>("boards/proc1/clock_offset"), -2.5);

    // The counters count calls, so two shutdowns give 2. These calls must come before the board is
    // made unreachable, because Proc dereferences the result of GetBoard.
    Proc().PowerDown();
    Proc().ShutDown();
    Proc().ShutDown();
    EXPECT_EQ(Get<int>("boards/proc1/power_downs"), 1);
    EXPECT_EQ(Get<int>("boards/proc1/shutdowns"), 2);

    At("boards/proc1/reachable").Set(0, 0);
    EXPECT_EQ(m_pool->GetBoard(bmc::Uri("proc", "1")), nullptr);
    // The leaf stays usable although the pool no longer hands out the board, so it can still be
    // read back.
    EXPECT_EQ(Get<int>("boards/proc1/reachable"), 0);

    At("thermal").Set(1, 0);
    EXPECT_TRUE(m_pool->IsThermal());
}

TEST_F(ControlTreeTest, RefusesValuesOutsideALeafsRangeAndWritesToCounters)
{
    // Registers are 16 bits wide, so 65536 is the first value too large; without the check it
    // would wrap to 0.
    EXPECT_THROW(At("boards/icb/fpga/64").Set(65536, 0), std::exception);
    EXPECT_THROW(At("boards/icb/fpga/64").Set(-1, 0), std::exception);
    EXPECT_THROW(At("thermal").Set(2, 0), std::exception);
    EXPECT_THROW(At("boards/icb/delay_ms").Set(-1, 0), std::exception);
    EXPECT_THROW(At("boards/icb/power_downs").Set(0, 0), std::exception);
    EXPECT_THROW(At("boards/icb/sensors/ID_1/value").Set(std::string("warm"), 0), std::exception);
    // Refused writes must leave the old state in place: 297 is the fan count from the rack text.
    EXPECT_EQ(Get<int>("boards/icb/fpga/64"), 297);
    EXPECT_FALSE(m_pool->IsThermal());

    // Text is accepted when it parses as a number, so "41.5" works where "warm" was refused.
    At("boards/icb/sensors/ID_1/value").Set(std::string("41.5"), 0);
    EXPECT_EQ(m_pool->GetBoard(bmc::c_localIcbUri)->GetSensor(1)->Read().Converted(), 41.5);
}

TEST_F(ControlTreeTest, OutlivesItsPool)
{
    // The fixture's tree remains after the pool is destroyed, so its nodes must keep alive the
    // state they read and write.
    m_pool.reset();
    At("boards/icb/sensors/ID_1/value").Set(50.0, 0);
    EXPECT_EQ(Get<double>("boards/icb/sensors/ID_1/value"), 50.0);
}

} // namespace
