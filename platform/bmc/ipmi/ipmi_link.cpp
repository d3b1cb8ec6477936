// The session to one BMC: open, keep alive, fail fast while down, reconnect, SDR cache.
#include "platform/bmc/ipmi/ipmi_link.hpp"

#include <algorithm>
#include <cerrno>

#include <freeipmi/freeipmi.h>
#include <gcrypt.h>
#include <unistd.h>

#include "platform/bmc/ipmi/ipmi_failure.hpp"
#include "platform/istd/exception.hpp"
#include "platform/istd/file_read.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/thread_name.hpp"

namespace bmc::ipmi
{
namespace
{

using Clock = std::chrono::steady_clock;
constexpr std::uint8_t c_appNetFn = 0x06;
constexpr std::uint8_t c_getDeviceId = 0x01;
constexpr unsigned c_maxResponse = 256;
// 65535 records of the longest kind; a larger file is no SDR cache of ours.
constexpr std::size_t c_maxSdrCacheBytes = 32 * 1024 * 1024;

// The library opens the cache file itself, blocking on a FIFO and reading any size: a file in
// its place must be a regular one within the limit. "" when it is, or when there is none yet.
std::string CheckSdrCacheFile(const std::string& path)
{
    if (::access(path.c_str(), F_OK) != 0 && errno == ENOENT)
    {
        return {};
    }
    try
    {
        istd::OpenRegularFile(path, "SDR cache", c_maxSdrCacheBytes, false);
    }
    catch (const std::exception& e)
    {
        return e.what();
    }
    return {};
}

// Errors after which libfreeipmi's session is unusable.
bool IsSessionError(int errnum)
{
    switch (errnum)
    {
    case IPMI_ERR_SESSION_TIMEOUT:
    case IPMI_ERR_CONNECTION_TIMEOUT:
    case IPMI_ERR_BAD_RMCPPLUS_STATUS_CODE:
    case IPMI_ERR_DEVICE_NOT_OPEN:
    case IPMI_ERR_CTX_INVALID:
    case IPMI_ERR_SYSTEM_ERROR:
    case IPMI_ERR_IPMI_ERROR:
        return true;
    default:
        return false;
    }
}

// libfreeipmi opens a digest for every packet, and each open polls libgcrypt's standard random
// generator under one process-wide lock, on which the sessions' threads queue. The system
// generator has no such poll; libfreeipmi takes its random bytes from the kernel either way.
// The choice only counts before libgcrypt initialises, so before the first session.
void PreferSystemRandom()
{
    // The initialiser of a local static runs once even when several links' threads arrive
    // together, and the later ones wait until it has finished.
    static const bool c_chosen = []
    {
        gcry_control(GCRYCTL_SET_PREFERRED_RNG_TYPE, GCRY_RNG_TYPE_SYSTEM);
        return true;
    }();
    static_cast<void>(c_chosen);
}

// Releases the SDR context on each way out of LoadSdr. The open flag is set after the cache has
// opened, so the destructor closes nothing that was not open.
struct SdrCtx
{
    ipmi_sdr_ctx_t ctx = ipmi_sdr_ctx_create();
    bool open = false;
    ~SdrCtx()
    {
        if (open)
        {
            ipmi_sdr_cache_close(ctx);
        }
        if (ctx != nullptr)
        {
            ipmi_sdr_ctx_destroy(ctx);
        }
    }
    std::string Error() const { return ipmi_sdr_ctx_errormsg(ctx); }
};

} // namespace

unsigned FittedRetransmissionMs(unsigned sessionTimeoutMs, unsigned retransmissionMs)
{
    // A zero interval would keep the product below at 0, so the loop could not reach the timeout.
    // An interval at or above the timeout already passes it at the first moment and is returned
    // unchanged.
    if (retransmissionMs == 0 || retransmissionMs >= sessionTimeoutMs)
    {
        return retransmissionMs;
    }
    // The moments libfreeipmi looks at the timeout, in intervals: 1, 2, 4, 6, 9, 12, 16, ...
    unsigned intervals = 0;
    for (unsigned resend = 0;; ++resend)
    {
        intervals += resend / 2 + 1;
        // Widened to 64 bits so that the product cannot wrap. Example: timeout 3000 and interval
        // 700 give 700, 1400, 2800 and then 4200 at 6 intervals, so the result is (3000 + 5) / 6 =
        // 500, and 6 * 500 lands exactly on the timeout.
        if (static_cast<unsigned long long>(intervals) * retransmissionMs >= sessionTimeoutMs)
        {
            // Rounded up: a moment a little past the timeout, never one just before it.
            return (sessionTimeoutMs + intervals - 1) / intervals;
        }
    }
}

// Runs whenever a Ctx is reset or overwritten, and closes the session before freeing it. Code that
// knows the context never opened or is already dead calls release() and destroys it directly,
// which skips the close.
void IpmiLink::CtxDeleter::operator()(ipmi_ctx* ctx) const
{
    ipmi_ctx_close(ctx);
    ipmi_ctx_destroy(ctx);
}

IpmiLink::IpmiLink(const BmcSettings& settings, std::string sdrCacheFile, LinkTiming timing)
    : m_settings(settings), m_sessionTimeoutMs(settings.sessionTimeoutMs),
      m_retransmissionTimeoutMs(settings.retransmissionTimeoutMs),
      m_sdrCacheFile(std::move(sdrCacheFile)), m_timing(timing)
{
}

void IpmiLink::SetTimeouts(unsigned sessionTimeoutMs, unsigned retransmissionTimeoutMs)
{
    m_sessionTimeoutMs.store(sessionTimeoutMs);
    m_retransmissionTimeoutMs.store(retransmissionTimeoutMs);
}

std::chrono::milliseconds IpmiLink::SessionTimeout() const
{
    return std::chrono::milliseconds(m_sessionTimeoutMs.load());
}

IpmiLink::Timeouts IpmiLink::WantedTimeouts() const
{
    return {m_sessionTimeoutMs.load(), m_retransmissionTimeoutMs.load()};
}

IpmiLink::~IpmiLink()
{
    Close();
}

void IpmiLink::Close() noexcept
{
    try
    {
        {
            std::lock_guard<std::mutex> lock(m_stateMutex);
            m_stop = true;
            m_down = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable())
        {
            m_thread.join();
        }
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_ctx.reset();
        m_lastError = "removed from the configuration";
    }
    catch (...)
    {
        // Only a broken mutex or thread throws here; the stop flag is set either way.
    }
}

void IpmiLink::AddSdrListener(SdrListener listener)
{
    // Not locked: the thread walks this list without a mutex, so it must be complete before Start.
    m_listeners.push_back(std::move(listener));
}

void IpmiLink::Start()
{
    m_thread = std::thread(
        [this]
        {
            istd::NameThisThread("ipmi-" + m_settings.board.shortName);
            Run();
        });
}

void IpmiLink::WaitFirstAttempt(Clock::time_point deadline)
{
    std::unique_lock<std::mutex> lock(m_stateMutex);
    // The flag is set after the first Connect whether it succeeded or not, so returning says
    // nothing about the session. The predicate is needed because MarkDown notifies the same
    // condition variable while that attempt is still under way.
    m_wake.wait_until(lock, deadline, [this] { return m_firstAttemptDone; });
}

bool IpmiLink::IsUp() const
{
    std::lock_guard<std::mutex> lock(m_stateMutex);
    return !m_down;
}

IpmiLink::Ctx IpmiLink::Open(std::string& error, Timeouts timeouts) const
{
    PreferSystemRandom();
    Ctx ctx(ipmi_ctx_create());
    if (!ctx)
    {
        error = "cannot create an IPMI context";
        return nullptr;
    }
    const int rc = ipmi_ctx_open_outofband_2_0(
        ctx.get(), m_settings.host.c_str(),
        m_settings.user.empty() ? nullptr : m_settings.user.c_str(), m_settings.password.c_str(),
        nullptr, 0, m_settings.privilege, m_settings.cipherSuite, timeouts.sessionMs,
        FittedRetransmissionMs(timeouts.sessionMs, timeouts.retransmissionMs),
        m_settings.workaroundFlags, IPMI_FLAGS_DEFAULT);
    if (rc < 0)
    {
        const int systemError = errno;
        error =
            DescribeFailure(ipmi_ctx_errnum(ctx.get()), ipmi_ctx_errormsg(ctx.get()), systemError);
        ipmi_ctx_destroy(ctx.release()); // never opened: nothing to close
        return nullptr;
    }
    return ctx;
}

bool IpmiLink::LoadSdr(ipmi_ctx* ctx, std::string& error)
{
    SdrCtx sdr;
    if (sdr.ctx == nullptr)
    {
        error = "cannot create an SDR context";
        return false;
    }
    error = CheckSdrCacheFile(m_sdrCacheFile);
    if (!error.empty())
    {
        return false;
    }
    if (ipmi_sdr_cache_open(sdr.ctx, ctx, m_sdrCacheFile.c_str()) < 0)
    {
        const int errnum = ipmi_sdr_ctx_errnum(sdr.ctx);
        const bool stale = errnum == IPMI_SDR_ERR_CACHE_READ_CACHE_DOES_NOT_EXIST ||
                           errnum == IPMI_SDR_ERR_CACHE_OUT_OF_DATE ||
                           errnum == IPMI_SDR_ERR_CACHE_INVALID;
        if (ctx == nullptr || !stale)
        {
            error = "SDR cache " + m_sdrCacheFile + ": " + sdr.Error();
            return false;
        }
        if (ipmi_sdr_cache_create(sdr.ctx, ctx, m_sdrCacheFile.c_str(),
                                  IPMI_SDR_CACHE_CREATE_FLAGS_OVERWRITE, nullptr, nullptr) < 0 ||
            ipmi_sdr_cache_open(sdr.ctx, ctx, m_sdrCacheFile.c_str()) < 0)
        {
            error = "reading the SDR: " + sdr.Error();
            return false;
        }
    }
    sdr.open = true;
    std::uint16_t count = 0;
    if (ipmi_sdr_cache_record_count(sdr.ctx, &count) < 0 || ipmi_sdr_cache_first(sdr.ctx) < 0)
    {
        error = "SDR cache " + m_sdrCacheFile + ": " + sdr.Error();
        return false;
    }
    std::vector<SensorRecord> records;
    for (unsigned i = 0; i < count; ++i)
    {
        std::uint8_t buffer[IPMI_SDR_MAX_RECORD_LENGTH];
        const int length = ipmi_sdr_cache_record_read(sdr.ctx, buffer, sizeof buffer);
        if (length > 0)
        {
            if (auto record = ParseFullSensorRecord(buffer, static_cast<std::size_t>(length)))
            {
                records.push_back(std::move(*record));
            }
        }
        if (ipmi_sdr_cache_next(sdr.ctx) <= 0)
        {
            break;
        }
    }
    Notify(records);
    return true;
}

void IpmiLink::Notify(const std::vector<SensorRecord>& records)
{
    std::vector<std::vector<std::uint8_t>> bytes;
    bytes.reserve(records.size());
    for (const auto& record : records)
    {
        bytes.push_back(record.bytes);
    }
    // Compares raw bytes in order, so reordered records count as a change too. The first load
    // compares with an empty list and is therefore changed as soon as it has one record. Listeners
    // are called even when nothing changed.
    const bool changed = bytes != m_lastSdr;
    m_lastSdr = std::move(bytes);
    for (const auto& listener : m_listeners)
    {
        listener(records, changed);
    }
}

bool IpmiLink::Connect()
{
    std::string error;
    const Timeouts timeouts = WantedTimeouts();
    Ctx ctx = Open(error, timeouts);
    if (ctx && !LoadSdr(ctx.get(), error))
    {
        ctx.reset();
    }
    if (!ctx)
    {
        if (m_lastSdr.empty())
        {
            // Sensors known from an earlier run let the board exist while its BMC is away.
            std::string ignored;
            LoadSdr(nullptr, ignored);
        }
        std::lock_guard<std::mutex> lock(m_callMutex);
        MarkDown(error);
        return false;
    }
    std::string opened = "IPMI: session to BMC " + m_settings.host + " is open";
    {
        std::lock_guard<std::mutex> lock(m_callMutex);
        m_ctx = std::move(ctx);
        m_ctxTimeouts = timeouts;
        m_lastError.clear();
        m_lastTraffic = Clock::now();
        opened += TakeUnlogged();
        m_loggedError.clear();
    }
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_down = false;
    }
    istd::LogInfo(opened);
    return true;
}

// Called with m_callMutex held.
std::string IpmiLink::TakeUnlogged()
{
    if (m_unloggedFailures == 0)
    {
        return "";
    }
    // Example: three repeats of a logged failure give " (REASON: 3 more failed attempts not
    // logged)". Resetting the counter means they are reported once.
    std::string text = " (" + m_loggedError + ": " + std::to_string(m_unloggedFailures) +
                       " more failed attempt" + (m_unloggedFailures == 1 ? "" : "s") +
                       " not logged)";
    m_unloggedFailures = 0;
    return text;
}

// Called with m_callMutex held. Logs once per change of the failure, so a BMC that stays away
// (or keeps refusing the password) costs one line, not one per reconnect.
void IpmiLink::MarkDown(const std::string& error)
{
    if (m_ctx)
    {
        // A dead session cannot be closed politely: a close request would wait one more
        // timeout for its answer.
        ipmi_ctx_destroy(m_ctx.release());
    }
    m_lastError = error;
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_down = true;
    }
    m_wake.notify_all();
    if (error == m_loggedError)
    {
        ++m_unloggedFailures;
        return;
    }
    // Collects the repeats of the previous failure while m_loggedError still names it; the new
    // text replaces it on the next line.
    const std::string before = TakeUnlogged();
    m_loggedError = error;
    istd::LogError("IPMI: no session to BMC " + m_settings.host + ": " + error + before);
}

// Addresses the BMC itself directly, where CHANNEL plays no part, and bridges to another
// controller over IPMB on CHANNEL. Returns the response length, or a negative value with the error
// left in the context.
int IpmiLink::RawOnce(ipmi_ctx* ctx, std::uint8_t address, std::uint8_t channel, std::uint8_t lun,
                      std::uint8_t netFn, const std::vector<std::uint8_t>& request,
                      std::uint8_t* rs, unsigned rsSize)
{
    if (address == m_settings.board.ipmbAddress)
    {
        return ipmi_cmd_raw(ctx, lun, netFn, request.data(), static_cast<unsigned>(request.size()),
                            rs, rsSize);
    }
    return ipmi_cmd_raw_ipmb(ctx, channel, address, lun, netFn, request.data(),
                             static_cast<unsigned>(request.size()), rs, rsSize);
}

std::vector<std::uint8_t> IpmiLink::Request(std::uint8_t address, std::uint8_t channel,
                                            std::uint8_t lun, std::uint8_t netFn,
                                            const std::vector<std::uint8_t>& request)
{
    std::lock_guard<std::mutex> lock(m_callMutex);
    if (!m_ctx)
    {
        throw istd::Unreachable("no session to BMC " + m_settings.host + ": " +
                                    (m_lastError.empty() ? "not connected yet" : m_lastError),
                                true);
    }
    const Timeouts wanted = WantedTimeouts();
    std::string error;
    // libfreeipmi fails a session idle longer than its timeout without trying; a session opened
    // before new timeouts were set keeps the old ones.
    if (Clock::now() - m_lastTraffic >
            std::chrono::milliseconds(m_ctxTimeouts.sessionMs) * 8 / 10 ||
        m_ctxTimeouts != wanted)
    {
        Ctx fresh = Open(error, wanted);
        if (!fresh)
        {
            MarkDown(error);
            throw istd::Unreachable("no session to BMC " + m_settings.host + ": " + error, true);
        }
        m_ctx = std::move(fresh);
        m_ctxTimeouts = wanted;
        m_lastTraffic = Clock::now();
    }
    const auto timeout = std::chrono::milliseconds(m_ctxTimeouts.sessionMs);
    std::uint8_t rs[c_maxResponse];
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        const auto start = Clock::now();
        const int length =
            RawOnce(m_ctx.get(), address, channel, lun, netFn, request, rs, sizeof rs);
        if (length >= 0)
        {
            m_lastTraffic = Clock::now();
            return std::vector<std::uint8_t>(rs, rs + length);
        }
        const int systemError = errno;
        const int errnum = ipmi_ctx_errnum(m_ctx.get());
        error = DescribeFailure(errnum, ipmi_ctx_errormsg(m_ctx.get()), systemError);
        if (!IsSessionError(errnum))
        {
            m_lastTraffic = Clock::now();
            throw istd::Exception("IPMI request to " + HexByte(address) + " on BMC " +
                                      m_settings.host + " failed: " + error,
                                  true);
        }
        // A session that failed quickly was dropped by a BMC that still answers (it was
        // restarted, or reaped the session): one new session and one retry.
        if (attempt == 0 && Clock::now() - start < timeout / 2)
        {
            std::string openError;
            if (Ctx fresh = Open(openError, wanted))
            {
                ipmi_ctx_destroy(m_ctx.release());
                m_ctx = std::move(fresh);
                m_ctxTimeouts = wanted;
                continue;
            }
            error = openError;
        }
        break;
    }
    MarkDown(error);
    throw istd::Unreachable("no session to BMC " + m_settings.host + ": " + error, true);
}

void IpmiLink::CheckSdr()
{
    // One Get SDR Repository Info when nothing changed; a full reload when the BMC's
    // repository timestamps moved.
    std::lock_guard<std::mutex> lock(m_callMutex);
    // The session may have been lost to a failing request since Run looked at m_down.
    if (!m_ctx)
    {
        return;
    }
    std::string error;
    if (!LoadSdr(m_ctx.get(), error))
    {
        // A failed check leaves the session and the records already delivered in place; if the
        // session is really dead, the next request finds out and marks the link down.
        istd::LogWarning("IPMI: BMC " + m_settings.host + ": " + error);
    }
    m_lastTraffic = Clock::now();
}

void IpmiLink::Run()
{
    Connect();
    {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        m_firstAttemptDone = true;
    }
    m_wake.notify_all();

    auto nextRetry = Clock::now() + m_timing.reconnect;
    auto nextSdrCheck = Clock::now() + m_timing.sdrCheck;
    for (;;)
    {
        // Keep-alive below half the session timeout: libfreeipmi fails an idle session at once.
        const auto keepalive =
            std::min<std::chrono::milliseconds>(m_timing.keepalive, SessionTimeout() / 2);
        bool down = false;
        {
            std::unique_lock<std::mutex> lock(m_stateMutex);
            const auto tick = std::min<std::chrono::milliseconds>(keepalive, m_timing.reconnect);
            m_wake.wait_for(lock, tick / 2, [this] { return m_stop; });
            if (m_stop)
            {
                return;
            }
            down = m_down;
        }
        const auto now = Clock::now();
        if (down)
        {
            if (now >= nextRetry)
            {
                Connect();
                nextRetry = Clock::now() + m_timing.reconnect;
            }
            continue;
        }
        nextRetry = now + m_timing.reconnect;
        if (now >= nextSdrCheck)
        {
            nextSdrCheck = now + m_timing.sdrCheck;
            CheckSdr();
        }
        bool idle = false;
        {
            std::lock_guard<std::mutex> lock(m_callMutex);
            idle = m_ctx && now - m_lastTraffic >= keepalive;
        }
        if (idle)
        {
            try
            {
                Request(m_settings.board.ipmbAddress, 0, 0, c_appNetFn, {c_getDeviceId});
            }
            catch (const std::exception&)
            {
                // Request has marked the link down and logged it.
            }
        }
    }
}

} // namespace bmc::ipmi
