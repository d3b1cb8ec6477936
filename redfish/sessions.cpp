// Login sessions: random tokens, idle expiry, a bounded table.
#include "redfish/sessions.hpp"

#include <algorithm>
#include <stdexcept>

#include <openssl/rand.h>

namespace redfish
{
namespace
{

// Each of the 16 bytes becomes two hex digits, high half first (0xA7 gives "a7"), so a token has
// 32 characters.
std::string RandomToken()
{
    unsigned char bytes[16];
    // RAND_bytes reports success only with 1. Throwing here ends Open before it locks or changes
    // the table.
    if (RAND_bytes(bytes, sizeof bytes) != 1)
    {
        throw std::runtime_error("no random bytes for a session token");
    }
    static constexpr char c_hex[] = "0123456789abcdef";
    std::string token;
    for (const unsigned char byte : bytes)
    {
        token += c_hex[byte >> 4];
        token += c_hex[byte & 0xF];
    }
    return token;
}

// Differences are gathered with OR instead of returning at the first one, so the time does not
// show where two texts part. Unequal lengths set DIFF beforehand: "ab" and "abc" differ although
// their common part matches.
bool SameText(const std::string& a, const std::string& b)
{
    unsigned diff = a.size() == b.size() ? 0 : 1;
    const std::size_t size = std::min(a.size(), b.size());
    for (std::size_t i = 0; i < size; ++i)
    {
        diff |= static_cast<unsigned char>(a[i]) ^ static_cast<unsigned char>(b[i]);
    }
    return diff == 0;
}

} // namespace

SessionTable& SessionTable::Instance()
{
    static SessionTable instance;
    return instance;
}

SessionTable::Session SessionTable::Open(const std::string& user, const std::string& peer,
                                         Clock::time_point now)
{
    // The token is made before the lock is taken; the id stays empty until a number is drawn under
    // it.
    Session session{{}, RandomToken(), user, peer, now};
    std::lock_guard<std::mutex> lock(m_mutex);
    // Expired sessions go first, so a live one is ended only when the table is still full without
    // them.
    DropExpiredLocked(now);
    if (m_sessions.size() >= c_maxSessions)
    {
        m_sessions.erase(std::min_element(m_sessions.begin(), m_sessions.end(),
                                          [](const Session& a, const Session& b)
                                          { return a.lastUsed < b.lastUsed; }));
    }
    // The counter only grows, so the id of a closed session is not given out again while the
    // process runs.
    session.id = std::to_string(m_nextId++);
    m_sessions.push_back(session);
    return session;
}

std::optional<std::string> SessionTable::Use(const std::string& token, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpiredLocked(now);
    Session* found = nullptr;
    // The loop goes on after a match, so its length does not depend on the position of the session
    // found.
    for (Session& session : m_sessions)
    {
        if (SameText(session.token, token))
        {
            found = &session;
        }
    }
    if (found == nullptr)
    {
        return std::nullopt;
    }
    // Only this restarts the idle time; Find and Ids leave it alone.
    found->lastUsed = now;
    return found->id;
}

bool SessionTable::Close(const std::string& id)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    const auto found = std::find_if(m_sessions.begin(), m_sessions.end(),
                                    [&](const Session& session) { return session.id == id; });
    if (found == m_sessions.end())
    {
        return false;
    }
    m_sessions.erase(found);
    return true;
}

std::optional<SessionTable::Session> SessionTable::Find(const std::string& id,
                                                        Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpiredLocked(now);
    for (const Session& session : m_sessions)
    {
        if (session.id == id)
        {
            return session;
        }
    }
    return std::nullopt;
}

std::vector<std::string> SessionTable::Ids(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    DropExpiredLocked(now);
    std::vector<std::string> ids;
    for (const Session& session : m_sessions)
    {
        ids.push_back(session.id);
    }
    return ids;
}

// The caller must hold m_mutex, which is not recursive and so cannot be locked again here.
void SessionTable::DropExpiredLocked(Clock::time_point now)
{
    // A session idle for exactly 1800 s is dropped, one idle for 1799 s stays. The kept ones
    // retain their order.
    m_sessions.erase(std::remove_if(m_sessions.begin(), m_sessions.end(),
                                    [now](const Session& session)
                                    { return now - session.lastUsed >= c_idleTimeout; }),
                     m_sessions.end());
}

} // namespace redfish
