// One drain handler per batch: the end of the first batch with an answer posts it, the answers
// pushed before it runs join it.
#include "platform/server/io_outbox.hpp"

#include <boost/asio/post.hpp>

#include "platform/server/blocking_pool.hpp"

namespace server
{

void IoOutbox::Push(std::function<void()> handler)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_handlers.push_back(std::move(handler));
        if (m_drainPosted)
        {
            return;
        }
    }
    // At the end of this thread's own batch: an answer never waits for the batch of another
    // thread, which may be held by a board that does not answer.
    BlockingPool::AtBatchEnd([this] { PostDrain(); });
}

void IoOutbox::PostDrain()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_drainPosted || m_handlers.empty())
        {
            return; // a drain on its way (or one already run) takes the answers
        }
        m_drainPosted = true;
    }
    boost::asio::post(m_context, [this] { Drain(); });
}

void IoOutbox::Clear()
{
    std::vector<std::function<void()>> dropped;
    std::lock_guard<std::mutex> lock(m_mutex);
    dropped.swap(m_handlers);
    m_drainPosted = false;
}

void IoOutbox::Drain()
{
    std::vector<std::function<void()>> handlers;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        handlers.swap(m_handlers);
        m_drainPosted = false;
    }
    for (auto& handler : handlers)
    {
        handler();
    }
}

} // namespace server
