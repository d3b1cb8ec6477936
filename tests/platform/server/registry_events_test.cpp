// Event streams: what a subscription gets, bursts, and readers that fall behind or stop reading.
#include <vector>

#include "platform/mci/node.hpp"
#include "registry_server_fixture.hpp"

namespace server_test
{
namespace
{

TEST_F(RegistryServerTest, EventsArriveBelowThePrefixOnly)
{
    StartServer();
    Client stream(m_port);
    ASSERT_TRUE(stream.SendRaw("GET /api/v1/events?path=boards/cpu1 HTTP/1.1\r\n"
                               "Host: x\r\n\r\n"));
    std::string received;
    ASSERT_TRUE(stream.ReadUntil(": subscribed\n\n", received)) << received;
    EXPECT_NE(received.find("text/event-stream"), std::string::npos);

    mci::Node root(m_tree.root, mci::c_noRelPath);
    // The sibling goes first: if it leaked through, it would be the first data line.
    root["boards"]["cpu10"]["count"].Emit(0, istd::Any(1.0));
    root["boards"]["cpu1"]["sensors"]["ID_1"]["value"].Emit(1, istd::Any(72.5));
    received.clear();
    ASSERT_TRUE(stream.ReadUntil("\n\n", received)) << received;
    ASSERT_EQ(received.rfind("data: ", 0), 0u) << received;
    const json event = json::parse(received.substr(6, received.find('\n') - 6));
    EXPECT_EQ(event["path"], "boards/cpu1/sensors/ID_1/value");
    EXPECT_EQ(event["type"], 1);
    EXPECT_EQ(event["value"], 72.5);
    EXPECT_TRUE(event["time"].is_string());

    GetJson("/api/v1/events?path=boards/cpu2", 404);
}

// A stream that falls behind keeps each path's latest value; it ends, visibly, only when the
// paths waiting for it no longer fit.
TEST_F(RegistryServerTest, SlowEventReaderGetsLatestValuesOrIsCutOffVisibly)
{
    server::ServerOptions options;
    options.eventLogLength = 4;
    options.eventLatestPaths = 1000;
    options.threads = 1;
    StartServer(options);
    auto stream = OpenStream();
    std::string received;

    // Emitted faster than one thread writes them: one path's values merge while they wait.
    const std::string big(512, 'x');
    mci::Notification notification;
    for (int i = 0; i < 20000; ++i)
    {
        notification.path = "boards/cpu1/sensors/ID_1/value";
        notification.value = istd::Any(static_cast<double>(i));
        mci::NotificationHub::Instance().Publish(notification);
    }
    ASSERT_TRUE(stream->ReadUntil("\"value\":19999,", received, std::chrono::seconds(10)));
    EXPECT_EQ(received.find("event: overflow"), std::string::npos);

    // Distinct paths, far more than the socket buffers hold: they cannot merge.
    for (int i = 0; i < 20000; ++i)
    {
        notification.path = "boards/cpu1/n" + std::to_string(i);
        notification.value = istd::Any(big);
        mci::NotificationHub::Instance().Publish(notification);
    }
    ASSERT_TRUE(stream->ReadUntil("event: overflow", received, std::chrono::seconds(10)));
    EXPECT_TRUE(stream->ClosedWithin(std::chrono::seconds(5)));
    EXPECT_TRUE(HubEmptiesWithin(std::chrono::milliseconds(500))); // no longer fed
}

// Batches published in a burst reach the stream once the burst ends, in their order.
TEST_F(RegistryServerTest, EventsOfABurstArriveAtItsEnd)
{
    StartServer();
    auto stream = OpenStream();
    {
        const mci::NotificationHub::Burst burst;
        for (const char* path : {"boards/cpu1/a", "boards/cpu1/b"})
        {
            mci::Notification notification;
            notification.path = path;
            notification.value = istd::Any(1.0);
            mci::NotificationHub::Instance().Publish(
                std::span<const mci::Notification>(&notification, 1));
        }
    }
    std::string received;
    ASSERT_TRUE(stream->ReadUntil("boards/cpu1/b", received)) << received;
    EXPECT_LT(received.find("boards/cpu1/a"), received.find("boards/cpu1/b"));
}

// A client that stops reading holds its stream only for the stall time, not for as long as
// the kernel's buffers take to fill and time out.
TEST_F(RegistryServerTest, EventStreamWhoseClientStopsReadingIsClosed)
{
    server::ServerOptions options;
    options.eventStallSeconds = 1;
    options.threads = 1;
    StartServer(options);
    auto stream = OpenStream();

    // Far more than the socket buffers hold, none of it read.
    mci::Notification notification;
    notification.value = istd::Any(std::string(1024, 'x'));
    std::vector<mci::Notification> batch;
    for (int i = 0; i < 16000; ++i)
    {
        notification.path = "boards/cpu1/n" + std::to_string(i);
        batch.push_back(notification);
    }
    mci::NotificationHub::Instance().Publish(std::span<const mci::Notification>(batch));
    EXPECT_TRUE(HubEmptiesWithin(std::chrono::seconds(10)));
    EXPECT_EQ(GetJson("/healthz")["status"], "ok");
}

} // namespace
} // namespace server_test
