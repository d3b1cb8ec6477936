// The read phase of a worker pass: every board that waits on a device (a BMC) is read at once,
// one task per board (so one session per BMC, as before), on a few threads the worker keeps for
// its life; a board that answers at once is read by the worker's thread when the work reaches
// it, which costs less than handing it over. The pass does its work board by board in its usual
// order, so its log lines and messages keep their order, and a slow or dead BMC costs only its
// own boards.
//
// Threads: RunAll is called by the owning worker's thread only; the tasks run on it and on the
// reader's threads. The board pool and the boards are shared; their safety is the backend's.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/bmc/board_walk.hpp"

// What the read phase got from one sensor.
struct SensorRead
{
    bmc::SensorId id = 0;
    bmc::Sensor* sensor = nullptr; // null: the board has no such sensor (error empty), or failed
    bmc::SensorReading reading;
    bmc::SensorLimits limits; // read only when asked for
    std::exception_ptr error; // the look-up or the read threw
};

// What the read phase got from one board.
struct BoardRead
{
    bmc::Board* board = nullptr;     // null: the pool does not have it (error empty), or it failed
    std::exception_ptr error;        // the look-up threw
    std::vector<SensorRead> sensors; // in the order asked for
};

class BoardReader
{
public:
    static constexpr std::size_t c_maxThreads = 16;

    BoardReader() = default;
    ~BoardReader(); // ends and joins the threads; never while RunAll runs
    BoardReader(const BoardReader&) = delete;
    BoardReader& operator=(const BoardReader&) = delete;

    // Runs TASK(i) for every i below COUNT and returns when all have ended. The tasks for which
    // INPLACE(i) is true run on the calling thread, in order; the others at most c_maxThreads at
    // a time, the calling thread joining them once its own are done. Without INPLACE every task
    // may run on another thread. The threads a waiting task gets do not depend on the CPUs the
    // process may use: the task waits on its device, not on a CPU. TASK must not throw.
    void RunAll(std::size_t count, const std::function<void(std::size_t)>& task,
                const std::function<bool(std::size_t)>& inPlace = {});

    // What ReadSelected read, board by board in the map's order. A board that answers at once
    // is read only when asked for, into storage the next such board reuses: its read is fresh
    // in the cache when its work follows, and nothing per sensor is kept for it. A read stays
    // valid until the next operator[] or ReadSelected.
    class Reads
    {
    public:
        std::size_t Size() const { return m_reader->m_entries.size(); }
        const BoardRead& operator[](std::size_t i) const { return m_reader->ReadAt(i); }

    private:
        friend class BoardReader;
        explicit Reads(BoardReader& reader) : m_reader(&reader) {}
        BoardReader* m_reader;
    };

    // For each entry of SENSORS (a map from bmc::Uri to a list): looks the board up and reads
    // the sensors IDOF(element) gives for each element of the list, with their limits when
    // WITHLIMITS. The boards that wait on a device are read now, in parallel; the others when
    // the result asks for them. Valid until the next call (its storage is kept from pass to
    // pass).
    template <typename Map, typename IdOf>
    Reads ReadSelected(const Map& sensors, IdOf idOf, bool withLimits)
    {
        m_entries.clear();
        m_ids.resize(sensors.size());
        m_reads.resize(sensors.size());
        m_withLimits = withLimits;
        std::size_t i = 0;
        for (const auto& [uri, list] : sensors)
        {
            m_entries.push_back(&uri);
            m_ids[i].clear();
            for (const auto& element : list)
            {
                m_ids[i].push_back(idOf(element));
            }
            ++i;
        }
        ReadWaitingBoards();
        return Reads(*this);
    }

    // Whether the board at URI is read in place: it answers at once, or there is nothing to
    // wait for (the pool does not have it, or its look-up throws, which ReadBoard reports).
    static bool AnswersAtOnce(const bmc::BoardPool& pool, const bmc::Uri& uri) noexcept;

    // One board's read into OUT: the look-up, then every sensor of IDS. Never throws.
    static void ReadBoard(bmc::BoardPool& pool, const bmc::Uri& uri,
                          const std::vector<bmc::SensorId>& ids, bool withLimits,
                          BoardRead& out) noexcept;

private:
    void ThreadBody();
    void RunTasks(std::uint64_t job);
    // The tasks of RunAll that are not handed over, in order, on the calling thread.
    void RunOwn(std::size_t count, const std::function<void(std::size_t)>& task);
    // ReadSelected's read phase: the boards that wait, at once; and Reads' look-up.
    void ReadWaitingBoards();
    const BoardRead& ReadAt(std::size_t i);

    std::mutex m_mutex;
    std::condition_variable m_wake; // a job came, or the reader ends
    std::condition_variable m_done; // the last task of the job ended
    const std::function<void(std::size_t)>* m_task = nullptr;
    std::size_t m_count = 0;
    std::size_t m_next = 0;    // the next task to start
    std::size_t m_running = 0; // tasks started and not ended
    std::uint64_t m_job = 0;
    bool m_ending = false;
    std::vector<std::thread> m_threads;
    std::vector<std::size_t> m_handedOver; // RunAll's tasks that run on the threads
    // ReadSelected's storage, kept so a pass allocates nothing for it.
    std::vector<const bmc::Uri*> m_entries;
    std::vector<std::vector<bmc::SensorId>> m_ids;
    bool m_withLimits = false;
    std::vector<BoardRead> m_reads; // of the boards that wait; empty for the others
    std::vector<bool> m_readLater;  // the board answers at once: read when asked for
    BoardRead m_inPlace;            // the last board read when asked for
};

// The boards that joined the pool: once the pool's generation moved away from GENERATION (which
// is then updated), the boards the pool has now and LISTED does not know, in the pool's order;
// else none. A board the pool lists but does not have yet has not joined.
std::vector<bmc::Uri> JoinedBoards(std::uint64_t& generation,
                                   const std::function<bool(const bmc::Uri&)>& listed);
// True when a board the pool lists does not answer yet, so it may still join.
bool SomeBoardMayJoin();

// A worker's view of its boards' health, so a failing board is logged once per change of its
// state rather than once per pass: down (with its reason), a new reason, back. Repeats are
// counted and the count is told when the state changes. A board fails a pass when the pool
// does not have it, its look-up throws, or every one of its sensors failed to read. Each failed
// board counts in the worker's failed reads; the readings cache learns the board's state, and a
// change of it is told as a board event. Used by the worker's thread only.
class BoardStates
{
public:
    explicit BoardStates(WorkerThread& worker) : m_worker(worker) {}

    // The outcome of READ for the board at URI, labelled LABEL; true when the pass can work on
    // the board (READ.board is set and it is not failing as a whole).
    bool Report(const bmc::Uri& uri, const std::string& label, const BoardRead& read);
    // The work phase of a pass over SENSORS that READS (in its order) came from: per board in
    // order, Report, then VISIT(sensor, its read, its band) for each sensor read; the readings
    // go to the readings cache. A sensor the board lacks, and an exception from its read or from
    // VISIT, are logged as the shared walk logs them and the next sensor follows; an exception
    // outside the sensors is logged for the board and the next board follows.
    void ForEachSensorRead(
        const std::map<bmc::Uri, std::vector<bmc::SensorId>>& sensors,
        const BoardReader::Reads& reads,
        const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit);

    // The board answered / failed with the message TEXT, for a pass that does not read sensors.
    void Up(const bmc::Uri& uri, const std::string& label, const std::string& shortName);
    void Down(const bmc::Uri& uri, bool absent, const std::string& text);

private:
    struct State
    {
        std::string failure;          // empty: up
        std::uint64_t suppressed = 0; // passes with the same failure not logged
    };
    WorkerThread& m_worker;
    std::map<bmc::Uri, State> m_states;
};
