// The hub: who receives a notification.
#include "platform/mci/notification.hpp"

#include <gtest/gtest.h>

#include "platform/ireg/reg_node.hpp"
#include "platform/mci/node.hpp"

namespace
{

// Checks which subscribers the process-wide hub passes a notification to, and when it reports the
// end of a burst. A Subscription registers a Recorder under a path prefix and removes it when
// destroyed; Publish sends a notification that carries just a path, and the Recorder's lists and
// counters are compared right after it returns, so delivery must be finished by then. A
// subscription left behind would upset later tests that expect an empty hub.
class Recorder : public mci::NotificationSubscriber
{
public:
    void OnNotification(const mci::Notification& notification) override
    {
        paths.push_back(notification.path);
        last = notification;
        // Read during delivery, because the burst may be over when the test looks.
        inBurst = mci::NotificationHub::InBurst();
    }
    void OnBurstEnd() override { ++burstEnds; }
    std::vector<std::string> paths;
    mci::Notification last;
    bool inBurst = false;
    int burstEnds = 0;
};

// Subscribes for the test's lifetime and leaves the process-wide hub as it found it.
class Subscription
{
public:
    explicit Subscription(const std::string& prefix) : recorder(std::make_shared<Recorder>())
    {
        // The hub does not keep a subscriber alive, so this object has to own the recorder.
        mci::NotificationHub::Instance().Subscribe(prefix, recorder);
    }
    ~Subscription() { mci::NotificationHub::Instance().Unsubscribe(recorder); }
    std::shared_ptr<Recorder> recorder;
};

void Publish(const std::string& path)
{
    mci::Notification notification;
    notification.path = path;
    mci::NotificationHub::Instance().Publish(notification);
}

TEST(NotificationHub, PrefixMatchesWholeComponents)
{
    struct Row
    {
        std::string prefix;
        std::vector<std::string> received;
    };
    const std::vector<std::string> published = {"boards/cpu1", "boards/cpu1/sensors/ID_1",
                                                "boards/cpu10/sensors/ID_1", "boards", "fans"};
    // Matching goes by path component: "boards/cpu1" does not take "boards/cpu10/sensors/ID_1",
    // though the text begins the same. Slashes at either end are ignored, an empty prefix takes
    // everything, and a prefix deeper than the published path takes nothing.
    const Row rows[] = {
        {"boards/cpu1", {"boards/cpu1", "boards/cpu1/sensors/ID_1"}},
        {"/boards/cpu1/", {"boards/cpu1", "boards/cpu1/sensors/ID_1"}},
        {"boards",
         {"boards/cpu1", "boards/cpu1/sensors/ID_1", "boards/cpu10/sensors/ID_1", "boards"}},
        {"", published},
        {"board", {}},
        {"boards/cpu1/sensors/ID_1/value", {}},
    };
    for (const Row& row : rows)
    {
        // Made anew for each row, so the recorder starts empty and the previous prefix is gone.
        Subscription subscription(row.prefix);
        for (const std::string& path : published)
        {
            Publish(path);
        }
        EXPECT_EQ(subscription.recorder->paths, row.received) << "prefix " << row.prefix;
    }
}

// A burst's end is told once, at the outermost end, to each subscriber that took something in it.
TEST(NotificationHub, BurstEndsOnceForTheSubscribersItReached)
{
    Subscription taker("boards");
    Subscription idle("fans");
    {
        const mci::NotificationHub::Burst outer;
        {
            const mci::NotificationHub::Burst inner;
            Publish("boards/cpu1");
        }
        Publish("boards/cpu2");
        // The inner burst has ended by now, but the outer one is still open, so no end is reported
        // yet.
        EXPECT_EQ(taker.recorder->burstEnds, 0);
        EXPECT_TRUE(taker.recorder->inBurst);
    }
    EXPECT_FALSE(mci::NotificationHub::InBurst());
    EXPECT_EQ(taker.recorder->burstEnds, 1);
    EXPECT_EQ(idle.recorder->burstEnds, 0);
    // A notification outside a burst is delivered without a burst end, so the count stays at 1.
    Publish("boards/cpu3");
    EXPECT_FALSE(taker.recorder->inBurst);
    EXPECT_EQ(taker.recorder->burstEnds, 1);
}

TEST(NotificationHub, HasSubscribersFollowsSubscribeAndUnsubscribe)
{
    // With a subscriber left over from elsewhere the checks below would mean nothing, so the test
    // stops here.
    ASSERT_FALSE(mci::NotificationHub::Instance().HasSubscribers());
    {
        Subscription subscription("a");
        EXPECT_TRUE(mci::NotificationHub::Instance().HasSubscribers());
    }
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());

    // A subscriber that died without unsubscribing receives nothing and is dropped later.
    auto gone = std::make_shared<Recorder>();
    mci::NotificationHub::Instance().Subscribe("", gone);
    gone.reset();
    Publish("x");
    Subscription other("b");
    // The hub must now be empty, so the dead entry has to be gone too. The destructor of other
    // unsubscribes the same recorder again, which the hub must accept.
    mci::NotificationHub::Instance().Unsubscribe(other.recorder);
    EXPECT_FALSE(mci::NotificationHub::Instance().HasSubscribers());
}

TEST(NotificationHub, EmitReachesSubscribersOfTheNodeAndAbove)
{
    auto root = std::make_shared<ireg::RegNode>("", 0);
    auto leaf = root->Add(std::make_shared<ireg::RegNode>("boards", 0))
                    ->Add(std::make_shared<ireg::RegNode>("cpu1", 0))
                    ->Add(std::make_shared<ireg::RegNode>("value", 2));
    Subscription above("boards");
    Subscription sibling("fans");
    mci::Node(root, "boards/cpu1/value").Emit(mci::enums::eLimitExceeded, istd::Any(72.5));

    // Stops the test if nothing arrived, since last would then hold no emitted value and the cast
    // below would throw.
    ASSERT_EQ(above.recorder->paths, std::vector<std::string>{"boards/cpu1/value"});
    EXPECT_EQ(above.recorder->last.type, mci::enums::eLimitExceeded);
    EXPECT_EQ(boost::any_cast<double>(above.recorder->last.value), 72.5);
    EXPECT_TRUE(sibling.recorder->paths.empty());
}

} // namespace
