// The framework's command line: its options with their help, and the parse that refuses stray
// arguments and options out of place. Private to platform/iapp.
#pragma once

#include <boost/program_options.hpp>
#include <string>

namespace iapp
{

class TalvorApplication;

constexpr const char* c_defaultLogDir = "/var/log/talvor";

// The framework's options; their help names APP's defaults and DEFAULTCONFIG.
boost::program_options::options_description FrameworkOptions(const TalvorApplication& app,
                                                             const std::string& defaultConfig);

// ARGV read against OPTIONS; throws std::exception (boost's text) for an unknown or malformed
// option.
boost::program_options::variables_map
ParseCommandLine(int argc, char** argv, const boost::program_options::options_description& options);

// Why VM is refused even though every option parsed (an argument, --strict without
// --check-config), with the hint to --help; "" when it is not.
std::string CommandLineMisuse(const boost::program_options::variables_map& vm);

} // namespace iapp
