// One scrape made at a time for all who ask meanwhile.
#include "daemon/shared_scrape.hpp"

#include "platform/metrics/gzip.hpp"

// The first caller becomes the maker and runs its function without the lock; callers arriving
// before it ends find m_making set, wait, and share its result or its exception. Their own
// function is not run.
std::shared_ptr<SharedScrape::Scrape> SharedScrape::Get(const std::function<std::string()>& make)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_making)
    {
        // This copy keeps the scrape alive after the maker resets m_making. The wait tests this
        // scrape's own flag, as m_making may already point to a newer one by the time the thread
        // wakes.
        std::shared_ptr<Scrape> scrape = m_making;
        m_made.wait(lock, [&] { return scrape->made; });
        if (scrape->error)
        {
            std::rethrow_exception(scrape->error);
        }
        return scrape;
    }
    auto scrape = std::make_shared<Scrape>();
    m_making = scrape;
    lock.unlock();
    try
    {
        scrape->text = make();
    }
    catch (...)
    {
        // Kept rather than let through, so that the steps below still run; otherwise m_making
        // would stay set and the waiting calls would never wake.
        scrape->error = std::current_exception();
    }
    lock.lock();
    scrape->made = true;
    m_making.reset();
    m_made.notify_all();
    if (scrape->error)
    {
        std::rethrow_exception(scrape->error);
    }
    return scrape;
}

server::RouteResponse SharedScrape::Answer(const server::RouteRequest& request,
                                           const std::function<std::string()>& make,
                                           const char* contentType)
{
    const std::shared_ptr<Scrape> scrape = Get(make);
    server::RouteResponse response;
    response.contentType = contentType;
    response.headers.emplace_back("Vary", "Accept-Encoding");
    if (metrics::AcceptsGzip(request.acceptEncoding))
    {
        // Made by the first answer that wants it; the others wait for it here.
        std::call_once(scrape->gzipOnce, [&] { scrape->gzip = metrics::Gzip(scrape->text); });
        // Points at the string but shares ownership of the whole scrape, so the body outlives this
        // call without being copied.
        response.sharedBody = std::shared_ptr<const std::string>(scrape, &scrape->gzip);
        response.headers.emplace_back("Content-Encoding", "gzip");
    }
    else
    {
        response.sharedBody = std::shared_ptr<const std::string>(scrape, &scrape->text);
    }
    return response;
}
