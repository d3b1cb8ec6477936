// Answers handed back from blocking jobs: an answer waits for the end of its own thread's batch,
// never for another thread's batch held by a board that does not answer.
#include "platform/server/io_outbox.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "platform/server/blocking_pool.hpp"

namespace
{

using namespace std::chrono_literals;

TEST(IoOutbox, AnAnswerDoesNotWaitForTheBatchOfAThreadHeldByAFrozenBoard)
{
    boost::asio::io_context context;
    auto work = boost::asio::make_work_guard(context);
    std::thread io([&] { context.run(); });
    server::IoOutbox outbox(context);
    server::BlockingPool pool(2, 100, 100);

    // One batch on the frozen board's lane: an answer, then a call that hangs.
    std::promise<void> hung;
    std::promise<void> thaw;
    std::shared_future<void> thawed = thaw.get_future().share();
    std::promise<void> frozenAnswered;
    ASSERT_TRUE(pool.Submit(
        "boards/frozen", [&] { outbox.Push([&] { frozenAnswered.set_value(); }); }, true));
    ASSERT_TRUE(pool.Submit(
        "boards/frozen",
        [&, thawed]
        {
            hung.set_value();
            thawed.wait();
        },
        true));
    pool.WakeOwed();
    ASSERT_EQ(hung.get_future().wait_for(5s), std::future_status::ready);

    std::promise<void> healthyAnswered;
    std::future<void> healthy = healthyAnswered.get_future();
    ASSERT_TRUE(
        pool.Submit("boards/healthy", [&] { outbox.Push([&] { healthyAnswered.set_value(); }); }));
    EXPECT_EQ(healthy.wait_for(5s), std::future_status::ready);

    thaw.set_value();
    EXPECT_EQ(frozenAnswered.get_future().wait_for(5s), std::future_status::ready);
    pool.Stop();
    work.reset();
    io.join();
}

} // namespace
