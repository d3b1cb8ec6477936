// The per-board sensor log file: a header block per run, then one time-stamped line per write.
//
// The file stays open from write to write, always appending, so other runs' content stays. A
// line is written whole or not at all: a write that fails (a full disk) is cut back off the file,
// the line is counted as lost, the file is closed, and the next write opens it again and goes on
// when space is back. The main log says so once per change of state: when writing fails (and
// why), when the reason changes, when it works again. A file that was moved or deleted (checked
// at most once a second) or a ReopenAll (a log rotation) makes the next write open the path
// anew; a new or empty file starts with the header block. Used by the monitor's thread only;
// never throws for a file that cannot be opened or written.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/istd/log_file.hpp"
#include "platform/istd/time.hpp"
#include "platform/metrics/metrics.hpp"

class SensorLog : private istd::LogFile
{
public:
    // What the health report and the metrics see of one sensor log (thread-safe to ask).
    struct State
    {
        std::string name;        // the board label
        std::uint64_t lostLines; // lines not written since the log was made
        std::string failure;     // why it cannot be written now; empty while it can
    };

    // PATH is the file, NAME the board label, HEADER the column header line, BOARD the board's
    // name in the metrics (its short name). Opens the file, so that one that cannot be opened is
    // reported early (warning).
    SensorLog(const std::string& path, const std::string& name, const std::string& header,
              const std::string& board);
    SensorLog(const SensorLog&) = delete;
    SensorLog& operator=(const SensorLog&) = delete;
    ~SensorLog() override;

    // Appends LINE behind the time prefix; the first line written to a new or empty file is
    // preceded by the header block.
    void WriteMessage(const std::string& line);

    // After a log rotation: each sensor log's next write opens its file again, and starts the
    // header block again when the file is new or empty. Thread-safe; the writes themselves stay
    // on the monitor's thread.
    static void ReopenAll();
    // Every sensor log that exists, in the order of the names.
    static std::vector<State> States();

    // The header block: rule, banner, version, start time, program, board, rule, column header;
    // each line ended by a line feed.
    std::string Header();

    std::string LineHeader() const override; // "[" + the current time + "] "
    std::string FileHeader() const override; // empty

    const std::string& Path() const { return m_path; }
    bool IsHeaderDue() const { return m_first; }

private:
    using Clock = std::chrono::steady_clock;

    // Opens the path when the file is closed; a new or empty file has its header due. False
    // when it cannot be opened.
    bool OpenAtPath();
    // Closes the file when a rotation was asked for or (at most once a second) when it was moved
    // or deleted, so the next write opens the path anew.
    void FollowPath();
    // The line was not written: counted, and Failed.
    void Lost(bool cannotOpen);
    // The file cannot be written (LastError says why); CANNOTOPEN: not even opened. The log
    // says so when the reason is new.
    void Failed(bool cannotOpen);
    // A line was written: the log says when that ends a failure.
    void Written();
    void Publish() const;

    mutable istd::Time m_time{7};
    std::string m_name;
    std::string m_header;
    bool m_first = true;
    unsigned m_reopenGeneration;
    std::string m_path;
    Clock::time_point m_nextPathCheck{};
    std::string m_failure;             // as in State
    std::uint64_t m_lostLines = 0;     // as in State
    std::uint64_t m_lostInFailure = 0; // lines lost since the failure began
    metrics::Counter& m_lostCounter;   // the lost lines in the metrics
};
