// The per-board sensor log file: a header block per run, then one time-stamped line per write.
//
// The file stays open from write to write, always appending, so other runs' content stays; a
// failed write closes it and the next write opens it again, and so does the first write after
// ReopenAll (a log rotation). Used by the monitor's thread only; no locking of its own. Never
// throws for a file that cannot be opened or written: it logs a warning and the line is lost.
#pragma once

#include <string>

#include "platform/istd/log_file.hpp"
#include "platform/istd/time.hpp"

class SensorLog : private istd::LogFile
{
public:
    // PATH is the file, NAME the board label, HEADER the column header line. Opens the file, so
    // that one that cannot be opened is reported early (warning).
    SensorLog(const std::string& path, const std::string& name, const std::string& header);
    SensorLog(const SensorLog& other) = default;
    SensorLog& operator=(const SensorLog& other) = default;
    ~SensorLog() override;

    // Appends LINE behind the time prefix; the first successful write of this object is preceded
    // by the header block. A write that fails leaves the header due for the next one.
    void WriteMessage(const std::string& line);

    // After a log rotation: each sensor log's next write opens its file again, and starts the
    // header block again when the file is new or empty. Thread-safe; the writes themselves stay
    // on the monitor's thread.
    static void ReopenAll();

    // The header block: rule, banner, version, start time, program, board, rule, column header;
    // each line ended by a line feed.
    std::string Header();

    std::string LineHeader() const override; // "[" + the current time + "] "
    std::string FileHeader() const override; // empty

    const std::string& Path() const { return m_path; }
    bool IsHeaderDue() const { return m_first; }

private:
    mutable istd::Time m_time{7};
    std::string m_name;
    std::string m_header;
    bool m_first = true;
    unsigned m_reopenGeneration;
    std::string m_path;
};
