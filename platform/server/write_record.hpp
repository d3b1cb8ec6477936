// The record of a client's write, one line whatever the transport, so HTTP and CORBA writes
// read alike in the log and share one budget of refusals per address.
#pragma once

#include <string>
#include <string_view>

#include "platform/server/write_records.hpp"

namespace server
{

// Bytes of a written value the record shows; longer ones are cut and end in "...".
inline constexpr std::size_t c_maxLoggedBytes = 200;

// TEXT as a record shows it: quoted, control characters as \xNN (no line break reaches the
// log), cut after c_maxLoggedBytes.
std::string LoggedText(std::string_view text);

// One INFO line: who (PEER, an address), where (PATH, leading slashes dropped), what (VALUE as
// the record shows it: a number's text, or LoggedText of a text) and the outcome, "accepted" for
// a STATUS below 300, else "refused (STATUS): REASON". Accepted writes are always recorded,
// refused ones within PEER's budget in RECORDS, with the count of those held back. Never given
// a token.
void RecordWrite(WriteRecords& records, const std::string& peer, std::string_view path,
                 std::string_view value, int status, std::string_view reason);

// Logs the counts of refused writes held back that fell due (WriteRecords::Due), each an INFO line.
void LogDueCounts(WriteRecords& records);
// Logs every count still held (WriteRecords::Flush): the server stops.
void LogHeldCounts(WriteRecords& records);

} // namespace server
