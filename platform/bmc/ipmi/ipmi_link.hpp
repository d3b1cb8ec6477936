// One IPMI 2.0 LAN session to one BMC, shared by the BMC's board and its satellites.
//
// Threads: Request may be called from any thread; requests are serialised on the session. A
// background thread keeps the session busy (the BMC and libfreeipmi both drop idle ones),
// reconnects after a failure and reloads the SDR on every (re)connect.
// Failures: a BMC that does not answer costs one session timeout; after that every Request
// throws at once, naming the BMC and the reason (authentication, cipher suite, timeout,
// refused, ...), until the background reconnect succeeds. The link logs a failure once per
// change of its reason, and with the next change (or the session opening) how many attempts
// failed the same way meanwhile.
// Lifetime: the destructor stops the thread (bounded by one session timeout) and closes the
// session; it never throws.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/bmc/ipmi/ipmi_config.hpp"
#include "platform/bmc/ipmi/sensor_record.hpp"

struct ipmi_ctx;

namespace bmc::ipmi
{

struct LinkTiming
{
    std::chrono::milliseconds keepalive{10000};
    std::chrono::milliseconds reconnect{2000};
    std::chrono::milliseconds sdrCheck{300000}; // revalidation of the SDR on a live session
};

// The retransmission interval to give libfreeipmi for a session timeout of SESSIONTIMEOUTMS:
// at most RETRANSMISSIONMS, and such that a call on a silent BMC gives up at that timeout.
// libfreeipmi waits R, R, 2R, 2R, 3R, 3R, ... between resends and gives up only at the first
// of those moments past the timeout, so a configured interval that does not fit may cost up to
// twice the timeout.
unsigned FittedRetransmissionMs(unsigned sessionTimeoutMs, unsigned retransmissionMs);

class IpmiLink
{
public:
    // Called with the SDR's full sensor records after every load; CHANGED is false when they
    // equal the previous load's. Runs on the link's thread, without the link's lock held.
    using SdrListener = std::function<void(const std::vector<SensorRecord>& records, bool changed)>;

    IpmiLink(const BmcSettings& settings, std::string sdrCacheFile, LinkTiming timing);
    ~IpmiLink();
    IpmiLink(const IpmiLink&) = delete;
    IpmiLink& operator=(const IpmiLink&) = delete;

    void AddSdrListener(SdrListener listener); // before Start
    // Starts the thread, which connects at once; when no session comes up, a cached SDR file
    // still gives the sensors.
    void Start();
    // The BMC left the configuration: the thread ends (bounded by one session timeout) and the
    // session is closed; every Request throws istd::Unreachable from then on. Never throws.
    void Close() noexcept;
    // Waits until the first connect attempt has ended, at most until DEADLINE.
    void WaitFirstAttempt(std::chrono::steady_clock::time_point deadline);

    // Sends REQUEST ([cmd, data...]) to the controller at IPMB ADDRESS (bridged when it is not
    // the BMC) and returns the response [cmd, cc, data...]; a completion code other than 0 is
    // returned, not thrown. Throws istd::Exception when the BMC cannot be reached.
    std::vector<std::uint8_t> Request(std::uint8_t address, std::uint8_t channel, std::uint8_t lun,
                                      std::uint8_t netFn, const std::vector<std::uint8_t>& request);

    bool IsUp() const;
    // New timeouts (as BmcSettings' sessionTimeoutMs and retransmissionTimeoutMs; the session's
    // cannot change once open): the next request, or the next connect, opens a session with
    // them first. Any thread.
    void SetTimeouts(unsigned sessionTimeoutMs, unsigned retransmissionTimeoutMs);
    std::chrono::milliseconds SessionTimeout() const;
    unsigned RetransmissionTimeoutMs() const { return m_retransmissionTimeoutMs.load(); }
    std::string Host() const { return m_settings.host; }
    std::uint8_t BmcAddress() const { return m_settings.board.ipmbAddress; }

private:
    struct CtxDeleter
    {
        void operator()(ipmi_ctx* ctx) const;
    };
    using Ctx = std::unique_ptr<ipmi_ctx, CtxDeleter>;

    struct Timeouts
    {
        unsigned sessionMs;
        unsigned retransmissionMs;
        bool operator==(const Timeouts&) const = default;
    };
    Timeouts WantedTimeouts() const;
    // A session opened with TIMEOUTS.
    Ctx Open(std::string& error, Timeouts timeouts) const;
    bool LoadSdr(ipmi_ctx* ctx, std::string& error);
    void Notify(const std::vector<SensorRecord>& records);
    void Run();
    bool Connect();  // opens, loads the SDR and installs the session
    void CheckSdr(); // on the live session
    void MarkDown(const std::string& error);
    std::string TakeUnlogged();
    int RawOnce(ipmi_ctx* ctx, std::uint8_t address, std::uint8_t channel, std::uint8_t lun,
                std::uint8_t netFn, const std::vector<std::uint8_t>& request, std::uint8_t* rs,
                unsigned rsSize);

    const BmcSettings m_settings; // its timeouts as at the start; the atomics below hold them
    std::atomic<unsigned> m_sessionTimeoutMs;
    std::atomic<unsigned> m_retransmissionTimeoutMs;
    const std::string m_sdrCacheFile;
    const LinkTiming m_timing;
    std::vector<SdrListener> m_listeners;
    std::vector<std::vector<std::uint8_t>> m_lastSdr; // the records' bytes of the last load

    // m_callMutex serialises the session; m_stateMutex guards what the thread waits on.
    mutable std::mutex m_callMutex;
    Ctx m_ctx;                // null while down
    Timeouts m_ctxTimeouts{}; // what m_ctx was opened with
    std::string m_lastError;
    std::string m_loggedError;          // the failure last logged, "" while up
    std::size_t m_unloggedFailures = 0; // repeats of m_loggedError since it was logged
    std::chrono::steady_clock::time_point m_lastTraffic;

    mutable std::mutex m_stateMutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    bool m_firstAttemptDone = false;
    bool m_down = true;
    std::thread m_thread;
};

} // namespace bmc::ipmi
