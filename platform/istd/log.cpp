// The process log, the trace file and the log wrappers.
#include "platform/istd/log.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fcntl.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"
#include "platform/istd/log_file.hpp"
#include "platform/istd/time.hpp"

namespace istd
{

namespace
{
// Carries messages to two process-wide outputs, Log and TraceFile, each with its own mutex, sinks
// and file descriptor. The LogCritical to LogInfo wrappers pass through TraceThenLog, which writes
// the trace entry first if the trace level allows it and then the log line. Log::Write lets
// LogRepeats decide which lines come out, and WriteLines spreads them to the sinks, stderr and the
// file. Failures while writing are swallowed, whereas a file that cannot be opened throws.
// TraceFile recomputes its enabled flag whenever its level, file or sinks change.
constexpr int c_wallClock = 7;

// Writes the whole text or nothing; logging never fails its caller.
void WriteFd(int fd, const std::string& text)
{
    [[maybe_unused]] const int error = AppendWhole(fd, text);
}

// Opens PATH for appending, creating its directories; returns -1 with errno set on failure.
int OpenAppend(const std::string& path)
{
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
    {
        // With an error code the call reports failure without throwing. If a directory is missing
        // afterwards, open fails and its errno tells the reason.
        std::error_code ignored;
        std::filesystem::create_directories(parent, ignored);
    }
    // O_APPEND puts each write at the current end of the file, even when another process also
    // appends. O_CLOEXEC keeps the descriptor out of programs started later.
    return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

// The path of the file open as FD, "" when none is (read under MUTEX, which guards both).
std::string OpenFilePath(std::mutex& mutex, const int& fd, const std::string& path)
{
    // The descriptor and path come in as references so that they are read after the lock is taken;
    // passing them by value would read them before it.
    std::lock_guard<std::mutex> lock(mutex);
    return fd >= 0 ? path : std::string();
}

std::string EndLine(std::string line)
{
    if (line.empty() || line.back() != '\n')
    {
        line += '\n';
    }
    return line;
}

template <typename Sink>
void RemoveFrom(std::vector<std::shared_ptr<Sink>>& sinks, const std::shared_ptr<Sink>& sink)
{
    // Removes all entries equal to the sink, so one added twice is gone after one call. An unknown
    // sink changes nothing.
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

// Indexed by the integer value of LogLevel_e, as is c_wrapperTrace; both must keep the order of
// the enumeration.
const std::string c_logFunction[] = {
    "void istd::LogCritical(const std::string&)", "void istd::LogError(const std::string&)",
    "void istd::LogWarning(const std::string&)", "void istd::LogInfo(const std::string&)"};
const char* const c_logFile = "core/shared/istd/log";

// Per log level: the level of its trace entry, the trace level it must exceed, and the source
// line the entry names.
struct WrapperTrace
{
    int level;
    int threshold;
    int line;
};
// The trace level must be above the threshold, not equal to it: a warning has threshold 1 and is
// traced from level 2 on.
constexpr WrapperTrace c_wrapperTrace[] = {{1, 0, 54}, {1, 0, 61}, {2, 1, 68}, {3, 2, 75}};

void TraceThenLog(LogLevel_e level, const std::string& text, bool stateChange)
{
    try
    {
        const auto index = static_cast<std::size_t>(level);
        const WrapperTrace& entry = c_wrapperTrace[index];
        TraceFile& trace = TraceFile::Instance();
        if (trace.IsEnabled() && trace.GetLevel() > entry.threshold)
        {
            trace.Trace(entry.level, c_logFunction[index], c_logFile, entry.line, text);
        }
        if (Log::m_enabled)
        {
            if (stateChange)
            {
                Log::Instance().WriteStateChange(level, text);
            }
            else
            {
                Log::Instance().Write(level, text);
            }
        }
    }
    catch (...)
    {
        // A message that cannot be written must not take its caller down.
    }
}
} // namespace

const char* LogLevelName(LogLevel_e level)
{
    switch (level)
    {
    case LogLevel_e::eCritical:
        return "CRITICAL";
    case LogLevel_e::eError:
        return "ERROR";
    case LogLevel_e::eWarning:
        return "WARNING";
    case LogLevel_e::eInfo:
        return "INFO";
    }
    return "UNKNOWN";
}

Log& Log::Instance()
{
    // Created on first use; the language makes this initialization happen once even when several
    // threads arrive together.
    static Log log;
    return log;
}

Log::~Log()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_ending = true;
    }
    m_countDue.notify_all();
    if (m_countWriter.joinable())
    {
        m_countWriter.join();
    }
}

void Log::Write(LogLevel_e level, const std::string& text)
{
    Admit(level, text, false);
}

void Log::WriteStateChange(LogLevel_e level, const std::string& text)
{
    Admit(level, text, true);
}

void Log::Admit(LogLevel_e level, const std::string& text, bool stateChange)
{
    if (!m_enabled)
    {
        return;
    }
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        const bool counting = m_repeats.NextDue().has_value();
        WriteLines(m_repeats.Admit(level, text, stateChange, LogRepeats::Clock::now()));
        if (counting || !m_repeats.NextDue())
        {
            return;
        }
        if (!m_countWriter.joinable())
        {
            m_countWriter = std::thread([this] { WriteDueCounts(); });
        }
        m_countDue.notify_all();
    }
    catch (...)
    {
        // Out of memory while formatting, or no thread for the counts: the message or its count
        // is lost, the caller goes on.
    }
}

void Log::WriteDueCounts()
{
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_ending)
    {
        if (const auto due = m_repeats.NextDue())
        {
            m_countDue.wait_until(lock, *due);
        }
        else
        {
            m_countDue.wait(lock);
        }
        try
        {
            WriteLines(m_repeats.Due(LogRepeats::Clock::now()));
        }
        catch (...)
        {
            // As in Admit: the count is lost, the thread goes on.
        }
    }
}

// The caller must hold m_mutex, as Write and FlushRepeats do. A sink must not log from its Write,
// because std::mutex is not recursive and the second lock would never be granted.
void Log::WriteLines(const std::vector<LogRepeats::Line>& lines)
{
    for (const LogRepeats::Line& entry : lines)
    {
        // The time is that of writing. It goes to stderr and the file only; sinks receive the
        // level and the bare text.
        const std::string line = EndLine(Time(c_wallClock).ToString() + " " +
                                         LogLevelName(entry.level) + " " + entry.text);
        for (const auto& sink : m_sinks)
        {
            try
            {
                sink->Write(entry.level, entry.text);
            }
            catch (...)
            {
                // One broken sink must not keep the message from the others.
            }
        }
        if (m_stderr)
        {
            WriteFd(STDERR_FILENO, line);
        }
        if (m_fd >= 0)
        {
            WriteFd(m_fd, line);
        }
    }
}

void Log::SetRepeatWindow(LogRepeats::Clock::duration window)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_repeats.Flush(); // the run counted so far is forgotten, not written
    m_repeats.SetWindow(window);
}

void Log::FlushRepeats()
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        WriteLines(m_repeats.Flush());
    }
    catch (...)
    {
        // As in Write: a summary that cannot be written is lost, the caller goes on.
    }
}

void Log::OpenFile(const std::string& path)
{
    // Opened before the lock is taken and before the old file is closed, so a failure leaves
    // logging to the old file untouched and other threads do not wait for the disk.
    const int fd = OpenAppend(path);
    if (fd < 0)
    {
        // Saved at once, because building the message may allocate and change errno.
        const int error = errno;
        throw Exception("Cannot open log file " + path + ": " + std::strerror(error), true);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_fd = fd;
    m_path = path;
}

void Log::ReopenFile()
{
    // The lock taken inside OpenFilePath is released before OpenFile takes it again. After a log
    // file was renamed, the old descriptor still points at the renamed file; opening by path
    // starts a new one.
    if (const std::string path = OpenFilePath(m_mutex, m_fd, m_path); !path.empty())
    {
        OpenFile(path);
    }
}

void Log::CloseFile()
{
    // Runs before the lock, since it takes the same mutex, and before the close, so that held-back
    // lines still reach the file.
    FlushRepeats();
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
    {
        ::close(m_fd);
        // Marks the file as closed, so a second call does not close a descriptor number that has
        // since been given to something else.
        m_fd = -1;
    }
}

void Log::SetStderr(bool enabled)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stderr = enabled;
}

void Log::AddSink(std::shared_ptr<LogSink> sink)
{
    // WriteLines calls its sinks without a null test, so null is kept out here.
    if (!sink)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.push_back(std::move(sink));
}

void Log::RemoveSink(const std::shared_ptr<LogSink>& sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RemoveFrom(m_sinks, sink);
}

TraceFile& TraceFile::Instance()
{
    static TraceFile trace;
    return trace;
}

void TraceFile::SetLevel(int level)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A negative level becomes 0, which turns tracing off.
    m_level = std::max(level, 0);
    UpdateEnabled();
}

void TraceFile::OpenFile(const std::string& path)
{
    const int fd = OpenAppend(path);
    if (fd < 0)
    {
        const int error = errno;
        // Not created with tracing: the trace file is the thing that failed.
        throw Exception("Cannot open trace file " + path + ": " + std::strerror(error), false);
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
    m_fd = fd;
    m_path = path;
    UpdateEnabled();
}

void TraceFile::ReopenFile()
{
    if (const std::string path = OpenFilePath(m_mutex, m_fd, m_path); !path.empty())
    {
        OpenFile(path);
    }
}

void TraceFile::CloseFile()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
    // Tracing stays enabled without a file as long as a sink remains and the level is above 0.
    UpdateEnabled();
}

void TraceFile::AddSink(std::shared_ptr<TraceSink> sink)
{
    if (!sink)
    {
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_sinks.push_back(std::move(sink));
    UpdateEnabled();
}

void TraceFile::RemoveSink(const std::shared_ptr<TraceSink>& sink)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    RemoveFrom(m_sinks, sink);
    UpdateEnabled();
}

// Call with m_mutex held after each change to the level, the descriptor or the sinks. Level 3 with
// neither file nor sink gives false, so callers skip the work of building entries.
void TraceFile::UpdateEnabled()
{
    m_enabled = m_level.load() > 0 && (m_fd >= 0 || !m_sinks.empty());
}

void TraceFile::Trace(int level, const std::string& function, const std::string& file, int line,
                      const std::string& text)
{
    try
    {
        // Built before the lock to hold it briefly, so entries of two threads may be written in a
        // different order than their times.
        const std::string entry =
            EndLine(Time(c_wallClock).ToString() + " | " + std::to_string(level) + " | " +
                    function + " | " + file + ":" + std::to_string(line) + " | " + text);
        std::lock_guard<std::mutex> lock(m_mutex);
        for (const auto& sink : m_sinks)
        {
            try
            {
                // Runs under m_mutex: a sink that traces, even by creating an Exception with
                // traceCreation set, would block on the same lock.
                sink->Write(level, function, file, line, text);
            }
            catch (...)
            {
                // One broken sink must not keep the entry from the others.
            }
        }
        if (m_fd >= 0)
        {
            WriteFd(m_fd, entry);
        }
    }
    catch (...)
    {
        // Tracing is diagnostic only; it never fails its caller.
    }
}

int TraceActiveLevel()
{
    const TraceFile& trace = TraceFile::Instance();
    // Returns 0 when nothing would be written, so one comparison tells a caller whether to prepare
    // a text.
    return trace.IsEnabled() ? trace.GetLevel() : 0;
}

void TraceWrite(int level, const std::string& function, const std::string& file, int line,
                const std::string& text)
{
    // The level is inclusive here, unlike the thresholds of the wrappers: an entry of level 4 is
    // written at trace level 4. The separate enabled test matters for level 0, which the
    // comparison alone would let through.
    if (TraceFile::Instance().IsEnabled() && TraceActiveLevel() >= level)
    {
        TraceFile::Instance().Trace(level, function, file, line, text);
    }
}

TraceFnc::TraceFnc(std::string function, std::string file, int line)
    : m_function(std::move(function)), m_file(std::move(file)), m_line(line)
{
    // Entry and Exit carry the same line, the one given to the constructor. Exit comes from the
    // destructor, so it is also written when an exception leaves the scope.
    TraceWrite(5, m_function, m_file, m_line, "Entry");
}

TraceFnc::~TraceFnc()
{
    try
    {
        TraceWrite(5, m_function, m_file, m_line, "Exit");
    }
    catch (...)
    {
        // A destructor never throws.
    }
}

void LogCritical(const std::string& text)
{
    TraceThenLog(LogLevel_e::eCritical, text, false);
}

void LogError(const std::string& text)
{
    TraceThenLog(LogLevel_e::eError, text, false);
}

void LogWarning(const std::string& text)
{
    TraceThenLog(LogLevel_e::eWarning, text, false);
}

void LogInfo(const std::string& text)
{
    TraceThenLog(LogLevel_e::eInfo, text, false);
}

void LogStateChange(LogLevel_e level, const std::string& text)
{
    TraceThenLog(level, text, true);
}

} // namespace istd
