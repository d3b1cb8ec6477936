// Full fan speed through the configured backend, without a daemon.
#include "tools/fans_max.hpp"

#include <boost/program_options.hpp>
#include <iomanip>
#include <sstream>

#include "platform/bmc/backends/backends.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"
#include "registry/fan_node.hpp"
#include "registry/fans_node.hpp"

namespace po = boost::program_options;

namespace tools
{

namespace
{

const char* const c_name = "talvor-fans-max";

// At least two digits, so 0x5 becomes 0x05; wider values are not cut. The parameter is unsigned on
// purpose: a std::uint8_t status streamed directly would print as a character.
std::string Hex(unsigned value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(2) << std::setfill('0') << value;
    return text.str();
}

// Writes every fan on its own; returns how many were not set, each named on ERR.
int SetEveryFan(bmc::Board& board, std::uint16_t count, std::ostream& err)
{
    int failed = 0;
    // The exception is caught inside the loop, so a fan that fails does not keep the ones after it
    // from being written. A status other than 0 and an exception count alike.
    for (const unsigned address : FansNode::m_fan_addresses)
    {
        const std::string fan = FanNode::FanName(static_cast<std::uint16_t>(address)) +
                                " (register " + Hex(address) + ")";
        try
        {
            const std::uint8_t status =
                board.FpgaSpiWrite(static_cast<std::uint16_t>(address), count);
            if (status != 0)
            {
                err << c_name << ": " << fan << " not set: the board answered status "
                    << Hex(status) << "\n";
                ++failed;
            }
        }
        catch (const std::exception& e)
        {
            err << c_name << ": " << fan << " not set: " << e.what() << "\n";
            ++failed;
        }
    }
    return failed;
}

} // namespace

int RunFansMax(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    po::options_description options("Options");
    options.add_options()("help,h", "show this help and exit")(
        "config,c", po::value<std::string>()->default_value("/etc/talvor/talvor-platformd.xml"),
        "the daemon's configuration file");
    po::variables_map vm;
    try
    {
        // Unknown options and missing values throw here, before the configuration is read or a
        // board touched. The default makes sure that config has a value below.
        po::store(po::command_line_parser(args).options(options).run(), vm);
        po::notify(vm);
    }
    catch (const std::exception& e)
    {
        err << c_name << ": " << e.what() << " (try --help)\n";
        return 2;
    }
    if (vm.count("help") != 0)
    {
        out << "Usage: " << c_name << " [options]\n"
            << "Sets the chassis fans to " << FanNode::c_maxSpeed
            << " RPM through the configured board management backend, without the daemon.\n"
            << options;
        return 0;
    }

    // The backend's own messages (a BMC that does not answer) go to the journal with ours.
    istd::Log::Instance().SetStderr(true);
    const std::string configPath = vm["config"].as<std::string>();
    try
    {
        const icfg::Configuration config = icfg::Configuration::Load(configPath);
        const auto elements = config.FindElements("bmc");
        // Only the first bmc element counts.
        const std::shared_ptr<icfg::Element> element =
            elements.empty() ? nullptr : elements.front();
        icfg::Attribute backendName;
        // The null test must come first, as the later ones use the element. A configuration
        // without a bmc element, one without a backend attribute and one that names the simulator
        // all end here with status 0, before a backend is created.
        if (element == nullptr || !element->FindAttr("backend", backendName) ||
            backendName.GetValue() == "simulator")
        {
            out << c_name << ": " << configPath
                << " uses the simulated rack, whose fan registers end with the daemon's "
                   "process: nothing to set.\n";
            return 0;
        }
        bmc::Backend backend = bmc::CreateBackend(element, config.Directory());
        // FindFanBoard takes no argument and depends on the installed pool, so the pool has to be
        // in place before it is called.
        bmc::BoardPool::Install(std::move(backend.pool));
        bmc::Board* board = FansNode::FindFanBoard();
        // Without the board not a single write is tried, so the message can say that no fan was
        // set.
        if (board == nullptr)
        {
            err << c_name << ": the fan board (type 44) of " << configPath
                << " cannot be reached: no fan was set.\n";
            return 1;
        }
        // Converted once: all fans get the same raw count, which the success message shows beside
        // the speed.
        const std::uint16_t count = FanNode::RpmToRaw(FanNode::c_maxSpeed);
        const int failed = SetEveryFan(*board, count, err);
        // Even one failed fan gives status 1, although the others were written and keep the new
        // count. With 2 failures among six the line reads 2 of 6.
        if (failed != 0)
        {
            err << c_name << ": " << failed << " of " << FansNode::m_fan_addresses.size()
                << " fans of board " << board->GetShortName() << " were not set to "
                << FanNode::c_maxSpeed << " RPM.\n";
            return 1;
        }
        out << c_name << ": the " << FansNode::m_fan_addresses.size() << " fans of board "
            << board->GetShortName() << " are set to " << FanNode::c_maxSpeed << " RPM (count "
            << count << ").\n";
        return 0;
    }
    catch (const std::exception& e)
    {
        // Failures to load the configuration or open the backend end here. Failed writes do not,
        // because SetEveryFan has already turned them into its count.
        err << c_name << ": " << e.what() << "\n";
        return 1;
    }
}

} // namespace tools
