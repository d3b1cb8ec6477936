// The registry client behind talvor-reg, callable in-process so it can be tested.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace tools
{

// Runs one command (ARGS without the program name): ls PATH, get PATH, set PATH VALUE,
// dump [PATH], watch [PATH]; options --host, --port, --corba, --token-file, --timeout, --text,
// --count.
// Output goes to OUT, messages to ERR. Returns 0 on success, 1 when the daemon is not reachable
// or refused the request, 2 for a bad command line. Every network wait is bounded by --timeout,
// except watch, which waits for notifications until the stream ends (or --count arrived).
int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

} // namespace tools
