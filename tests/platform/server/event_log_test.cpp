// The shared notification log: readers at their own positions, latest values for those that
// fell behind, and a loss told when even those are gone.
#include "platform/server/event_log.hpp"

#include <gtest/gtest.h>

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

class EventLogTest : public ::testing::Test
{
protected:
    void Publish(const std::string& path, double value, int type = 0)
    {
        m_log->OnNotification(Make(path, value, type));
    }

    // Everything READER gets under PREFIX until it waits, as "path:type=value", and the
    // notifications it was told were replaced.
    std::vector<std::string> ReadAll(server::EventLog::Reader& reader, const std::string& prefix,
                                     std::size_t& replaced, server::EventLog::ReadResult_e& last,
                                     std::size_t max = 2)
    {
        std::vector<std::string> texts;
        server::EventBatch batch;
        mci::Notification item;
        for (int calls = 0; calls < 1000; ++calls)
        {
            batch.Clear(0);
            last = m_log->Read(reader, prefix, max, batch, replaced, [this] { ++m_wakes; });
            for (std::size_t i = 0; i < batch.Size(); ++i)
            {
                batch.Get(i, item);
                texts.push_back(
                    item.path + ":" + std::to_string(item.type) + "=" +
                    std::to_string(static_cast<int>(boost::any_cast<double>(item.value))));
            }
            if (last != server::EventLog::ReadResult_e::eTaken)
            {
                break;
            }
        }
        return texts;
    }

    std::shared_ptr<server::EventLog> m_log = std::make_shared<server::EventLog>(4, 3);
    int m_wakes = 0;
};

using Result = server::EventLog::ReadResult_e;

TEST_F(EventLogTest, ReadersFollowTheirPrefixFromWhereTheyOpenedAndAreWokenOnce)
{
    Publish("boards/a/x", 1); // no reader yet: not kept
    auto all = *m_log->Open();
    auto boardA = *m_log->Open();
    Publish("boards/a/x", 2);
    Publish("boards/ab/x", 3); // not below boards/a
    Publish("boards/a", 4, 1);
    std::size_t replaced = 0;
    Result last{};
    EXPECT_EQ(ReadAll(all, "", replaced, last),
              (std::vector<std::string>{"boards/a/x:0=2", "boards/ab/x:0=3", "boards/a:1=4"}));
    EXPECT_EQ(last, Result::eWaiting);
    EXPECT_EQ(ReadAll(boardA, "boards/a", replaced, last),
              (std::vector<std::string>{"boards/a/x:0=2", "boards/a:1=4"}));
    EXPECT_EQ(replaced, 0u);
    // Both wait; one notification wakes each once.
    Publish("boards/a/x", 5);
    EXPECT_EQ(m_wakes, 2);
    Publish("boards/a/x", 6);
    EXPECT_EQ(m_wakes, 2);
    EXPECT_EQ(ReadAll(boardA, "boards/a", replaced, last),
              (std::vector<std::string>{"boards/a/x:0=5", "boards/a/x:0=6"}));
    m_log->Close(all);
    m_log->Close(boardA);
}

TEST_F(EventLogTest, AReaderBehindTheLogGetsEachPathsLatestValueInOrderThenTheLog)
{
    auto slow = *m_log->Open();
    // Ten notifications on three paths (one longer than an entry holds); the log holds the
    // last four.
    const std::string b(2 * server::EventLog::c_inlinePathBytes, 'b');
    const std::pair<std::string, double> published[] = {{"a", 1}, {b, 1},   {"c", 1}, {"a", 2},
                                                        {b, 2},   {"a", 3}, {"c", 2}, {"c", 3},
                                                        {b, 3},   {"c", 4}};
    for (const auto& [path, value] : published)
    {
        Publish(path, value);
    }
    std::size_t replaced = 0;
    Result last{};
    // Of the six that left the log, each path's last (c=1, b=2, a=3) in their order, then the
    // log from c=2 on.
    EXPECT_EQ(ReadAll(slow, "", replaced, last),
              (std::vector<std::string>{"c:0=1", b + ":0=2", "a:0=3", "c:0=2", "c:0=3", b + ":0=3",
                                        "c:0=4"}));
    EXPECT_EQ(replaced, 3u);
    EXPECT_EQ(last, Result::eWaiting);
    m_log->Close(slow);
}

// Latest values are kept only while a reader has yet to read what leaves the log: none for
// readers that keep up, and none once the one that lagged closed.
TEST_F(EventLogTest, LatestValuesAreKeptOnlyForAReaderThatLags)
{
    auto fast = *m_log->Open();
    std::size_t replaced = 0;
    Result last{};
    const auto publishAndRead = [&](int count)
    {
        for (int i = 0; i < count; ++i)
        {
            Publish(std::string(1, static_cast<char>('a' + i % 3)), i);
            ReadAll(fast, "", replaced, last);
        }
    };
    publishAndRead(20);
    EXPECT_EQ(m_log->KeptPaths(), 0u);
    auto stalled = *m_log->Open();
    publishAndRead(20);
    EXPECT_EQ(m_log->KeptPaths(), 3u);
    m_log->Close(stalled);
    EXPECT_EQ(m_log->KeptPaths(), 0u);
    EXPECT_EQ(replaced, 0u);
    m_log->Close(fast);
}

TEST_F(EventLogTest, AReaderThatMissedAForgottenValueIsToldItLostSome)
{
    auto slow = *m_log->Open();
    auto fast = *m_log->Open();
    // More paths than the three whose latest values are kept, beyond the log's four entries.
    for (const char* path : {"a", "b", "c", "d", "e", "f", "g", "h"})
    {
        Publish(path, 1);
        std::size_t replaced = 0;
        Result last{};
        ReadAll(fast, "", replaced, last);
    }
    EXPECT_LE(m_log->KeptPaths(), 4u);
    std::size_t replaced = 0;
    Result last{};
    ReadAll(slow, "", replaced, last);
    EXPECT_EQ(last, Result::eLost);
    m_log->Close(slow);
    m_log->Close(fast);
    EXPECT_EQ(m_log->KeptPaths(), 0u);
}

TEST_F(EventLogTest, AfterTheLastCloseAndAfterStopNothingIsKeptNorWoken)
{
    auto reader = *m_log->Open();
    Publish("a", 1);
    m_log->Close(reader);
    EXPECT_EQ(m_log->KeptPaths(), 0u);
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());

    reader = *m_log->Open();
    EXPECT_TRUE(mci::NotificationHub::Instance().HasSubscribers());
    std::size_t replaced = 0;
    Result last{};
    EXPECT_TRUE(ReadAll(reader, "", replaced, last).empty()); // a=1 went with the last reader
    m_log->Stop();
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());
    Publish("a", 2);
    EXPECT_EQ(m_wakes, 0);
    EXPECT_FALSE(m_log->Open());
    m_log->Close(reader);
}

} // namespace
