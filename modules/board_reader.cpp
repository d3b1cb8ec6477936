// The parallel read phase of the worker passes, and the once-per-change log of failing boards.
#include "modules/board_reader.hpp"

#include <algorithm>

#include "modules/action_events.hpp"
#include "modules/reading_cache.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"

BoardReader::~BoardReader()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_wake.notify_all();
    for (std::thread& thread : m_threads)
    {
        thread.join();
    }
}

void BoardReader::RunAll(std::size_t count, const std::function<void(std::size_t)>& task,
                         const std::function<bool(std::size_t)>& inPlace)
{
    m_handedOver.clear();
    for (std::size_t i = 0; i < count; ++i)
    {
        if (!inPlace || !inPlace(i))
        {
            m_handedOver.push_back(i);
        }
    }
    const bool handOver = !m_handedOver.empty();
    const std::function<void(std::size_t)> handedOver = [&](std::size_t n)
    {
        task(m_handedOver[n]);
    };
    std::uint64_t job = 0;
    if (handOver)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_task = &handedOver;
        m_count = m_handedOver.size();
        m_next = 0;
        m_running = 0;
        job = ++m_job;
        // Threads come as the boards need them and stay for the worker's life; the calling
        // thread counts as one unless it has tasks of its own first.
        const bool ownFirst = m_count < count;
        const std::size_t wanted = std::min(m_count - (ownFirst ? 0 : 1), c_maxThreads - 1);
        while (m_threads.size() < wanted)
        {
            m_threads.emplace_back([this] { ThreadBody(); });
        }
    }
    if (handOver)
    {
        m_wake.notify_all();
    }
    RunOwn(count, task);
    if (!handOver)
    {
        return;
    }
    RunTasks(job);
    std::unique_lock<std::mutex> lock(m_mutex);
    m_done.wait(lock, [this] { return m_next >= m_count && m_running == 0; });
    m_task = nullptr;
}

void BoardReader::RunOwn(std::size_t count, const std::function<void(std::size_t)>& task)
{
    std::size_t handed = 0;
    for (std::size_t i = 0; i < count; ++i)
    {
        if (handed < m_handedOver.size() && m_handedOver[handed] == i)
        {
            ++handed;
            continue;
        }
        task(i);
    }
}

void BoardReader::ThreadBody()
{
    std::uint64_t seen = 0;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (true)
    {
        m_wake.wait(lock, [&] { return m_ending || (m_job != seen && m_task != nullptr); });
        if (m_ending)
        {
            return;
        }
        seen = m_job;
        lock.unlock();
        RunTasks(seen);
        lock.lock();
    }
}

void BoardReader::RunTasks(std::uint64_t job)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (m_job == job && m_task != nullptr && m_next < m_count)
    {
        const std::size_t i = m_next++;
        ++m_running;
        const std::function<void(std::size_t)>& task = *m_task;
        lock.unlock();
        task(i);
        lock.lock();
        if (--m_running == 0 && m_next >= m_count)
        {
            m_done.notify_all();
        }
    }
}

void BoardReader::ReadBoard(bmc::BoardPool& pool, const bmc::Uri& uri,
                            const std::vector<bmc::SensorId>& ids, bool withLimits,
                            BoardRead& out) noexcept
{
    out.board = nullptr;
    out.error = nullptr;
    try
    {
        out.board = pool.GetBoard(uri);
        if (out.board == nullptr)
        {
            out.sensors.clear();
            return;
        }
        // The entries of the last pass are overwritten, not made anew.
        out.sensors.resize(ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i)
        {
            SensorRead& sensorRead = out.sensors[i];
            sensorRead.id = ids[i];
            sensorRead.sensor = nullptr;
            sensorRead.reading = {};
            sensorRead.limits = {};
            sensorRead.error = nullptr;
            try
            {
                bmc::Sensor* sensor = out.board->GetSensor(ids[i]);
                if (sensor == nullptr)
                {
                    continue;
                }
                sensorRead.reading = sensor->Read();
                if (withLimits)
                {
                    sensorRead.limits = sensor->GetLimits();
                }
                sensorRead.sensor = sensor;
            }
            catch (...)
            {
                sensorRead.error = std::current_exception();
            }
        }
    }
    catch (...)
    {
        // Out of memory while recording, or the look-up threw: the board failed as a whole.
        out.board = nullptr;
        out.sensors.clear();
        out.error = std::current_exception();
    }
}

void BoardReader::ReadWaitingBoards()
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    m_readLater.assign(m_entries.size(), false);
    std::vector<std::size_t> waiting;
    for (std::size_t i = 0; i < m_entries.size(); ++i)
    {
        if (AnswersAtOnce(pool, *m_entries[i]))
        {
            m_readLater[i] = true;
            m_reads[i] = BoardRead{}; // a board that waited once keeps nothing
            continue;
        }
        waiting.push_back(i);
    }
    RunAll(waiting.size(),
           [&](std::size_t n)
           {
               const std::size_t i = waiting[n];
               ReadBoard(pool, *m_entries[i], m_ids[i], m_withLimits, m_reads[i]);
           });
}

const BoardRead& BoardReader::ReadAt(std::size_t i)
{
    if (!m_readLater[i])
    {
        return m_reads[i];
    }
    ReadBoard(bmc::BoardPool::Instance(), *m_entries[i], m_ids[i], m_withLimits, m_inPlace);
    return m_inPlace;
}

bool BoardReader::AnswersAtOnce(const bmc::BoardPool& pool, const bmc::Uri& uri) noexcept
{
    try
    {
        const bmc::Board* board = pool.GetBoard(uri);
        return board == nullptr || board->AnswersAtOnce();
    }
    catch (...)
    {
        return true;
    }
}

std::vector<bmc::Uri> JoinedBoards(std::uint64_t& generation,
                                   const std::function<bool(const bmc::Uri&)>& listed)
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    const std::uint64_t now = pool.Generation();
    std::vector<bmc::Uri> joined;
    if (now == generation)
    {
        return joined;
    }
    generation = now;
    for (const bmc::Uri& uri : pool.GetAllLocalBoardUris())
    {
        if (!listed(uri) && pool.GetBoard(uri) != nullptr)
        {
            joined.push_back(uri);
        }
    }
    return joined;
}

bool SomeBoardMayJoin()
{
    const bmc::BoardPool& pool = bmc::BoardPool::Instance();
    const std::vector<bmc::Uri> uris = pool.GetAllLocalBoardUris();
    return std::any_of(uris.begin(), uris.end(),
                       [&pool](const bmc::Uri& uri) { return pool.GetBoard(uri) == nullptr; });
}

bool BoardStates::Report(const bmc::Uri& uri, const std::string& label, const BoardRead& read)
{
    if (read.board == nullptr)
    {
        Down(uri, !read.error,
             read.error ? bmc::BoardProblemText(label, read.error) : bmc::MissingBoardText(label));
        return false;
    }
    const bool everySensorFailed =
        !read.sensors.empty() &&
        std::all_of(read.sensors.begin(), read.sensors.end(),
                    [](const SensorRead& s) { return s.error != nullptr; });
    if (everySensorFailed)
    {
        // A BMC that stopped answering: one line for the board, not one per sensor and pass.
        Down(uri, false, bmc::BoardProblemText(label, read.sensors.front().error));
        return false;
    }
    Up(uri, label, read.board->GetShortName());
    return true;
}

void BoardStates::ForEachSensorRead(
    const std::map<bmc::Uri, std::vector<bmc::SensorId>>& sensors, const BoardReader::Reads& reads,
    const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit)
{
    std::size_t i = 0;
    for (const auto& [uri, ids] : sensors)
    {
        const BoardRead& read = reads[i++];
        const std::string label = bmc::BoardLabel(uri);
        try
        {
            if (!Report(uri, label, read))
            {
                continue;
            }
            ReadingCache::BoardUpdate cache(uri, read.board->GetShortName());
            for (const SensorRead& got : read.sensors)
            {
                try
                {
                    if (got.error)
                    {
                        std::rethrow_exception(got.error);
                    }
                    if (got.sensor == nullptr)
                    {
                        istd::LogError(bmc::SensorProblemText(got.id, label));
                        continue;
                    }
                    const int band = bmc::Sensor::ReadingLimit(got.reading, got.limits);
                    cache.Reading(*got.sensor, got.reading, got.limits, band);
                    visit(bmc::SensorAt{*read.board, *got.sensor, got.id, label}, got, band);
                }
                catch (...)
                {
                    const std::string tail = bmc::DescribeException(std::current_exception());
                    istd::LogError(bmc::SensorProblemText(got.id, label) + tail);
                    cache.ReadError(got.id, tail);
                }
            }
            ReadingCache::Instance().Store(std::move(cache));
        }
        catch (...)
        {
            istd::LogError(bmc::BoardProblemText(label, std::current_exception()));
        }
    }
}

void BoardStates::Up(const bmc::Uri& uri, const std::string& label, const std::string& shortName)
{
    if (ReadingCache::Instance().MarkUp(uri, shortName))
    {
        action_events::BoardState(shortName, true, "");
    }
    auto found = m_states.find(uri);
    if (found == m_states.end())
    {
        return;
    }
    std::string text = "Board " + label + " answers again";
    if (found->second.suppressed > 0)
    {
        text += " (" + std::to_string(found->second.suppressed) + " more failed passes not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eInfo, text);
    m_states.erase(found);
}

void BoardStates::Down(const bmc::Uri& uri, bool absent, const std::string& text)
{
    m_worker.CountFailedRead();
    const std::string shortName = ReadingCache::Instance().MarkDown(
        uri, absent ? ReadingCache::BoardError_e::eAbsent : ReadingCache::BoardError_e::eFailed,
        text);
    if (!shortName.empty())
    {
        action_events::BoardState(shortName, false, text);
    }
    State& state = m_states[uri];
    if (state.failure == text)
    {
        ++state.suppressed;
        return;
    }
    std::string line = text;
    if (state.suppressed > 0)
    {
        line += " (before: " + std::to_string(state.suppressed) + " more failed passes not logged)";
    }
    istd::LogStateChange(istd::LogLevel_e::eError, line);
    state.failure = text;
    state.suppressed = 0;
}
