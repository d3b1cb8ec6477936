// The Redfish login sessions: a client that gave the registry token once gets a session token
// of its own for its X-Auth-Token header.
//
// Thread-safe. Sessions live in memory only (a restart logs everybody out), end when deleted or
// after c_idleTimeout without a request, and are at most c_maxSessions (a new one then ends the
// one idle longest). The session tokens are random (128 bits) and never logged.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace redfish
{

class SessionTable
{
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds c_idleTimeout{1800};
    static constexpr std::size_t c_maxSessions = 64;

    struct Session
    {
        std::string id;    // its resource name, "1", "2", ...
        std::string token; // what the client sends as X-Auth-Token
        std::string user;  // the user name it gave, for the session document
        std::string peer;  // the address that opened it, for the log
        Clock::time_point lastUsed;
    };

    static SessionTable& Instance();

    Session Open(const std::string& user, const std::string& peer, Clock::time_point now);
    // The id of the session whose token is TOKEN, and counts the use; nullopt when none (or it
    // timed out). Compares every token in full, so the time tells nothing about them.
    std::optional<std::string> Use(const std::string& token, Clock::time_point now);
    // False when there is no session ID.
    bool Close(const std::string& id);
    std::optional<Session> Find(const std::string& id, Clock::time_point now);
    std::vector<std::string> Ids(Clock::time_point now);

private:
    void DropExpiredLocked(Clock::time_point now);

    std::mutex m_mutex;
    std::vector<Session> m_sessions;
    unsigned long long m_nextId = 1;
};

} // namespace redfish
