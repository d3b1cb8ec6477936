// The per-board sensor log file.
#include "modules/sensor_log.hpp"

#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>

#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/istd/ver_info.hpp"

namespace
{

// Appends sensor lines to a file that may be moved, deleted or refuse writes between two lines.
// WriteMessage drives each write: FollowPath closes a stale file, OpenAtPath opens it when closed,
// a due header block goes first, then the line, and the outcome ends in Lost or Written. Failures
// and recoveries are copied into a table behind a mutex, from which States serves other threads.
// ReopenAll only raises a counter, so the file itself is touched by the writing thread alone.
const std::string c_rule(79, '-');

// How often an open file is checked for having been moved or deleted.
constexpr std::chrono::seconds c_pathCheckPeriod{1};

// Counts ReopenAll calls; each log compares it with the count it last saw.
std::atomic<unsigned> g_reopenGeneration{0};

// The states of the sensor logs that exist, by name, for the health report and the metrics.
struct StateTable
{
    std::mutex mutex;
    std::map<std::string, SensorLog::State> states;
};

// Never destroyed: the monitor, a singleton made before it, ends its logs at exit after it.
StateTable& StateTableOfLogs()
{
    static auto* const c_table = new StateTable;
    return *c_table;
}

metrics::CounterFamily& LostLines()
{
    static metrics::CounterFamily& family = metrics::Registry::Default().AddCounter(
        "talvor_sensor_log_lost_lines_total",
        "Sensor log lines that could not be written (a full disk, a file that cannot be opened).",
        {"board"});
    return family;
}

} // namespace

SensorLog::SensorLog(const std::string& path, const std::string& name, const std::string& header,
                     const std::string& board)
    : m_name(name), m_header(header), m_reopenGeneration(g_reopenGeneration.load()), m_path(path),
      m_lostCounter(LostLines().WithLabels({board}))
{
    // Published before the file is opened, because a successful open does not publish and the log
    // would be missing from States.
    Publish();
    if (!OpenAtPath())
    {
        // Sets the failure reason without counting a lost line, since no line was due yet.
        Failed(true);
    }
}

SensorLog::~SensorLog()
{
    StateTable& table = StateTableOfLogs();
    std::lock_guard<std::mutex> lock(table.mutex);
    // Entries are keyed by name, so two live logs must not share one: the first to end would
    // remove the other's entry.
    table.states.erase(m_name);
}

void SensorLog::ReopenAll()
{
    g_reopenGeneration.fetch_add(1);
}

std::vector<SensorLog::State> SensorLog::States()
{
    StateTable& table = StateTableOfLogs();
    std::lock_guard<std::mutex> lock(table.mutex);
    std::vector<State> states;
    states.reserve(table.states.size());
    for (const auto& [name, state] : table.states)
    {
        states.push_back(state);
    }
    return states;
}

void SensorLog::WriteMessage(const std::string& line)
{
    FollowPath();
    if (!OpenAtPath())
    {
        Lost(true);
        return;
    }
    // True from construction, so a new log object writes its header block even into a file that
    // already has content.
    if (m_first)
    {
        WriteHeader(Header());
        // A failed write closes the file: the header stays due, and the line is not written
        // without it.
        if (!IsOpen())
        {
            Lost(false);
            return;
        }
        m_first = false;
    }
    Write(line.data(), line.size());
    if (!IsOpen())
    {
        Lost(false);
        return;
    }
    Written();
}

bool SensorLog::OpenAtPath()
{
    if (IsOpen())
    {
        return true;
    }
    if (!Open(m_path, false))
    {
        return false;
    }
    std::error_code error;
    // On an error file_size returns the largest value, not 0, so the error is tested separately. A
    // file of unknown size counts as empty: a repeated header is preferred to a missing one.
    if (std::filesystem::file_size(m_path, error) == 0 || error)
    {
        m_first = true;
    }
    return true;
}

void SensorLog::FollowPath()
{
    // Compared for inequality only, so several ReopenAll calls between two writes cause one
    // reopening.
    if (const unsigned generation = g_reopenGeneration.load(); generation != m_reopenGeneration)
    {
        m_reopenGeneration = generation;
        Close();
        return;
    }
    const Clock::time_point now = Clock::now();
    if (!IsOpen() || now < m_nextPathCheck)
    {
        return;
    }
    m_nextPathCheck = now + c_pathCheckPeriod;
    if (!IsStillAt(m_path))
    {
        Close();
        istd::LogStateChange(istd::LogLevel_e::eInfo, "Log file for sensor was moved or deleted: " +
                                                          m_path + " is opened anew");
    }
}

void SensorLog::Lost(bool cannotOpen)
{
    // Both counts rise before Failed runs, because Failed publishes m_lostLines.
    ++m_lostLines;
    ++m_lostInFailure;
    m_lostCounter.Increment();
    Failed(cannotOpen);
}

void SensorLog::Failed(bool cannotOpen)
{
    const std::string failure =
        std::string(cannotOpen ? "cannot be opened: " : "cannot be written: ") +
        std::strerror(LastError());
    // With 50 lines lost for one reason, the warning appears once and the recovery line says "50
    // lines lost". A change of reason warns again but does not restart that count.
    if (failure != m_failure)
    {
        m_failure = failure;
        istd::LogStateChange(istd::LogLevel_e::eWarning,
                             "Log file for sensor " + m_path + " " + failure +
                                 "; its lines are lost until it can be written");
    }
    // Needed even when the reason is unchanged, as the lost line count may have grown.
    Publish();
}

void SensorLog::Written()
{
    // An empty m_failure means no failure is pending; Failed never stores an empty text, because
    // its prefix is always there.
    if (m_failure.empty())
    {
        return;
    }
    istd::LogStateChange(istd::LogLevel_e::eInfo,
                         "Log file for sensor " + m_path + " is written again (" +
                             std::to_string(m_lostInFailure) +
                             (m_lostInFailure == 1 ? " line" : " lines") + " lost)");
    m_failure.clear();
    m_lostInFailure = 0;
    Publish();
}

void SensorLog::Publish() const
{
    StateTable& table = StateTableOfLogs();
    std::lock_guard<std::mutex> lock(table.mutex);
    table.states[m_name] = State{m_name, m_lostLines, m_failure};
}

std::string SensorLog::Header()
{
    std::string text;
    text.reserve(512 + m_header.size());
    text += c_rule + "\n";
    text += "* ***** Sensor logging started *****\n";
    text += "\n";
    text += "* Version       : " + istd::VerInfo::Get().ToString() + "\n";
    text += "* Start time    : " + istd::Time(7).ToString() + "\n";
    text += "* Process name  : " + istd::GetProgName() + "\n";
    text += "* Board id      : " + m_name + "\n";
    text += c_rule + "\n";
    text += "\n";
    text += m_header + "\n";
    return text;
}

std::string SensorLog::LineHeader() const
{
    m_time.Refresh();
    return "[" + m_time.ToString() + "] ";
}

std::string SensorLog::FileHeader() const
{
    // The header block is written by WriteMessage instead, which knows when it is due.
    return {};
}
