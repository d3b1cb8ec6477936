// One drain handler per batch: the first answer posts it, the others join it.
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
        m_drainPosted = true;
    }
    BlockingPool::AtBatchEnd([this] { boost::asio::post(m_context, [this] { Drain(); }); });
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
