// Action events: where they are told, what they carry, and what they count.
#include "modules/action_events.hpp"

#include <boost/any.hpp>
#include <memory>
#include <mutex>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/mci/notification.hpp"
#include "platform/metrics/metrics.hpp"

namespace
{

// Keeps a copy of each notification it is given, in order of arrival. Both methods take the same
// mutex, and Seen hands back a copy, so a test can walk the result without the lock even if
// another notification comes in meanwhile.
class Recorder : public mci::NotificationSubscriber
{
public:
    void OnNotification(const mci::Notification& notification) override
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_seen.push_back(notification);
    }
    std::vector<mci::Notification> Seen()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_seen;
    }

private:
    std::mutex m_mutex;
    std::vector<mci::Notification> m_seen;
};

class ActionEvents : public ::testing::Test
{
protected:
    // The pool stays the fixture's own and is not installed as the process's board pool. The names
    // p1 and p10 are chosen because one is the beginning of the other: a subscription to
    // "boards/p1" matched by bare text would also catch p10's events.
    ActionEvents()
        : m_pool(bmc::sim::SimPool::LoadText(
              R"(<rack><board address="proc:1" name="p1" type="PROC"/>
                       <board address="proc:10" name="p10" type="PROC"/>
                       <board address="icb:0" name="icb" type="ICB"/>
                       <board address="os:0" name="os" type="OS"/></rack>)",
              "test-rack"))
    {
    }
    ~ActionEvents() override
    {
        // The hub outlives the fixture, so recorders left subscribed would still be registered
        // when the next test adds its own.
        for (const auto& recorder : {m_board, m_fans})
        {
            mci::NotificationHub::Instance().Unsubscribe(recorder);
        }
    }
    void SetUp() override
    {
        mci::NotificationHub::Instance().Subscribe("boards/p1", m_board);
        mci::NotificationHub::Instance().Subscribe("fans", m_fans);
    }
    // The id must be one of the rack above, as the pointer is dereferenced unchecked. The
    // reference is good only while m_pool lives.
    const bmc::Board& Board(const char* subSystem, const char* id)
    {
        return *m_pool->GetBoard(bmc::Uri(subSystem, id));
    }
    // The newline pins the end of the line: a counter standing at 10 does not pass for one
    // expected at 1.
    static bool Exposes(const std::string& line)
    {
        return metrics::Registry::Default().Expose().find(line + "\n") != std::string::npos;
    }

    std::unique_ptr<bmc::BoardPool> m_pool;
    std::shared_ptr<Recorder> m_board = std::make_shared<Recorder>();
    std::shared_ptr<Recorder> m_fans = std::make_shared<Recorder>();
};

TEST_F(ActionEvents, BoardEventsReachTheBoardsSubscriberOnly)
{
    // Registering makes a board's counter show up at 0 before any event. The registry is shared by
    // the whole process, so the exact totals below hold only while nothing else raises these
    // counters.
    action_events::RegisterBoards({"p1", "p10"});
    EXPECT_TRUE(Exposes("talvor_board_power_downs_total{board=\"p10\"} 0"));
    action_events::BoardPoweredDown(Board("proc", "1"), 2, 95.5, 0);
    action_events::BoardPoweredDown(Board("proc", "1"), 2, 96.0, 1); // refused: not done
    action_events::BoardPoweredDown(Board("proc", "10"), 1, 91.0, 0);
    action_events::ClockSet(Board("proc", "1"), -3);
    action_events::BoardState("p1", false, "Problem accessing board proc_1");
    action_events::BoardState("p1", true, "");
    action_events::IcbShutDown(Board("icb", "0"), Board("os", "0"), 1, 99, 0);

    const std::vector<mci::Notification> seen = m_board->Seen();
    // Seven calls leave four notifications: the refused power-down and the events of p10 and icb
    // are missing.
    ASSERT_EQ(seen.size(), 4u);
    // The power-down is told at the sensor's path, so the subscription to the board must also
    // cover what lies below it.
    EXPECT_EQ(seen[0].path, "boards/p1/sensors/ID_2");
    EXPECT_EQ(seen[0].type, action_events::ePowerDown);
    EXPECT_STREQ(seen[0].event, "power_down");
    EXPECT_EQ(boost::any_cast<double>(seen[0].value), 95.5);
    EXPECT_EQ(seen[1].path, "boards/p1");
    EXPECT_EQ(seen[1].type, action_events::eClockSet);
    // any_cast throws unless the held type matches exactly, so the correction given as -3 must be
    // carried as a double.
    EXPECT_EQ(boost::any_cast<double>(seen[1].value), -3);
    EXPECT_EQ(seen[2].type, action_events::eBoardDown);
    EXPECT_EQ(boost::any_cast<std::string>(seen[2].value), "Problem accessing board proc_1");
    EXPECT_EQ(seen[3].type, action_events::eBoardUp);
    EXPECT_TRUE(seen[3].value.empty());

    // Two power-downs were reported for p1, but the refused one does not count.
    EXPECT_TRUE(Exposes("talvor_board_power_downs_total{board=\"p1\"} 1"));
    EXPECT_TRUE(Exposes("talvor_board_power_downs_total{board=\"p10\"} 1"));
    EXPECT_TRUE(Exposes("talvor_board_clock_corrections_total{board=\"p1\"} 1"));
    // The shutdown counts for the icb, the first board passed, and not for the os board passed
    // with it.
    EXPECT_TRUE(Exposes("talvor_board_shutdowns_total{board=\"icb\"} 1"));
}

TEST_F(ActionEvents, FansAreToldOnlyWhenTheReasonStartsChangesOrEnds)
{
    // Five calls give three events: the first empty reason changes nothing, "no fans node" is told
    // once though given twice, "no temperature" is a change, and the last empty reason ends it.
    // That end also leaves no reason standing for a later test.
    for (const char* reason : {"", "no fans node", "no fans node", "no temperature", ""})
    {
        action_events::FansFullSpeedReason(reason);
    }
    const std::vector<mci::Notification> seen = m_fans->Seen();
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].type, action_events::eFansFullSpeed);
    EXPECT_EQ(boost::any_cast<std::string>(seen[0].value), "no fans node");
    EXPECT_EQ(seen[1].type, action_events::eFansFullSpeed);
    EXPECT_EQ(boost::any_cast<std::string>(seen[1].value), "no temperature");
    EXPECT_EQ(seen[2].type, action_events::eFansControlled);
    // The closing event carries the reason that has just ended, not the empty text passed in.
    EXPECT_EQ(boost::any_cast<std::string>(seen[2].value), "no temperature");
    for (const mci::Notification& notification : seen)
    {
        EXPECT_EQ(notification.path, "fans");
    }
}

// Clients tell the actions apart by these numbers and names: they never change.
TEST(ActionTypes, KeepTheirNumbersAndNames)
{
    // The numbers are written out, so an enumerator inserted in the middle, which would shift
    // those after it, fails here. A new action needs its own row to be covered.
    for (const auto& [type, number, name] :
         std::vector<std::tuple<action_events::ActionType_e, int, const char*>>{
             {action_events::ePowerDown, 2, "power_down"},
             {action_events::eShutdown, 3, "shutdown"},
             {action_events::eFansFullSpeed, 4, "fans_full_speed"},
             {action_events::eFansControlled, 5, "fans_controlled"},
             {action_events::eClockSet, 6, "clock_set"},
             {action_events::eBoardDown, 7, "board_down"},
             {action_events::eBoardUp, 8, "board_up"},
             {action_events::eProtection, 9, "protection"}})
    {
        EXPECT_EQ(static_cast<int>(type), number);
        EXPECT_STREQ(action_events::ActionName(type), name);
    }
}

} // namespace
