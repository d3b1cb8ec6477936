// The write record's one line.
#include "platform/server/write_record.hpp"

#include <vector>

#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"

namespace server
{

// The cut counts bytes before escaping, so the result can be longer than the limit. A text of 200
// bytes is shown whole; one of 201 loses its last byte and gets "..." after the closing quote.
std::string LoggedText(std::string_view text)
{
    const std::string out = '"' + istd::PrintableText(text.substr(0, c_maxLoggedBytes)) + '"';
    return text.size() > c_maxLoggedBytes ? out + "..." : out;
}

namespace
{
void LogCounts(const std::vector<std::string>& counts)
{
    for (const std::string& count : counts)
    {
        istd::LogInfo(count);
    }
}
} // namespace

void RecordWrite(WriteRecords& records, const std::string& peer, std::string_view path,
                 std::string_view value, int status, std::string_view reason)
{
    if (status >= 300)
    {
        std::vector<std::string> counts;
        const bool recorded = records.AdmitRefused(peer, WriteRecords::Clock::now(), counts);
        // AdmitRefused has already reset these counts, so they are logged even when this refusal
        // is not; otherwise they would be lost.
        LogCounts(counts);
        if (!recorded)
        {
            return;
        }
    }
    // Turns "//fans/fan_1" into "fans/fan_1"; the root becomes an empty text.
    while (!path.empty() && path.front() == '/')
    {
        path.remove_prefix(1);
    }
    std::string text =
        "Write from " + peer + " to " + LoggedText(path) + " of " + std::string(value) + ": ";
    if (status < 300)
    {
        text += "accepted";
    }
    else
    {
        text += "refused (" + std::to_string(status) + "): " + istd::PrintableText(reason);
    }
    istd::LogInfo(text);
}

// Yields lines at most once a second, since Due leaves the work to Sweep.
void LogDueCounts(WriteRecords& records)
{
    LogCounts(records.Due(WriteRecords::Clock::now()));
}

void LogHeldCounts(WriteRecords& records)
{
    LogCounts(records.Flush(WriteRecords::Clock::now()));
}

} // namespace server
