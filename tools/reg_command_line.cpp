// Options, parse and request of talvor-reg's command line.
#include "tools/reg_command_line.hpp"

#include <charconv>

namespace tools
{
namespace
{

namespace po = boost::program_options;

// The marker of a negative number hidden from the parser, followed by its index.
constexpr char c_hiddenNegative = '\x01';

// Strips slashes at both ends only, so "/fans/" becomes "fans" and "a//b" keeps its middle. A path
// of nothing but slashes becomes empty, the same as a PATH that was not given.
std::string Trimmed(std::string path)
{
    while (!path.empty() && path.front() == '/')
    {
        path.erase(0, 1);
    }
    while (!path.empty() && path.back() == '/')
    {
        path.pop_back();
    }
    return path;
}

// ARGS with each negative number replaced by a marker; the numbers go to NEGATIVES.
std::vector<std::string> HideNegatives(std::vector<std::string> args,
                                       std::vector<std::string>& negatives)
{
    // ARGS came by value, so the rewriting here never touches the caller's list.
    for (std::string& arg : args)
    {
        double number = 0;
        const char* end = arg.data() + arg.size();
        // The whole argument has to read as a number: "-3" and "-1.5e2" are hidden, while "-p" and
        // "-n5" stay options. The size check leaves a lone "-" alone.
        if (arg.size() > 1 && arg[0] == '-' && std::from_chars(arg.data(), end, number).ptr == end)
        {
            negatives.push_back(arg);
            // The number is pushed first, so its index is the new size less one: the second
            // negative of a command line becomes the marker followed by "1".
            arg = c_hiddenNegative + std::to_string(negatives.size() - 1);
        }
    }
    return args;
}

// Undoes HideNegatives on the parsed words, in place. It needs the same NEGATIVES list, unchanged
// since, because a marker holds nothing but an index into it.
void RestoreNegatives(std::vector<std::string>& words, const std::vector<std::string>& negatives)
{
    for (std::string& word : words)
    {
        std::size_t index = 0;
        const char* end = word.data() + word.size();
        // A word is replaced only when the marker is followed by digits up to its end and they
        // index a stored number; any other word stays as it was typed.
        if (word.size() > 1 && word[0] == c_hiddenNegative &&
            std::from_chars(word.data() + 1, end, index).ptr == end && index < negatives.size())
        {
            word = negatives[index];
        }
    }
}

} // namespace

// Written by hand, unlike the list of RegCommandNames, which comes from the command table: a
// command added to or changed in that table needs its line here too.
const char* const c_regToolUsage =
    "usage: talvor-reg [options] COMMAND\n"
    "commands:\n"
    "  ls PATH            list the children of PATH with their values (sensors with their\n"
    "                     names); a leaf lists itself\n"
    "  get PATH           print the value of a leaf (a container: its node as JSON)\n"
    "  set PATH VALUE     write VALUE (a number, or text) to a leaf\n"
    "  dump [PATH]        print the subtree below PATH as text\n"
    "  watch [PATH]       print the notifications below PATH as they come\n";

// RegRequestOf reads host, port, timeout and count without asking whether they were given, so
// these four must keep their default values. corba and token-file have none, and their absence
// carries meaning: HTTP, and no token.
po::options_description RegToolOptions()
{
    po::options_description options("options");
    options.add_options()("help,h", "show this help")(
        "host", po::value<std::string>()->default_value("127.0.0.1"),
        "daemon host")("port,p", po::value<unsigned short>()->default_value(5678), "daemon port")(
        "corba", po::value<std::string>()->value_name("URL"),
        "talk CORBA to the registry at URL (corbaloc::HOST:5679/TalvorRegistry, "
        "corbaname::HOST:PORT#NAME or an IOR) instead of HTTP")(
        "token-file", po::value<std::string>(), "file with the bearer token for writes")(
        "timeout", po::value<unsigned>()->default_value(5), "seconds to wait for the daemon")(
        "text", "set: send VALUE as text even when it reads as a number")(
        "json", "ls, get, dump: print the daemon's JSON nodes")("version,V", "show the version")(
        "count,n", po::value<unsigned>()->default_value(0),
        "watch: exit after this many notifications (0: never)");
    return options;
}

// Hides the negative numbers, lets boost parse, then puts the numbers back into the stored words.
// Nothing about the command is checked here, so a line with only --help or --version parses well
// and can be answered before RegRequestOf asks for a command.
po::variables_map ParseRegToolArgs(const std::vector<std::string>& args,
                                   const po::options_description& options)
{
    // Kept in a group of its own so that the options' help, printed from OPTIONS, does not show
    // "words" as an option.
    po::options_description hidden;
    hidden.add_options()("words", po::value<std::vector<std::string>>());
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    // -1 lets "words" take any number of positional arguments; CheckedCommand does the counting,
    // so its message can name the command.
    positional.add("words", -1);
    std::vector<std::string> negatives;
    po::variables_map vm;
    try
    {
        po::store(po::command_line_parser(HideNegatives(args, negatives))
                      .options(all)
                      .positional(positional)
                      .run(),
                  vm);
        po::notify(vm);
    }
    catch (const std::exception& e)
    {
        // An unknown option or a bad value, such as port 70000, which does not fit an unsigned
        // short, ends here and becomes exit status 2 in RunRegTool.
        throw UsageError(e.what(), true);
    }
    if (vm.count("words") != 0)
    {
        // at() gives the stored value itself, so the words change inside VM; the map's operator[]
        // is read-only.
        RestoreNegatives(vm.at("words").as<std::vector<std::string>>(), negatives);
    }
    return vm;
}

namespace
{

// The command WORDS name, its operands checked.
const RegCommand& CheckedCommand(const std::vector<std::string>& words)
{
    if (words.empty())
    {
        throw UsageError("no command (commands: " + RegCommandNames() + ")", true);
    }
    const RegCommand* command = FindRegCommand(words[0]);
    if (command == nullptr)
    {
        throw UsageError(
            "unknown command \"" + words[0] + "\" (commands: " + RegCommandNames() + ")", false);
    }
    // The command word itself is not an operand: "set PATH" counts 1, below set's minimum of 2,
    // and is answered with "set takes PATH VALUE".
    const std::size_t operands = words.size() - 1;
    if (operands < command->minOperands || operands > command->maxOperands)
    {
        throw UsageError(std::string(command->name) + " takes " + command->operands, false);
    }
    return *command;
}

} // namespace

// Call it after --help and --version are dealt with, since it throws when there is no command. The
// operands are checked before any is read, so below a missing word can only be an optional one.
RegRequest RegRequestOf(const po::variables_map& vm)
{
    const std::vector<std::string> words = vm.count("words") != 0
                                               ? vm["words"].as<std::vector<std::string>>()
                                               : std::vector<std::string>{};
    RegRequest request;
    // Points into the constant command table, so the pointer stays valid however long the request
    // is kept.
    request.command = &CheckedCommand(words);
    request.path = Trimmed(words.size() >= 2 ? words[1] : "");
    request.value = words.size() >= 3 ? words[2] : "";
    request.asJson = vm.count("json") != 0;
    request.asText = vm.count("text") != 0;
    request.count = vm["count"].as<unsigned>();
    request.host = vm["host"].as<std::string>();
    request.port = vm["port"].as<unsigned short>();
    if (vm.count("corba") != 0)
    {
        request.corbaUrl = vm["corba"].as<std::string>();
    }
    if (vm.count("token-file") != 0)
    {
        request.tokenFile = vm["token-file"].as<std::string>();
    }
    // A timeout of 0 is raised to 1 second, so the transports never get a zero wait.
    request.timeout = std::chrono::seconds(std::max(vm["timeout"].as<unsigned>(), 1u));
    return request;
}

} // namespace tools
