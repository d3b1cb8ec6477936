// talvor-reg: its command line, the transport it asks for (HTTP or CORBA), and the command run.
#include "tools/reg_tool.hpp"

#include <fstream>
#include <memory>
#include <sstream>

#include "tools/corba_transport.hpp"
#include "tools/http_transport.hpp"
#include "tools/reg_command_line.hpp"

namespace tools
{
namespace
{

// Returns the token without the blanks around it, so the newline an editor leaves at the end does
// not become part of it. Blanks inside are kept.
std::string ReadToken(const std::string& file)
{
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    // Catches a file that did not open. An empty file leaves this stream good and is reported
    // below with its own message.
    if (!in)
    {
        throw std::runtime_error("cannot read token file " + file);
    }
    std::string token = text.str();
    const char* blanks = " \t\r\n";
    const std::size_t begin = token.find_first_not_of(blanks);
    if (begin == std::string::npos)
    {
        throw std::runtime_error("token file " + file + " is empty");
    }
    return token.substr(begin, token.find_last_not_of(blanks) - begin + 1);
}

// CORBA when --corba names a registry, HTTP otherwise.
std::unique_ptr<RegistryTransport> OpenTransport(const RegRequest& request)
{
    // Read before the transport is chosen and for every command, so an unreadable token file stops
    // even a plain ls before the network is used.
    const std::string token = request.tokenFile ? ReadToken(*request.tokenFile) : "";
    if (request.corbaUrl)
    {
        return MakeCorbaTransport(*request.corbaUrl, request.timeout, token);
    }
    return MakeHttpTransport(request.host, request.port, request.timeout, token);
}

// --help and --version, which need no daemon: true when VM asked for one of them.
bool Answered(const boost::program_options::variables_map& vm,
              const boost::program_options::options_description& options, std::ostream& out)
{
    if (vm.count("help") != 0)
    {
        out << c_regToolUsage << options;
        return true;
    }
    if (vm.count("version") != 0)
    {
        out << "talvor-reg " << TALVOR_VERSION << "\n";
        return true;
    }
    return false;
}

} // namespace

// Works in two stages with their own exit status: parsing gives 2 for a UsageError, while opening
// the transport and running the command give 1 for anything thrown, a bad token file included.
// Otherwise the command's own status is returned.
int RunRegTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    const boost::program_options::options_description options = RegToolOptions();
    RegRequest request;
    try
    {
        const boost::program_options::variables_map vm = ParseRegToolArgs(args, options);
        // Has to come before RegRequestOf, which would refuse "--help" alone for want of a
        // command.
        if (Answered(vm, options, out))
        {
            return 0;
        }
        request = RegRequestOf(vm);
    }
    catch (const UsageError& e)
    {
        err << "talvor-reg: " << e.what() << "\n" << c_regToolUsage;
        if (e.showOptions)
        {
            err << options;
        }
        return 2;
    }
    try
    {
        const std::unique_ptr<RegistryTransport> transport = OpenTransport(request);
        // The request and the transport both live until the command returns, so a command may hold
        // references to them, as watch's callback does.
        return request.command->run(request, *transport, out);
    }
    catch (const std::exception& e)
    {
        err << "talvor-reg: " << e.what() << "\n";
        return 1;
    }
}

} // namespace tools
