// The blocking pool: one job at a time per key, other keys beside it, bounded queues.
#include "platform/server/blocking_pool.hpp"

#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

namespace
{

using namespace std::chrono_literals;

TEST(BlockingPool, JobsOfOneKeyNeverOverlapWhileOtherKeysRun)
{
    server::BlockingPool pool(4, 1000, 1000);
    std::atomic<int> inside{0};
    std::atomic<int> overlaps{0};
    std::atomic<int> done{0};
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // "frozen" holds one thread until released; "a" and "" must still run meanwhile.
    ASSERT_TRUE(pool.Submit("frozen", [released] { released.wait(); }));
    for (int i = 0; i < 200; ++i)
    {
        ASSERT_TRUE(pool.Submit("a",
                                [&]
                                {
                                    if (inside.fetch_add(1) != 0)
                                    {
                                        ++overlaps;
                                    }
                                    std::this_thread::yield();
                                    inside.fetch_sub(1);
                                    ++done;
                                }));
    }
    std::promise<void> unkeyed;
    ASSERT_TRUE(pool.Submit("", [&] { unkeyed.set_value(); }));
    EXPECT_EQ(unkeyed.get_future().wait_for(5s), std::future_status::ready);
    for (int i = 0; i < 500 && done.load() < 200; ++i)
    {
        std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(done.load(), 200);
    EXPECT_EQ(overlaps.load(), 0);
    release.set_value();
}

// What a job leaves for the end of its batch runs once the jobs queued with it have run.
TEST(BlockingPool, BatchEndActionsRunAfterTheBatch)
{
    server::BlockingPool pool(1, 100, 100);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    ASSERT_TRUE(pool.Submit("a", [released] { released.wait(); }));
    std::vector<std::string> order; // written by the pool's one thread only
    std::promise<void> ended;
    for (int i = 0; i < 3; ++i)
    {
        const auto end = [&, i]
        {
            order.push_back("end " + std::to_string(i));
            if (i == 2)
            {
                ended.set_value();
            }
        };
        ASSERT_TRUE(pool.Submit(
            "a",
            [&, i, end]
            {
                order.push_back("job " + std::to_string(i));
                server::BlockingPool::AtBatchEnd(end);
            },
            true));
    }
    pool.WakeOwed();
    release.set_value();
    ASSERT_EQ(ended.get_future().wait_for(5s), std::future_status::ready);
    EXPECT_EQ(order,
              (std::vector<std::string>{"job 0", "job 1", "job 2", "end 0", "end 1", "end 2"}));
    bool ranAtOnce = false;
    server::BlockingPool::AtBatchEnd([&] { ranAtOnce = true; });
    EXPECT_TRUE(ranAtOnce); // not on a pool thread
}

TEST(BlockingPool, LimitsRefuseAndStopDropsWhatWaits)
{
    server::BlockingPool pool(1, 3, 2);
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> started;
    ASSERT_TRUE(pool.Submit("a",
                            [&, released]
                            {
                                started.set_value();
                                released.wait();
                            }));
    ASSERT_EQ(started.get_future().wait_for(5s), std::future_status::ready);
    std::atomic<int> ran{0};
    auto count = std::make_shared<int>(0); // its use count shows the dropped jobs are freed
    const auto job = [&ran, count]
    {
        ++ran;
    };
    EXPECT_TRUE(pool.Submit("a", job));
    EXPECT_TRUE(pool.Submit("a", job));
    EXPECT_FALSE(pool.Submit("a", job)); // two wait for "a" already
    EXPECT_TRUE(pool.Submit("b", job));
    EXPECT_FALSE(pool.Submit("c", job)); // three wait in all
    release.set_value();
    pool.Stop();
    EXPECT_FALSE(pool.Submit("d", job));
    EXPECT_EQ(count.use_count(), 2); // COUNT and the copy in JOB
    EXPECT_LE(ran.load(), 3);
}

} // namespace
