// The process log (critical, error, warning, info) and the trace file, with the wrappers that
// trace a message first and then log it.
//
// Thread-safe: every function may be called from any thread. Sinks are called under a lock, in
// the order they were added; a sink must not call back into the log.
//
// A run of identical consecutive messages is collapsed (see LogRepeats): the file, stderr and the
// sinks receive the same collapsed stream. A state change is never collapsed. The trace file
// keeps every entry.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/istd/log_repeats.hpp"

namespace istd
{

enum class LogLevel_e
{
    eCritical,
    eError,
    eWarning,
    eInfo
};

const char* LogLevelName(LogLevel_e level);

// Receives every log message (tests capture the log this way).
class LogSink
{
public:
    virtual ~LogSink() = default;
    virtual void Write(LogLevel_e level, const std::string& text) = 0;
};

class Log
{
public:
    static Log& Instance();

    // Logging is switched off as a whole when false (the wrappers then only trace).
    static inline std::atomic<bool> m_enabled{true};

    void Info(const std::string& text) { Write(LogLevel_e::eInfo, text); }
    void Warning(const std::string& text) { Write(LogLevel_e::eWarning, text); }
    void Error(const std::string& text) { Write(LogLevel_e::eError, text); }
    void Critical(const std::string& text) { Write(LogLevel_e::eCritical, text); }
    void Write(LogLevel_e level, const std::string& text);
    // A threshold crossed or left, a power-down, a fan change, a board down or up, a clock set:
    // written when it happens, never counted as a repeat.
    void WriteStateChange(LogLevel_e level, const std::string& text);

    // Appends to FILE (directories are created); throws istd::Exception when it cannot.
    void OpenFile(const std::string& path);
    // Opens the file's path anew (after a rotation moved it). When that fails the old file
    // stays in use and istd::Exception says why. Nothing happens without an open file.
    void ReopenFile();
    // Writes the counts of the repeats still pending, then closes the file.
    void CloseFile();
    // Messages also go to stderr, one line each, prefixed with the level (journald reads it).
    void SetStderr(bool enabled);

    void AddSink(std::shared_ptr<LogSink> sink);
    void RemoveSink(const std::shared_ptr<LogSink>& sink);

    // The longest a run of repeats is only counted before its count is written
    // (LogRepeats::c_defaultWindow; zero writes every message). Forgets the run counted so far
    // without writing it.
    void SetRepeatWindow(LogRepeats::Clock::duration window);
    // Writes the count of the repeats still pending and forgets the last message.
    void FlushRepeats();

    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

private:
    Log() = default;
    void Admit(LogLevel_e level, const std::string& text, bool stateChange);
    void WriteLines(const std::vector<LogRepeats::Line>& lines);
    // The thread that writes a run's count when its window ends with nothing else logged;
    // started with the first run counted, ended by the destructor.
    void WriteDueCounts();

    std::mutex m_mutex;
    LogRepeats m_repeats;
    std::condition_variable m_countDue; // a run started counting, or the log ends
    bool m_ending = false;
    std::thread m_countWriter;
    int m_fd = -1;
    std::string m_path;
    bool m_stderr = false;
    std::vector<std::shared_ptr<LogSink>> m_sinks;
};

// Receives every trace entry that passes the level check.
class TraceSink
{
public:
    virtual ~TraceSink() = default;
    virtual void Write(int level, const std::string& function, const std::string& file, int line,
                       const std::string& text) = 0;
};

// Trace levels: 0 off, 1 errors, 2 warnings, 3 info, 4 details, 5 function entry and exit.
class TraceFile
{
public:
    static TraceFile& Instance();

    // Enabled when the level is above 0 and an output (file or sink) exists.
    bool IsEnabled() const { return m_enabled.load(std::memory_order_relaxed); }
    int GetLevel() const { return m_level.load(std::memory_order_relaxed); }
    void SetLevel(int level);

    void OpenFile(const std::string& path); // throws istd::Exception when it cannot
    void ReopenFile();                      // as Log::ReopenFile
    void CloseFile();
    void AddSink(std::shared_ptr<TraceSink> sink);
    void RemoveSink(const std::shared_ptr<TraceSink>& sink);

    // Writes unconditionally; callers check the level (see TraceWrite).
    void Trace(int level, const std::string& function, const std::string& file, int line,
               const std::string& text);

private:
    TraceFile() = default;
    void UpdateEnabled();
    std::atomic<bool> m_enabled{false};
    std::atomic<int> m_level{0};
    std::mutex m_mutex;
    int m_fd = -1;
    std::string m_path;
    std::vector<std::shared_ptr<TraceSink>> m_sinks;
};

// The active level, 0 when tracing is disabled.
int TraceActiveLevel();

// Traces when the trace file is enabled and the active level is at least LEVEL.
void TraceWrite(int level, const std::string& function, const std::string& file, int line,
                const std::string& text);

// Traces entry on construction and exit on destruction, at level 5.
class TraceFnc
{
public:
    TraceFnc(std::string function, std::string file, int line);
    ~TraceFnc();
    TraceFnc(const TraceFnc&) = delete;
    TraceFnc& operator=(const TraceFnc&) = delete;

private:
    std::string m_function;
    std::string m_file;
    int m_line;
};

// The log wrappers: trace first (critical and error at level 1, warning at 2, info at 3, each
// only when the trace level exceeds the one below), then log when Log::m_enabled.
void LogCritical(const std::string& text);
void LogError(const std::string& text);
void LogWarning(const std::string& text);
void LogInfo(const std::string& text);
// As the wrappers above, for a state change (see Log::WriteStateChange).
void LogStateChange(LogLevel_e level, const std::string& text);

} // namespace istd
