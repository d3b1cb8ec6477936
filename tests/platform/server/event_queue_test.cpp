// The bounded hand-over of notifications to an event stream.
#include <gtest/gtest.h>

#include "platform/server/event_session.hpp"

namespace
{

mci::Notification Make(const std::string& path)
{
    mci::Notification notification;
    notification.path = path;
    return notification;
}

TEST(EventQueue, WakesOncePerBatchAndOverflowIsSticky)
{
    server::EventQueue queue(2);
    int wakes = 0;
    auto wake = [&]
    {
        ++wakes;
    };
    EXPECT_TRUE(queue.Push(Make("a"), wake));
    EXPECT_TRUE(queue.Push(Make("b"), wake));
    EXPECT_EQ(wakes, 1);
    EXPECT_FALSE(queue.Push(Make("c"), wake));

    bool overflowed = false;
    auto items = queue.Take(overflowed);
    EXPECT_TRUE(overflowed);
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].path, "a");
    EXPECT_EQ(items[1].path, "b");
    // Once notifications were lost the stream must end, not resume as if nothing happened.
    EXPECT_FALSE(queue.Push(Make("d"), wake));
    EXPECT_TRUE(queue.Take(overflowed).empty());
}

TEST(EventQueue, TakeRearmsTheWakeAndCloseRefusesEverything)
{
    server::EventQueue queue(8);
    int wakes = 0;
    auto wake = [&]
    {
        ++wakes;
    };
    queue.Push(Make("a"), wake);
    bool overflowed = true;
    queue.Take(overflowed);
    EXPECT_FALSE(overflowed);
    queue.Push(Make("b"), wake);
    EXPECT_EQ(wakes, 2);

    queue.Close();
    EXPECT_TRUE(queue.IsClosed());
    EXPECT_FALSE(queue.Push(Make("c"), wake));
    EXPECT_TRUE(queue.Take(overflowed).empty());
    EXPECT_EQ(wakes, 2);
}

} // namespace
