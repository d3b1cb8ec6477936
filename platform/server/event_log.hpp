// One copy of the recent notifications for every event stream: a bounded log that each stream
// reads from a position of its own, and the latest value of each path that was notified, for a
// stream that fell behind the log's start. What N streams hold is the log, the latest values and
// N positions: a stalled stream costs the log nothing. No transport in it: a reader is told by a
// callback that there is more to read.
//
// Memory: LENGTH log entries of some 56 bytes (a value that is no number apart) and the latest
// values of up to PATHS paths (their path text and some 150 bytes each), more by at most the
// paths the log's entries still name.
//
// Thread-safe: emitters append through the hub; each Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "platform/mci/notification.hpp"

namespace server
{

// Notifications as a reader takes them: in a few contiguous buffers (the paths one text, a number
// in its entry, other values apart), so a batch that is cleared keeps its storage for the next.
class EventBatch
{
public:
    std::size_t Size() const { return m_items.size(); }
    bool Empty() const { return m_items.empty(); }
    // Fills OUT (a notification the caller reuses) from the I-th entry.
    void Get(std::size_t i, mci::Notification& out) const;
    std::string_view Path(std::size_t i) const;

    // EVENT: the type's name (mci::Notification::event); OTHER: the value when it is no number
    // (NUMBER is then unused).
    void Append(std::string_view path, int type, const char* event, double number,
                const istd::Any* other, std::int64_t microseconds);
    // Empties the batch; with KEEP entries at most kept for reuse (a flood's buffers go).
    void Clear(std::size_t keep);

private:
    struct Item
    {
        std::uint32_t pathBegin = 0;
        std::uint32_t pathSize = 0;
        int type = 0;
        const char* event = nullptr;
        std::uint32_t other = 0; // 0: the value is NUMBER; else 1 + its place in m_others
        double number = 0.0;
        std::int64_t microseconds = 0; // the time
    };

    std::vector<Item> m_items;
    std::string m_paths;
    std::vector<istd::Any> m_others;
};

class EventLog : public mci::NotificationSubscriber, public std::enable_shared_from_this<EventLog>
{
public:
    // A reader's place: the sequence number of the next notification it takes.
    struct Reader
    {
        std::uint64_t position = 0;
    };
    enum class ReadResult_e
    {
        eTaken,   // OUT holds notifications (or the reader moved on past others' ones)
        eWaiting, // nothing new: WAKE is called once something is appended
        eLost,    // the reader fell so far behind that values it follows are gone
    };

    EventLog(std::size_t length, std::size_t paths);

    // A reader at the log's end, so it gets what is published from now on; none after Stop.
    // The first one subscribes the log to the hub.
    std::optional<Reader> Open();
    // For each reader opened. The last one closed unsubscribes the log and empties it; the
    // memory is given back to the system then, and each time half of the readers went.
    void Close();

    // Appends to OUT at most MAX notifications on PREFIX (a SubscriptionPath) or below it, from
    // READER's position on, and moves the reader past them. A reader behind the log's start
    // first gets the latest value of each path it follows that was notified meanwhile, in their
    // order; REPLACED then counts the notifications it passed over. WAKE is kept when nothing
    // waits, and called once (from an emitting thread) when more comes, unless Stop came first.
    ReadResult_e Read(Reader& reader, const std::string& prefix, std::size_t max, EventBatch& out,
                      std::size_t& replaced, std::function<void()> wake);
    // No WAKE is called from now on, and the log leaves the hub (the server is stopping).
    void Stop();

    void OnNotification(const mci::Notification& notification) override;
    void OnNotifications(const std::vector<const mci::Notification*>& batch) override;
    void OnBurstEnd() override;

    // For a look at the budget: the paths whose latest values are kept.
    std::size_t KeptPaths() const;

private:
    // A path (and type) that was notified, and its latest value. In a hash set, so only what
    // identifies it is const; rare work that needs them in order sorts them.
    struct PathState
    {
        std::string path;
        int type = 0;
        const char* event = nullptr; // as the first notification of the type named it
        mutable double number = 0.0;
        mutable std::shared_ptr<const istd::Any> other; // the value when it is no number
        mutable std::int64_t microseconds = 0;
        mutable std::uint64_t sequence = 0; // of the latest value
    };
    struct Entry
    {
        const PathState* state = nullptr;
        double number = 0.0;
        std::shared_ptr<const istd::Any> other;
        std::int64_t microseconds = 0;
    };
    struct Key
    {
        std::string_view path;
        int type;
    };
    struct KeyHash
    {
        using is_transparent = void;
        std::size_t operator()(const Key& key) const
        {
            return std::hash<std::string_view>()(key.path) ^ static_cast<std::size_t>(key.type);
        }
        std::size_t operator()(const PathState& state) const
        {
            return (*this)(Key{state.path, state.type});
        }
    };
    struct KeyEqual
    {
        using is_transparent = void;
        static Key Of(const Key& key) { return key; }
        static Key Of(const PathState& state) { return Key{state.path, state.type}; }
        template <typename A, typename B> bool operator()(const A& a, const B& b) const
        {
            return Of(a).type == Of(b).type && Of(a).path == Of(b).path;
        }
    };

    // With M_MUTEX held: the kept paths older than the log's start, oldest first.
    std::vector<const PathState*> BeforeStartLocked() const;
    // With M_MUTEX held.
    void AppendLocked(const mci::Notification& notification);
    void WakeLocked();
    void ForgetLocked();
    std::uint64_t StartLocked() const { return m_end - m_count; }

    const std::size_t m_length;
    const std::size_t m_paths;
    mutable std::mutex m_mutex;
    std::vector<Entry> m_entries; // a ring of M_COUNT entries ending at M_END
    std::size_t m_count = 0;
    std::uint64_t m_end = 1; // the sequence number of the next notification
    std::unordered_set<PathState, KeyHash, KeyEqual> m_latest;
    // Latest values before this sequence number were forgotten (the path budget).
    std::uint64_t m_forgottenBefore = 0;
    std::vector<std::function<void()>> m_waiting;
    std::size_t m_readers = 0;
    std::size_t m_mostReaders = 0; // since the memory was last trimmed
    bool m_stopped = false;
};

} // namespace server
