// Full fan speed through the configured backend, without a daemon.
#include "tools/fans_max.hpp"

#include <boost/program_options.hpp>
#include <chrono>
#include <iomanip>
#include <set>
#include <sstream>
#include <thread>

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
// Between two rounds over the fans not set yet.
constexpr std::chrono::milliseconds c_retryPause{1000};

// At least two digits, so 0x5 becomes 0x05; wider values are not cut. The parameter is unsigned on
// purpose: a std::uint8_t status streamed directly would print as a character.
std::string Hex(unsigned value)
{
    std::ostringstream text;
    text << "0x" << std::hex << std::setw(2) << std::setfill('0') << value;
    return text.str();
}

std::string FanText(unsigned address)
{
    return FanNode::FanName(static_cast<std::uint16_t>(address)) + " (register " + Hex(address) +
           ")";
}

// Writes each fan of LEFT on its own and keeps in it those that were not set. A fan's failure is
// named on ERR the first time only (TOLD holds those named), as the next round tries it again.
void SetFans(const FansNode& fans, std::vector<std::uint16_t>& left, std::set<unsigned>& told,
             std::ostream& err)
{
    const FanWrites writes = fans.SetEachFan(FanNode::c_maxSpeed, left);
    left.clear();
    for (const FanNotSet& fan : writes.notSet)
    {
        left.push_back(fan.address);
        if (told.insert(fan.address).second)
        {
            err << c_name << ": " << FanText(fan.address) << " not set: " << fan.failure << "\n";
        }
    }
}

// Sets every fan of the installed pool's fan board, trying those not set (and a board not
// reachable) again until RETRY has passed; the exit status of RunFansMax.
int SetFansWithRetries(const std::string& configPath, std::chrono::seconds retry, std::ostream& out,
                       std::ostream& err)
{
    const std::uint16_t count = FanNode::RpmToRaw(FanNode::c_maxSpeed);
    const auto giveUp = std::chrono::steady_clock::now() + retry;
    std::vector<std::uint16_t> left(FansNode::m_fan_addresses.begin(),
                                    FansNode::m_fan_addresses.end());
    std::set<unsigned> told;
    std::shared_ptr<FansNode> fans;
    std::string boardName;
    bool boardTold = false;
    // A fan board that is down now (a BMC being reset, a link being re-established) is
    // asked again until it answers or the retry time is over.
    while (true)
    {
        bmc::Board* board = fans ? nullptr : FansNode::FindFanBoard();
        if (board != nullptr)
        {
            boardName = board->GetShortName();
            fans = FansNode::OnBoard(*board);
        }
        if (fans)
        {
            SetFans(*fans, left, told, err);
            if (left.empty())
            {
                break;
            }
        }
        else if (!boardTold)
        {
            boardTold = true;
            err << c_name << ": the fan board (type 44) of " << configPath
                << " cannot be reached yet.\n";
        }
        if (std::chrono::steady_clock::now() + c_retryPause > giveUp)
        {
            break;
        }
        std::this_thread::sleep_for(c_retryPause);
    }
    if (boardName.empty())
    {
        err << c_name << ": the fan board (type 44) of " << configPath
            << " cannot be reached: no fan was set.\n";
        return 1;
    }
    if (!left.empty())
    {
        err << c_name << ": " << left.size() << " of " << FansNode::m_fan_addresses.size()
            << " fans of board " << boardName << " were not set to " << FanNode::c_maxSpeed
            << " RPM:";
        for (const std::uint16_t address : left)
        {
            err << " " << FanText(address);
        }
        err << ".\n";
        return 1;
    }
    out << c_name << ": the " << FansNode::m_fan_addresses.size() << " fans of board " << boardName
        << " are set to " << FanNode::c_maxSpeed << " RPM (count " << count << ")"
        << (told.empty() ? "" : ", after retries") << ".\n";
    return 0;
}

} // namespace

int RunFansMax(const std::vector<std::string>& args, std::ostream& out, std::ostream& err)
{
    po::options_description options("Options");
    options.add_options()("help,h", "show this help and exit")(
        "config,c", po::value<std::string>()->default_value("/etc/talvor/talvor-platformd.xml"),
        "the daemon's configuration file")(
        "retry,r", po::value<unsigned>()->default_value(c_defaultRetrySeconds),
        "seconds to keep trying the fans that were not set (0: one try)");
    po::variables_map vm;
    try
    {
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
        const std::shared_ptr<icfg::Element> element =
            elements.empty() ? nullptr : elements.front();
        icfg::Attribute backendName;
        if (element == nullptr || !element->FindAttr("backend", backendName) ||
            backendName.GetValue() == "simulator")
        {
            out << c_name << ": " << configPath
                << " uses the simulated rack, whose fan registers end with the daemon's "
                   "process: nothing to set.\n";
            return 0;
        }
        bmc::Backend backend = bmc::CreateBackend(element, config.Directory());
        bmc::BoardPool::Install(std::move(backend.pool));
        return SetFansWithRetries(configPath, std::chrono::seconds(vm["retry"].as<unsigned>()), out,
                                  err);
    }
    catch (const std::exception& e)
    {
        err << c_name << ": " << e.what() << "\n";
        return 1;
    }
}

} // namespace tools
