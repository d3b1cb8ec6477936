// Reading and checking the IPMI backend's configuration.
#include "platform/bmc/ipmi/ipmi_config.hpp"

#include <fstream>
#include <set>
#include <stdexcept>

#include <freeipmi/freeipmi.h>

#include "platform/icfg/configuration.hpp"
#include "platform/istd/util.hpp"

namespace bmc::ipmi
{
namespace
{

// libfreeipmi's limits for IPMI 2.0 sessions.
constexpr std::size_t c_maxUserLength = IPMI_MAX_USER_NAME_LENGTH;
constexpr std::size_t c_maxPasswordLength = IPMI_2_0_MAX_PASSWORD_LENGTH;

[[noreturn]] void Refuse(const icfg::Element& element, const std::string& reason)
{
    throw icfg::ConfigError(element.Where() + ": " + reason);
}

std::string Attr(const icfg::Element& element, const char* name, const std::string& otherwise = {})
{
    icfg::Attribute attribute;
    return element.FindAttr(name, attribute) ? attribute.GetValue() : otherwise;
}

bool Has(const icfg::Element& element, const char* name)
{
    icfg::Attribute attribute;
    return element.FindAttr(name, attribute);
}

std::string Required(const icfg::Element& element, const char* name)
{
    std::string value = Attr(element, name);
    if (value.empty())
    {
        Refuse(element, std::string("<") + element.GetName() + "> needs " + name + "=\"...\"");
    }
    return value;
}

unsigned Number(const icfg::Element& element, const char* name, unsigned otherwise,
                unsigned minimum, unsigned maximum)
{
    if (!Has(element, name))
    {
        return otherwise;
    }
    const std::string text = Attr(element, name);
    unsigned value = 0;
    try
    {
        value = istd::FromString<unsigned int>(text);
    }
    catch (const std::exception&)
    {
        Refuse(element, std::string(name) + "=\"" + text + "\" is not a number");
    }
    if (value < minimum || value > maximum)
    {
        Refuse(element, std::string(name) + "=\"" + text + "\" is outside " +
                            std::to_string(minimum) + ".." + std::to_string(maximum));
    }
    return value;
}

// Address texts become file names and registry paths.
void CheckName(const icfg::Element& element, const char* name, const std::string& value)
{
    if (value.find('/') != std::string::npos || value.find("..") != std::string::npos ||
        value.find(':') != std::string::npos)
    {
        Refuse(element, std::string(name) + "=\"" + value + "\" must not hold '/', ':' or \"..\"");
    }
}

BoardSettings ParseBoard(const icfg::Element& element, std::uint8_t defaultIpmb)
{
    BoardSettings board;
    board.where = element.Where();
    board.subSystem = Required(element, "subsystem");
    board.id = Required(element, "id");
    board.shortName = Required(element, "name");
    CheckName(element, "subsystem", board.subSystem);
    CheckName(element, "id", board.id);
    CheckName(element, "name", board.shortName);
    board.devicePrefix = Attr(element, "prefix");
    const std::string typeText = Required(element, "type");
    const auto type =
        istd::EnumMap<BoardType_e>::items.FromInteger(Number(element, "type", 0, 0, 255));
    if (!type)
    {
        Refuse(element, "type=\"" + typeText + "\" is no known board type");
    }
    board.type = *type;
    board.ipmbAddress = static_cast<std::uint8_t>(Number(element, "ipmb", defaultIpmb, 2, 0xfe));
    if ((board.ipmbAddress & 1) != 0)
    {
        Refuse(element, "ipmb=\"" + Attr(element, "ipmb") + "\" is not an 8-bit slave address");
    }
    return board;
}

std::string ReadPassword(const icfg::Element& element, const std::string& configDir)
{
    std::string file = Required(element, "password-file");
    if (file.front() != '/' && !configDir.empty())
    {
        file = configDir + "/" + file;
    }
    std::ifstream in(file, std::ios::binary);
    if (!in)
    {
        Refuse(element, "cannot read password-file \"" + file + "\"");
    }
    std::string password;
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r')
    {
        password.pop_back();
    }
    if (password.size() > c_maxPasswordLength)
    {
        Refuse(element, "the password in \"" + file + "\" is longer than " +
                            std::to_string(c_maxPasswordLength) + " characters");
    }
    return password;
}

std::uint8_t ParsePrivilege(const icfg::Element& element)
{
    const std::string text = Attr(element, "privilege", "admin");
    if (text == "user")
    {
        return IPMI_PRIVILEGE_LEVEL_USER;
    }
    if (text == "operator")
    {
        return IPMI_PRIVILEGE_LEVEL_OPERATOR;
    }
    if (text == "admin")
    {
        return IPMI_PRIVILEGE_LEVEL_ADMIN;
    }
    Refuse(element, "privilege=\"" + text + "\" is not user, operator or admin");
}

BmcSettings ParseBmc(const icfg::Element& element, const std::string& configDir)
{
    BmcSettings bmc;
    bmc.host = Required(element, "host");
    const auto colon = bmc.host.rfind(':');
    if (colon != std::string::npos && bmc.host.find(':') == colon)
    {
        const std::string port = bmc.host.substr(colon + 1);
        unsigned number = 0;
        try
        {
            number = istd::FromString<unsigned int>(port);
        }
        catch (const std::exception&)
        {
        }
        if (colon == 0 || number == 0 || number > 65535)
        {
            Refuse(element, "host=\"" + bmc.host + "\" is not HOST or HOST:PORT");
        }
    }
    bmc.user = Attr(element, "user");
    if (bmc.user.size() > c_maxUserLength)
    {
        Refuse(element, "user=\"" + bmc.user + "\" is longer than " +
                            std::to_string(c_maxUserLength) + " characters");
    }
    bmc.password = ReadPassword(element, configDir);
    bmc.privilege = ParsePrivilege(element);
    bmc.cipherSuite = static_cast<std::uint8_t>(Number(element, "cipher", 3, 0, 17));
    try
    {
        bmc.workaroundFlags = ParseWorkarounds(Attr(element, "workarounds"));
    }
    catch (const std::invalid_argument& e)
    {
        Refuse(element, e.what());
    }
    bmc.sessionTimeoutMs = Number(element, "session-timeout-ms", 3000, 100, 60000);
    bmc.retransmissionTimeoutMs = Number(element, "retransmission-timeout-ms", 500, 50, 60000);
    if (bmc.retransmissionTimeoutMs > bmc.sessionTimeoutMs)
    {
        Refuse(element, "retransmission-timeout-ms is larger than session-timeout-ms");
    }
    bmc.board = ParseBoard(element, 0x20);
    std::set<std::uint8_t> addresses{bmc.board.ipmbAddress};
    for (const auto& child : element.GetChildren())
    {
        if (child->GetName() != "satellite")
        {
            Refuse(*child, "unknown element <" + child->GetName() + "> in <board>");
        }
        if (!Has(*child, "ipmb"))
        {
            Refuse(*child, "<satellite> needs ipmb=\"...\"");
        }
        BoardSettings satellite = ParseBoard(*child, 0);
        if (!addresses.insert(satellite.ipmbAddress).second)
        {
            Refuse(*child, "ipmb=\"" + Attr(*child, "ipmb") + "\" is used twice on this BMC");
        }
        bmc.satellites.push_back(std::move(satellite));
    }
    return bmc;
}

} // namespace

unsigned ParseWorkarounds(const std::string& text)
{
    static const std::pair<const char*, unsigned> c_flags[] = {
        {"authcap", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_AUTHENTICATION_CAPABILITIES},
        {"intel20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_INTEL_2_0_SESSION},
        {"supermicro20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUPERMICRO_2_0_SESSION},
        {"sun20", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_SUN_2_0_SESSION},
        {"opensesspriv", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_OPEN_SESSION_PRIVILEGE},
        {"integritycheckvalue",
         IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NON_EMPTY_INTEGRITY_CHECK_VALUE},
        {"nochecksumcheck", IPMI_WORKAROUND_FLAGS_OUTOFBAND_2_0_NO_CHECKSUM_CHECK},
    };
    unsigned flags = 0;
    if (text.empty())
    {
        return flags;
    }
    for (const std::string& word : istd::TokenizeString(text, ","))
    {
        bool known = false;
        for (const auto& [name, flag] : c_flags)
        {
            if (word == name)
            {
                flags |= flag;
                known = true;
            }
        }
        if (!known)
        {
            throw std::invalid_argument("unknown workaround \"" + word +
                                        "\" (known: authcap, "
                                        "intel20, supermicro20, sun20, opensesspriv, "
                                        "integritycheckvalue, nochecksumcheck)");
        }
    }
    return flags;
}

PoolSettings ParseSettings(const icfg::Element& element, const std::string& configDir)
{
    PoolSettings pool;
    pool.sdrCacheDir = Attr(element, "sdr-cache", pool.sdrCacheDir);
    if (pool.sdrCacheDir.empty())
    {
        Refuse(element, "sdr-cache=\"\" names no directory");
    }
    if (pool.sdrCacheDir.front() != '/' && !configDir.empty())
    {
        pool.sdrCacheDir = configDir + "/" + pool.sdrCacheDir;
    }
    pool.thresholdRefreshS = Number(element, "threshold-refresh-s", 300, 1, 86400);
    pool.reconnectS = Number(element, "reconnect-s", 2, 1, 3600);
    pool.keepaliveS = Number(element, "keepalive-s", 10, 1, 25);
    pool.oem.netFn = static_cast<std::uint8_t>(Number(element, "oem-netfn", 0x30, 0, 0x3f));
    pool.oem.readCmd = static_cast<std::uint8_t>(Number(element, "oem-read", 0x20, 0, 0xff));
    pool.oem.writeCmd = static_cast<std::uint8_t>(Number(element, "oem-write", 0x21, 0, 0xff));

    std::set<std::string> uris, names, hosts;
    const auto claim = [&](const icfg::Element& where, const BoardSettings& board)
    {
        if (!uris.insert(board.subSystem + ":" + board.id).second)
        {
            Refuse(where, "board address " + board.subSystem + ":" + board.id + " is used twice");
        }
        if (!names.insert(board.shortName).second)
        {
            Refuse(where, "board name \"" + board.shortName + "\" is used twice");
        }
    };
    for (const auto& child : element.GetChildren())
    {
        if (child->GetName() != "board")
        {
            Refuse(*child, "unknown element <" + child->GetName() + "> in <bmc>");
        }
        BmcSettings bmc = ParseBmc(*child, configDir);
        if (!hosts.insert(bmc.host).second)
        {
            Refuse(*child, "host=\"" + bmc.host + "\" is used twice");
        }
        claim(*child, bmc.board);
        const auto satellites = child->GetChildren();
        for (std::size_t i = 0; i < bmc.satellites.size(); ++i)
        {
            claim(*satellites[i], bmc.satellites[i]);
        }
        pool.bmcs.push_back(std::move(bmc));
    }
    if (pool.bmcs.empty())
    {
        Refuse(element, "<bmc backend=\"ipmi\"> lists no <board>");
    }
    return pool;
}

} // namespace bmc::ipmi
