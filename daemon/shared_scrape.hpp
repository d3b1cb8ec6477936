// Scrapes asked for while one is being made take that one's text: on a large rack a scrape is
// megabytes, made in milliseconds, and many scrapers at once (several Prometheus servers, a
// dashboard's panels) would each hold a copy of their own. Each answer shares the one text
// instead, so memory per request stays a reference, and the gzip form is made once for all.
//
// Thread-safe: called from the server's blocking threads at once.
#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "platform/server/route.hpp"

class SharedScrape
{
public:
    // The text MAKE gives, as a 200 with CONTENTTYPE, gzip-compressed for a REQUEST that accepts
    // it. MAKE runs here, or not at all when a call running MAKE now began before this one
    // (its text is then at most one make's time older). An exception of MAKE reaches every
    // call that waited for it.
    server::RouteResponse Answer(const server::RouteRequest& request,
                                 const std::function<std::string()>& make, const char* contentType);

private:
    struct Scrape
    {
        std::string text;
        std::exception_ptr error;
        bool made = false; // under the flight's mutex
        std::once_flag gzipOnce;
        std::string gzip;
    };

    std::shared_ptr<Scrape> Get(const std::function<std::string()>& make);

    std::mutex m_mutex;
    std::condition_variable m_made;
    std::shared_ptr<Scrape> m_making; // null while none is being made
};
