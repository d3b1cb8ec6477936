// Reading and checking the IPMI backend's configuration.
#include "platform/bmc/ipmi/ipmi_config.hpp"

#include <set>
#include <stdexcept>

#include <freeipmi/freeipmi.h>

#include "platform/icfg/strict_element.hpp"
#include "platform/istd/secret_file.hpp"
#include "platform/istd/util.hpp"

namespace bmc::ipmi
{
namespace
{

// libfreeipmi's limits for IPMI 2.0 sessions.
constexpr std::size_t c_maxUserLength = IPMI_MAX_USER_NAME_LENGTH;
constexpr std::size_t c_maxPasswordLength = IPMI_2_0_MAX_PASSWORD_LENGTH;

// Address texts become file names and registry paths.
std::string CheckedName(icfg::StrictElement& element, const char* name)
{
    // The ban on ':' also keeps the "subsystem:id" keys built in ParseSettings unambiguous:
    // without it, "a:b" with "c" and "a" with "b:c" would look like the same board.
    std::string value = element.Required(name);
    if (value.find('/') != std::string::npos || value.find("..") != std::string::npos ||
        value.find(':') != std::string::npos)
    {
        element.Refuse(std::string(name) + "=\"" + value + "\" must not hold '/', ':' or \"..\"");
    }
    return value;
}

// A satellite has no default IPMB address: it must name its own.
BoardSettings ParseBoard(icfg::StrictElement& element, std::optional<std::uint8_t> defaultIpmb)
{
    BoardSettings board;
    board.where = element.Get().Where();
    board.subSystem = CheckedName(element, "subsystem");
    board.id = CheckedName(element, "id");
    board.shortName = CheckedName(element, "name");
    // Optional and not limited to name characters. Left empty, it makes IpmiBoard::GetDevicePrefix
    // look in the FRU data.
    board.devicePrefix = element.Text("prefix").value_or("");
    const long long typeNumber = element.RequiredInteger("type", 0, 255);
    // The range check alone isn't enough: a number from 0 to 255 must also be an enumerator of
    // BoardType_e.
    const auto type = istd::EnumMap<BoardType_e>::items.FromInteger(typeNumber);
    if (!type)
    {
        element.Refuse("type=\"" + *element.Text("type") + "\" is no known board type");
    }
    board.type = *type;
    board.ipmbAddress =
        static_cast<std::uint8_t>(defaultIpmb ? element.IntegerOr("ipmb", 2, 0xfe, *defaultIpmb)
                                              : element.RequiredInteger("ipmb", 2, 0xfe));
    // In the 8-bit form the lowest bit is the read/write bit, so an address is even: 0x20 passes,
    // 0x21 is refused. The message may dereference the attribute because the only default passed
    // in, 0x20, is even, so an odd value was written out.
    if ((board.ipmbAddress & 1) != 0)
    {
        element.Refuse("ipmb=\"" + *element.Text("ipmb") + "\" is not an 8-bit slave address");
    }
    return board;
}

// A relative path is resolved against CONFIGDIR. Failures to read the file are turned into a
// refusal of the element, so they are reported like other configuration errors. The messages here
// give the file and the limit, not the password.
std::string ReadPassword(icfg::StrictElement& element, const std::string& configDir)
{
    const std::string file = icfg::ResolvePath(element.Required("password-file"), configDir);
    std::string password;
    try
    {
        password = istd::ReadSecretFile(file, "password-file");
    }
    catch (const istd::Exception& e)
    {
        element.Refuse(e.what());
    }
    if (password.size() > c_maxPasswordLength)
    {
        element.Refuse("the password in \"" + file + "\" is longer than " +
                       std::to_string(c_maxPasswordLength) + " characters");
    }
    return password;
}

// A missing attribute means admin. The match is exact and case-sensitive, and other text is
// refused instead of falling back to a default.
std::uint8_t ParsePrivilege(icfg::StrictElement& element)
{
    const std::string text = element.Text("privilege").value_or("admin");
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
    element.Refuse("privilege=\"" + text + "\" is not user, operator or admin");
}

// Builds one BMC with its own board and its satellites. Unknown attributes are refused only after
// all the known ones have been read, so a new attribute must be read before that call.
BmcSettings ParseBmc(const icfg::Element& xml, const std::string& configDir)
{
    icfg::StrictElement element(xml);
    BmcSettings bmc;
    bmc.host = element.Required("host");
    const auto colon = bmc.host.rfind(':');
    // Only a single colon is taken as HOST:PORT. Text with several, such as "::1", is an IPv6
    // address and skips the port check. The host is stored as written, port included.
    if (colon != std::string::npos && bmc.host.find(':') == colon)
    {
        const std::string port = bmc.host.substr(colon + 1);
        // Stays 0 when the port isn't a number, so the empty handler is enough: the test below
        // refuses "bmc1:abc" together with port 0, a port above 65535 and an empty host name.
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
            element.Refuse("host=\"" + bmc.host + "\" is not HOST or HOST:PORT");
        }
    }
    bmc.user = element.Text("user").value_or("");
    if (bmc.user.size() > c_maxUserLength)
    {
        element.Refuse("user=\"" + bmc.user + "\" is longer than " +
                       std::to_string(c_maxUserLength) + " characters");
    }
    bmc.password = ReadPassword(element, configDir);
    bmc.privilege = ParsePrivilege(element);
    bmc.cipherSuite = static_cast<std::uint8_t>(element.IntegerOr("cipher", 0, 17, 3));
    // ParseWorkarounds doesn't know which element its text came from, so its exception is
    // converted here into a refusal that does.
    try
    {
        bmc.workaroundFlags = ParseWorkarounds(element.Text("workarounds").value_or(""));
    }
    catch (const std::invalid_argument& e)
    {
        element.Refuse(e.what());
    }
    bmc.sessionTimeoutMs =
        static_cast<unsigned>(element.IntegerOr("session-timeout-ms", 100, 60000, 3000));
    bmc.retransmissionTimeoutMs =
        static_cast<unsigned>(element.IntegerOr("retransmission-timeout-ms", 50, 60000, 500));
    // Equal values are accepted. The check also catches a single attribute clashing with the
    // other's default: a session timeout of 400 alone fails against the default retransmission
    // timeout of 500.
    if (bmc.retransmissionTimeoutMs > bmc.sessionTimeoutMs)
    {
        element.Refuse("retransmission-timeout-ms is larger than session-timeout-ms");
    }
    bmc.board = ParseBoard(element, 0x20);
    element.RefuseUnknownAttributes();
    // Starts with the BMC's own address, so a satellite can't claim it either. The set is local to
    // this BMC; boards behind different BMCs may share an address, as they do with the default
    // 0x20.
    std::set<std::uint8_t> addresses{bmc.board.ipmbAddress};
    for (const auto& child : xml.GetChildren())
    {
        if (child->GetName() != "satellite")
        {
            icfg::RefuseUnknownElement(*child, "board", {"satellite"});
        }
        icfg::StrictElement satelliteElement(*child);
        BoardSettings satellite = ParseBoard(satelliteElement, std::nullopt);
        satelliteElement.RefuseUnknownAttributes();
        if (!addresses.insert(satellite.ipmbAddress).second)
        {
            satelliteElement.Refuse("ipmb=\"" + *satelliteElement.Text("ipmb") +
                                    "\" is used twice on this BMC");
        }
        // Satellites keep the order of the child elements, one for each; ParseSettings pairs the
        // two lists by index.
        bmc.satellites.push_back(std::move(satellite));
    }
    return bmc;
}

} // namespace

// Combines the flags of a comma-separated list: "authcap,sun20" sets both bits, a repeated word
// changes nothing, and empty text gives 0. An unknown word throws std::invalid_argument, whose
// message lists the names and must be extended along with the table.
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

// Reads the pool's own attributes first, then each board, and checks across all BMCs what ParseBmc
// can't see from one. Problems are refused, so a returned PoolSettings has at least one BMC.
PoolSettings ParseSettings(const icfg::Element& xml, const std::string& configDir)
{
    icfg::StrictElement element(xml);
    // The result is ignored; the call marks the attribute as known, so that
    // RefuseUnknownAttributes doesn't reject it.
    element.Has("backend"); // the backend choice reads it
    PoolSettings pool;
    pool.sdrCacheDir = element.Text("sdr-cache").value_or(pool.sdrCacheDir);
    // Has to come before the path is resolved, since joining with CONFIGDIR could turn an empty
    // name into a real directory.
    if (pool.sdrCacheDir.empty())
    {
        element.Refuse("sdr-cache=\"\" names no directory");
    }
    pool.sdrCacheDir = icfg::ResolvePath(pool.sdrCacheDir, configDir);
    const auto seconds = [&](const char* name, long long min, long long max, long long otherwise)
    {
        return static_cast<unsigned>(element.IntegerOr(name, min, max, otherwise));
    };
    pool.thresholdRefreshS = seconds("threshold-refresh-s", 1, 86400, 300);
    pool.reconnectS = seconds("reconnect-s", 1, 3600, 2);
    pool.keepaliveS = seconds("keepalive-s", 1, 25, 10);
    // MAX must not exceed 0xff, or the cast would cut the value. The network function stops at
    // 0x3f because IPMI gives it six bits.
    const auto byte = [&](const char* name, long long max, long long otherwise)
    {
        return static_cast<std::uint8_t>(element.IntegerOr(name, 0, max, otherwise));
    };
    pool.oem.netFn = byte("oem-netfn", 0x3f, 0x30);
    pool.oem.readCmd = byte("oem-read", 0xff, 0x20);
    pool.oem.writeCmd = byte("oem-write", 0xff, 0x21);
    element.RefuseUnknownAttributes();

    // Shared by the whole pool: a satellite's address and name must differ from those of boards
    // behind other BMCs as well.
    std::set<std::string> uris, names, hosts;
    // WHERE is the element of the board being added, so the refusal points at the second use, not
    // the first.
    const auto claim = [&](const icfg::Element& where, const BoardSettings& board)
    {
        if (!uris.insert(board.subSystem + ":" + board.id).second)
        {
            icfg::Refuse(where,
                         "board address " + board.subSystem + ":" + board.id + " is used twice");
        }
        if (!names.insert(board.shortName).second)
        {
            icfg::Refuse(where, "board name \"" + board.shortName + "\" is used twice");
        }
    };
    for (const auto& child : xml.GetChildren())
    {
        if (child->GetName() != "board")
        {
            icfg::RefuseUnknownElement(*child, "bmc", {"board"});
        }
        BmcSettings bmc = ParseBmc(*child, configDir);
        if (!hosts.insert(bmc.host).second)
        {
            icfg::Refuse(*child, "host=\"" + bmc.host + "\" is used twice");
        }
        claim(*child, bmc.board);
        const auto satellites = child->GetChildren();
        for (std::size_t i = 0; i < bmc.satellites.size(); ++i)
        {
            // Index i is the same satellite in both lists because ParseBmc adds one for each child
            // and refuses other elements. Skipping a child there would make the errors here point
            // at the wrong element.
            claim(*satellites[i], bmc.satellites[i]);
        }
        // Moved only after the claims, which still read the boards inside it.
        pool.bmcs.push_back(std::move(bmc));
    }
    if (pool.bmcs.empty())
    {
        element.Refuse("<bmc backend=\"ipmi\"> lists no <board>");
    }
    return pool;
}

} // namespace bmc::ipmi
