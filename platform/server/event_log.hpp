// One copy of the recent notifications for every event stream: a bounded log that each stream
// reads from a position of its own, and the latest value of each path that left the log while a
// stream had not read it yet, for a stream that fell behind the log's start. What N streams hold
// is the log, those latest values and N positions: a stalled stream costs the log nothing. No
// transport in it: a reader is told by a callback that there is more to read.
//
// An entry holds its path text itself, so appending one touches only the memory after the last
// one: no look-up per notification. Latest values are kept only for what leaves the log while a
// reader has not read it yet.
//
// Memory: LENGTH entries of 104 bytes (a path over 48 bytes and a value that is no number apart),
// taken with the first notification a reader gets; and, while a stream lags, the latest values
// of up to PATHS paths (their path text and some 150 bytes each).
//
// Thread-safe: emitters append through the hub; each Reader is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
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
    // Path text an entry holds in itself; a longer path is kept apart.
    static constexpr std::size_t c_inlinePathBytes = 48;

    // A reader's place: the sequence number of the next notification it takes.
    struct Reader
    {
        std::uint64_t position = 0;
    };
    enum class ReadResult_e
    {
        eTaken,   // OUT holds notifications (or the reader moved on past others' ones)
        eWaiting, // nothing new: WAKE is called once something is appended
        eLost,    // the reader fell so far behind that values it follows are gone; it is moved
                  // to the log's end
    };

    EventLog(std::size_t length, std::size_t paths);

    // A reader at the log's end, so it gets what is published from now on; none after Stop.
    // The first one subscribes the log to the hub.
    std::optional<Reader> Open();
    // For each reader opened, with its last place. The last one closed unsubscribes the log
    // and empties it; the memory is given back to the system then, and each time half of the
    // readers went.
    void Close(const Reader& reader);

    // Appends to OUT at most MAX notifications on PREFIX (a SubscriptionPath) or below it, from
    // READER's position on, and moves the reader past them. A reader behind the log's start
    // first gets, for each path it follows that was notified meanwhile, its latest value from
    // before the log's start, oldest first; REPLACED then counts the notifications it passed
    // over. WAKE is kept when nothing waits, and called once (from an emitting thread) when more
    // comes, unless Stop came first.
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
    // A path (and type) that left the log unread by some reader, and its latest value then. In
    // a hash set, so only what identifies it is const; rare work that needs them in order
    // sorts them.
    struct PathState
    {
        std::string path;
        int type = 0;
        mutable const char* event = nullptr;
        mutable double number = 0.0;
        mutable std::shared_ptr<const istd::Any> other; // the value when it is no number
        mutable std::int64_t microseconds = 0;
        mutable std::uint64_t sequence = 0; // of the latest value
    };
    struct Entry
    {
        double number = 0.0;
        std::int64_t microseconds = 0;
        const char* event = nullptr;
        std::shared_ptr<const istd::Any> other;
        std::unique_ptr<const std::string> longPath; // a path longer than PATH holds
        int type = 0;
        std::uint32_t pathSize = 0;
        char path[c_inlinePathBytes];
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

    // With M_MUTEX held.
    void AppendLocked(const mci::Notification& notification);
    // Drops the oldest entry, keeping its value as its path's latest when a reader has not
    // read it yet.
    void DropOldestLocked();
    // The oldest latest values over the path budget go.
    void ForgetLocked();
    // The latest values go once every reader is past them.
    void ForgetReadLocked();
    void WakeLocked();
    void MoveLocked(Reader& reader, std::uint64_t position);
    static std::string_view PathOf(const Entry& entry);
    Entry& EntryLocked(std::uint64_t sequence)
    {
        return m_entries[(sequence - m_first) % m_length];
    }
    std::uint64_t StartLocked() const { return m_end - m_count; }

    const std::size_t m_length;
    const std::size_t m_paths;
    mutable std::mutex m_mutex;
    // A ring of M_COUNT entries ending at M_END; the entry of M_FIRST, the first notification
    // since it was last empty, is its first.
    std::vector<Entry> m_entries;
    std::size_t m_count = 0;
    std::uint64_t m_end = 1; // the sequence number of the next notification
    std::uint64_t m_first = 1;
    // How many readers are at each position: whether one has yet to read what leaves the log.
    std::map<std::uint64_t, std::size_t> m_positions;
    std::unordered_set<PathState, KeyHash, KeyEqual> m_latest;
    std::uint64_t m_latestNewest = 0; // the sequence of the newest value kept there
    // Latest values before this sequence number were forgotten (the path budget).
    std::uint64_t m_forgottenBefore = 0;
    std::vector<std::function<void()>> m_waiting;
    std::size_t m_readers = 0;
    std::size_t m_mostReaders = 0; // since the memory was last trimmed
    bool m_stopped = false;
};

} // namespace server
