// The standard process_* samples of the calling process, read from /proc at scrape time.
#pragma once

#include "platform/metrics/text_format.hpp"

namespace metrics
{

// process_cpu_seconds_total, process_resident_memory_bytes, process_virtual_memory_bytes,
// process_start_time_seconds, process_open_fds and process_max_fds. What cannot be read is left
// out. Never throws for a /proc that reads otherwise than expected.
void CollectProcess(Exposition& out);

} // namespace metrics
