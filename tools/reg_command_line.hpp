// talvor-reg's command line: its options and usage, and the parse into one command's request.
#pragma once

#include <boost/program_options.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/reg_commands.hpp"

namespace tools
{

// A command line talvor-reg cannot run (exit status 2); SHOWOPTIONS: the options' help belongs
// after the usage.
struct UsageError : std::runtime_error
{
    UsageError(const std::string& message, bool withOptions)
        : std::runtime_error(message), showOptions(withOptions)
    {
    }
    bool showOptions;
};

// The commands and what they take, as --help shows them before the options.
extern const char* const c_regToolUsage;

boost::program_options::options_description RegToolOptions();

// ARGS read against OPTIONS; a negative number ("set PATH -3") is an operand, not an option.
// Throws UsageError.
boost::program_options::variables_map
ParseRegToolArgs(const std::vector<std::string>& args,
                 const boost::program_options::options_description& options);

// The command VM asks for, with its operands checked against the command's. Throws UsageError.
RegRequest RegRequestOf(const boost::program_options::variables_map& vm);

} // namespace tools
