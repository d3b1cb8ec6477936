// Scrapes asked for while one is being made share its text, also in gzip, and its failure.
#include "daemon/shared_scrape.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>

#include <gtest/gtest.h>

namespace
{

// A make that holds its caller until released, counting its runs.
struct HeldMake
{
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    bool released = false;
    std::atomic<int> runs{0};
    std::atomic<int> running{0};
    std::atomic<bool> overlapped{false}; // two makes ran at once
    bool fail = false;

    std::string operator()()
    {
        const int run = ++runs;
        if (++running > 1)
        {
            overlapped = true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        entered = true;
        changed.notify_all();
        changed.wait(lock, [this] { return released; });
        --running;
        if (fail)
        {
            throw std::runtime_error("collector failed");
        }
        return std::string(1000, 'x') + std::to_string(run);
    }
    void AwaitEntered()
    {
        std::unique_lock<std::mutex> lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(5), [this] { return entered; }));
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        changed.notify_all();
    }
};

server::RouteRequest Request(const std::string& acceptEncoding)
{
    server::RouteRequest request;
    request.method = "GET";
    request.acceptEncoding = acceptEncoding;
    return request;
}

// A call that finds no scrape being made makes its own (a late one may, so the test asks only
// that no two makes overlap and that every call which made none has the first one's text).
TEST(SharedScrape, CallsWhileOneIsMadeShareItsTextAndItsGzip)
{
    SharedScrape scrapes;
    HeldMake make;
    std::array<std::atomic<bool>, 4> made{};
    const auto ask = [&](std::size_t call, const std::string& encoding)
    {
        return std::async(std::launch::async,
                          [&, call, encoding]
                          {
                              return scrapes.Answer(
                                  Request(encoding),
                                  [&]
                                  {
                                      made[call] = true;
                                      return make();
                                  },
                                  "text/plain");
                          });
    };
    auto first = ask(0, "");
    make.AwaitEntered();
    auto plain = ask(1, "");
    auto gzipped = ask(2, "gzip");
    auto gzippedToo = ask(3, "deflate, gzip");
    // Time for the others to find the first scrape being made.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    make.Release();
    const server::RouteResponse answers[] = {first.get(), plain.get(), gzipped.get(),
                                             gzippedToo.get()};
    EXPECT_FALSE(make.overlapped);
    for (const server::RouteResponse& answer : answers)
    {
        ASSERT_TRUE(answer.sharedBody);
        EXPECT_TRUE(answer.body.empty());
        EXPECT_EQ(answer.contentType, "text/plain");
    }
    EXPECT_EQ(*answers[0].sharedBody, std::string(1000, 'x') + "1");
    if (!made[1])
    {
        EXPECT_EQ(answers[1].sharedBody.get(), answers[0].sharedBody.get());
    }
    if (!made[2] && !made[3])
    {
        EXPECT_EQ(answers[2].sharedBody.get(), answers[3].sharedBody.get());
    }
    for (const server::RouteResponse& answer : {answers[2], answers[3]})
    {
        EXPECT_LT(answer.sharedBody->size(), 100u); // a thousand x compressed
        EXPECT_EQ(answer.headers.back(),
                  std::make_pair(std::string("Content-Encoding"), std::string("gzip")));
    }

    // Once made, the next call makes its own.
    const int runs = make.runs;
    EXPECT_EQ(*scrapes
                   .Answer(
                       Request(""), [&] { return make(); }, "text/plain")
                   .sharedBody,
              std::string(1000, 'x') + std::to_string(runs + 1));
}

TEST(SharedScrape, AFailedMakeFailsEveryCallThatWaitedForIt)
{
    SharedScrape scrapes;
    HeldMake make;
    make.fail = true;
    const auto ask = [&]
    {
        return std::async(std::launch::async,
                          [&]
                          {
                              return scrapes.Answer(
                                  Request(""), [&] { return make(); }, "t");
                          });
    };
    auto first = ask();
    make.AwaitEntered();
    auto second = ask();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    make.Release();
    EXPECT_THROW(first.get(), std::runtime_error);
    // The second waited for the first, or failed its own make alike.
    EXPECT_THROW(second.get(), std::runtime_error);
    EXPECT_FALSE(make.overlapped);
}

} // namespace
