// Options, parse and misuse of the framework's command line.
#include "platform/iapp/command_line.hpp"

#include "platform/iapp/talvor_application.hpp"
#include "platform/server/registry_server.hpp"

namespace po = boost::program_options;

namespace iapp
{

namespace
{

// Reads a default-made ServerOptions, so the help text follows the real defaults. Two addresses
// "a" and "b" give "a,b".
std::string DefaultListen()
{
    const server::ServerOptions defaults;
    std::string text;
    for (const std::string& address : defaults.listen)
    {
        text += (text.empty() ? "" : ",") + address;
    }
    return text;
}

} // namespace

// No option gets a default value here, only a mention in its text, so count() is 0 unless the user
// gave it. Run relies on that to tell a command-line setting from a configured one. The c_str()
// pointers come from temporaries that live until the whole statement ends, and the library copies
// the text.
po::options_description FrameworkOptions(const TalvorApplication& app,
                                         const std::string& defaultConfig)
{
    po::options_description options("Options", 100);
    options.add_options()("help,h", "show this help and exit")("version,V",
                                                               "show the version record and exit")(
        "config,c", po::value<std::string>()->value_name("FILE"),
        ("configuration file (default " + defaultConfig + ")").c_str())(
        "check-config", "check the configuration and what it names (rack file, IPMI entries, "
                        "fan table, sensor selections), print every problem and what the daemon "
                        "does about it; exit 0 when the daemon would start, 1 when not")(
        "strict", "with --check-config: exit 1 on warnings too")(
        "online", "with --check-config: open a session to each BMC and check the fan table and "
                  "the sensor selections against its sensors")(
        "log-dir,l", po::value<std::string>()->value_name("DIR"),
        ("directory of the log and trace files (default " + std::string(c_defaultLogDir) + ")")
            .c_str())(
        "port,p", po::value<unsigned short>()->value_name("N"),
        ("registry port, 0 for any free one (default " + std::to_string(app.DefaultPort()) + ")")
            .c_str())("listen", po::value<std::string>()->value_name("ADDRS"),
                      ("registry listen addresses, comma-separated (default " + DefaultListen() +
                       ", or <registry listen=...>)")
                          .c_str())("trace-level,t", po::value<int>()->value_name("N"),
                                    "trace level, 0 (off, the default) to 5");
    return options;
}

// Throws on an unknown option or a value that doesn't convert; the caller turns that into a
// refusal.
po::variables_map ParseCommandLine(int argc, char** argv, const po::options_description& options)
{
    // Arguments are collected only to be named in the refusal.
    po::options_description hidden;
    // Kept apart from the options that --help prints, so it never shows up there.
    hidden.add_options()("argument", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description arguments;
    // -1 takes any number of arguments: "demo a b" stores both, and CommandLineMisuse names "a".
    arguments.add("argument", -1);
    const po::parsed_options parsed =
        po::command_line_parser(argc, argv).options(all).positional(arguments).run();
    po::variables_map vm;
    po::store(parsed, vm);
    po::notify(vm);
    return vm;
}

// An empty result means the command line is usable. Only the first misuse found is reported.
std::string CommandLineMisuse(const po::variables_map& vm)
{
    if (vm.count("argument") != 0)
    {
        return "unexpected argument \"" + vm["argument"].as<std::vector<std::string>>().front() +
               "\": this program takes no arguments besides its options (try --help)";
    }
    // These two merely modify the check: --strict alone is refused, --strict --check-config
    // passes.
    if ((vm.count("strict") != 0 || vm.count("online") != 0) && vm.count("check-config") == 0)
    {
        return "--strict and --online go with --check-config (try --help)";
    }
    return {};
}

} // namespace iapp
