// The bounded hand-over of notifications to an event stream, and its coalescing once full.
#include <gtest/gtest.h>

#include "platform/server/event_session.hpp"

namespace
{

mci::Notification Make(const std::string& path, double value, int type = 0)
{
    mci::Notification notification;
    notification.path = path;
    notification.type = type;
    notification.value = istd::Any(value);
    return notification;
}

std::vector<std::string> Texts(const server::EventBatch& batch)
{
    std::vector<std::string> texts;
    mci::Notification item;
    for (std::size_t i = 0; i < batch.Size(); ++i)
    {
        batch.Get(i, item);
        texts.push_back(item.path + ":" + std::to_string(item.type) + "=" +
                        std::to_string(static_cast<int>(boost::any_cast<double>(item.value))));
    }
    return texts;
}

// Takes what QUEUE holds into BATCH.
const server::EventBatch& Take(server::EventQueue& queue, server::EventBatch& batch,
                               bool& overflowed, std::size_t& coalesced)
{
    queue.Take(batch, overflowed, coalesced);
    return batch;
}

// Full, the queue gives each path's latest value to its last waiting notification; a notification
// it can neither queue nor merge overflows it for good.
TEST(EventQueue, FullQueueCoalescesByPathAndTypeThenOverflows)
{
    server::EventQueue queue(3);
    int wakes = 0;
    auto wake = [&]
    {
        ++wakes;
    };
    const auto a1 = Make("a", 1);
    const auto b1 = Make("b", 1);
    const auto c1 = Make("c", 1);
    const auto b2 = Make("b", 2);
    const auto a3 = Make("a", 3);
    EXPECT_TRUE(queue.Push({&a1, &b1, &c1}, wake));
    EXPECT_TRUE(queue.Push({&b2, &a3}, wake));
    EXPECT_EQ(wakes, 1);
    server::EventBatch storage;
    bool overflowed = true;
    std::size_t coalesced = 0;
    EXPECT_EQ(Texts(Take(queue, storage, overflowed, coalesced)),
              (std::vector<std::string>{"a:0=3", "b:0=2", "c:0=1"}));
    EXPECT_FALSE(overflowed);
    EXPECT_EQ(coalesced, 2u);

    // After a Take the queue has room again, and coalesces only once it is full again.
    const auto d1 = Make("d", 1);
    const auto d2 = Make("d", 2);
    const auto d3 = Make("d", 3);
    const auto d4 = Make("d", 4);
    EXPECT_TRUE(queue.Push({&d1, &d2, &d3, &d4}, wake));
    EXPECT_EQ(wakes, 2);
    // Another type on a waiting path is another notification: it does not fit.
    const auto dLimit = Make("d", 5, 1);
    EXPECT_FALSE(queue.Push(dLimit, wake));
    const auto d6 = Make("d", 6);
    EXPECT_FALSE(queue.Push(d6, wake)); // overflow is sticky
    EXPECT_EQ(Texts(Take(queue, storage, overflowed, coalesced)),
              (std::vector<std::string>{"d:0=1", "d:0=2", "d:0=4"})); // 4 last, as it came
    EXPECT_TRUE(overflowed);
    EXPECT_EQ(coalesced, 1u);
}

TEST(EventQueue, TakeRearmsTheWakeAndCloseRefusesEverything)
{
    server::EventQueue queue(8);
    int wakes = 0;
    auto wake = [&]
    {
        ++wakes;
    };
    queue.Push(Make("a", 1), wake);
    server::EventBatch storage;
    bool overflowed = true;
    std::size_t coalesced = 0;
    Take(queue, storage, overflowed, coalesced);
    EXPECT_FALSE(overflowed);
    queue.Push(Make("b", 1), wake);
    EXPECT_EQ(wakes, 2);

    queue.Close();
    EXPECT_TRUE(queue.IsClosed());
    EXPECT_FALSE(queue.Push(Make("c", 1), wake));
    EXPECT_TRUE(Take(queue, storage, overflowed, coalesced).Empty());
    EXPECT_EQ(wakes, 2);
}

// Inside a burst the wake is held until Wake; a consumer that trades its buffer back gets only
// the new notifications, whatever the reused entries held before.
TEST(EventQueue, HeldWakeAndReusedBuffersGiveOnlyNewNotifications)
{
    server::EventQueue queue(8);
    int wakes = 0;
    auto wake = [&]
    {
        ++wakes;
    };
    server::EventBatch storage;
    bool overflowed = false;
    std::size_t coalesced = 0;
    queue.Wake(wake); // nothing waits
    const auto a1 = Make("boards/a/sensors/ID_1/value", 1);
    const auto b1 = Make("b", 1);
    const auto c1 = Make("c", 1, 1);
    EXPECT_TRUE(queue.Push({&a1, &b1, &c1}, {}));
    EXPECT_EQ(wakes, 0);
    queue.Wake(wake);
    queue.Wake(wake);
    EXPECT_EQ(wakes, 1);
    EXPECT_EQ(Texts(Take(queue, storage, overflowed, coalesced)),
              (std::vector<std::string>{"boards/a/sensors/ID_1/value:0=1", "b:0=1", "c:1=1"}));

    mci::Notification text = Make("t", 0);
    text.value = istd::Any(std::string("down"));
    EXPECT_TRUE(queue.Push(text, wake));
    const auto& taken = Take(queue, storage, overflowed, coalesced);
    ASSERT_EQ(taken.Size(), 1u);
    mci::Notification got;
    taken.Get(0, got);
    EXPECT_EQ(got.path, "t");
    EXPECT_EQ(boost::any_cast<std::string>(got.value), "down");

    // Into the entries of the first round, and then of the second.
    const auto d2 = Make("d", 2);
    EXPECT_TRUE(queue.Push(d2, wake));
    EXPECT_EQ(Texts(Take(queue, storage, overflowed, coalesced)),
              (std::vector<std::string>{"d:0=2"}));
    const auto e3 = Make("e", 3, 1);
    EXPECT_TRUE(queue.Push(e3, wake));
    EXPECT_EQ(Texts(Take(queue, storage, overflowed, coalesced)),
              (std::vector<std::string>{"e:1=3"}));
    EXPECT_EQ(wakes, 4);
}

} // namespace
