// Answers that blocking jobs hand back to one I/O thread, delivered in batches: one post and at
// most one wake-up of the I/O thread per batch of jobs, not one per answer.
#pragma once

#include <boost/asio/io_context.hpp>
#include <functional>
#include <mutex>
#include <vector>

namespace server
{

class IoOutbox
{
public:
    explicit IoOutbox(boost::asio::io_context& context) : m_context(context) {}

    // Any thread: HANDLER runs on the context's thread. From a blocking job the post waits for
    // the end of the job's batch (BlockingPool::AtBatchEnd).
    void Push(std::function<void()> handler);
    // Drops what waits (the server is stopping and the context's thread has ended).
    void Clear();

private:
    void PostDrain();
    void Drain();

    boost::asio::io_context& m_context;
    std::mutex m_mutex;
    std::vector<std::function<void()>> m_handlers;
    bool m_drainPosted = false; // a Drain is on the context's queue
};

} // namespace server
