// Records every log message and trace entry while it lives, so a test can check them.
//
// Construct one at the start of a test: it installs a log sink and a trace sink, sets the trace
// level (5, everything, unless told otherwise) and switches logging on. The log collapses runs
// of identical messages as the daemon's does, so a test sees what an operator reads; it starts
// from a clean run (nothing counted before it) and the destructor writes what is still counted
// before it removes the sinks and restores the previous trace level and istd::Log::m_enabled.
// Thread-safe: the code under test may log from any thread. Only one capture should live at a
// time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/istd/log.hpp"

namespace fakes
{

struct LogEntry
{
    istd::LogLevel_e level;
    std::string text;
};

struct TraceEntry
{
    int level;
    std::string function;
    std::string file;
    int line;
    std::string text;
};

class LogCapture
{
public:
    explicit LogCapture(int traceLevel = 5)
        : m_state(std::make_shared<State>()), m_logSink(std::make_shared<LogRecorder>(m_state)),
          m_traceSink(std::make_shared<TraceRecorder>(m_state)),
          m_previousLevel(istd::TraceFile::Instance().GetLevel()),
          m_previousEnabled(istd::Log::m_enabled.load())
    {
        istd::Log::m_enabled = true;
        istd::Log::Instance().FlushRepeats();
        istd::TraceFile::Instance().SetLevel(traceLevel);
        istd::Log::Instance().AddSink(m_logSink);
        istd::TraceFile::Instance().AddSink(m_traceSink);
    }

    ~LogCapture()
    {
        istd::Log::Instance().FlushRepeats();
        istd::TraceFile::Instance().RemoveSink(m_traceSink);
        istd::Log::Instance().RemoveSink(m_logSink);
        istd::TraceFile::Instance().SetLevel(m_previousLevel);
        istd::Log::m_enabled = m_previousEnabled;
    }

    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // The trace level for the rest of the test (0 switches tracing off).
    void SetTraceLevel(int level) { istd::TraceFile::Instance().SetLevel(level); }

    std::vector<LogEntry> Logs() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->logs;
    }
    std::vector<TraceEntry> Traces() const
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        return m_state->traces;
    }
    // The texts logged at LEVEL, in order.
    std::vector<std::string> LogTexts(istd::LogLevel_e level) const
    {
        std::vector<std::string> texts;
        for (const LogEntry& entry : Logs())
        {
            if (entry.level == level)
            {
                texts.push_back(entry.text);
            }
        }
        return texts;
    }
    // Every logged text, any level, in order.
    std::vector<std::string> LogTexts() const
    {
        std::vector<std::string> texts;
        for (const LogEntry& entry : Logs())
        {
            texts.push_back(entry.text);
        }
        return texts;
    }
    // The texts traced at LEVEL, in order.
    std::vector<std::string> TraceTexts(int level) const
    {
        std::vector<std::string> texts;
        for (const TraceEntry& entry : Traces())
        {
            if (entry.level == level)
            {
                texts.push_back(entry.text);
            }
        }
        return texts;
    }

    bool HasLog(istd::LogLevel_e level, const std::string& text) const
    {
        const auto texts = LogTexts(level);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    bool HasTrace(int level, const std::string& text) const
    {
        const auto texts = TraceTexts(level);
        return std::find(texts.begin(), texts.end(), text) != texts.end();
    }
    // True when some logged text, any level, contains PART.
    bool LogContains(const std::string& part) const
    {
        const auto texts = LogTexts();
        return std::any_of(texts.begin(), texts.end(),
                           [&](const std::string& text)
                           { return text.find(part) != std::string::npos; });
    }

    // Waits until a message at LEVEL with exactly TEXT has been logged, at most TIMEOUT (for
    // code that logs from its own thread). True when it came.
    bool WaitForLog(istd::LogLevel_e level, const std::string& text,
                    std::chrono::milliseconds timeout) const
    {
        return WaitFor([&](const State& state) { return CountOf(state, level, text) > 0; },
                       timeout);
    }
    // Waits until COUNT messages at LEVEL with exactly TEXT have been logged, at most TIMEOUT.
    bool WaitForLogCount(istd::LogLevel_e level, const std::string& text, std::size_t count,
                         std::chrono::milliseconds timeout) const
    {
        return WaitFor([&](const State& state) { return CountOf(state, level, text) >= count; },
                       timeout);
    }

    void Clear()
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        m_state->logs.clear();
        m_state->traces.clear();
    }

private:
    struct State
    {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<LogEntry> logs;
        std::vector<TraceEntry> traces;
    };

    class LogRecorder : public istd::LogSink
    {
    public:
        explicit LogRecorder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(istd::LogLevel_e level, const std::string& text) override
        {
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                m_state->logs.push_back({level, text});
            }
            m_state->changed.notify_all();
        }

    private:
        std::shared_ptr<State> m_state;
    };

    class TraceRecorder : public istd::TraceSink
    {
    public:
        explicit TraceRecorder(std::shared_ptr<State> state) : m_state(std::move(state)) {}
        void Write(int level, const std::string& function, const std::string& file, int line,
                   const std::string& text) override
        {
            {
                std::lock_guard<std::mutex> lock(m_state->mutex);
                m_state->traces.push_back({level, function, file, line, text});
            }
            m_state->changed.notify_all();
        }

    private:
        std::shared_ptr<State> m_state;
    };

    static std::size_t CountOf(const State& state, istd::LogLevel_e level, const std::string& text)
    {
        return static_cast<std::size_t>(std::count_if(
            state.logs.begin(), state.logs.end(),
            [&](const LogEntry& entry) { return entry.level == level && entry.text == text; }));
    }

    bool WaitFor(const std::function<bool(const State&)>& done,
                 std::chrono::milliseconds timeout) const
    {
        std::unique_lock<std::mutex> lock(m_state->mutex);
        return m_state->changed.wait_for(lock, timeout, [&] { return done(*m_state); });
    }

    std::shared_ptr<State> m_state;
    std::shared_ptr<LogRecorder> m_logSink;
    std::shared_ptr<TraceRecorder> m_traceSink;
    int m_previousLevel;
    bool m_previousEnabled;
};

} // namespace fakes
