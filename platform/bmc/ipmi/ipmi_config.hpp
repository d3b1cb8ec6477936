// The <bmc backend="ipmi"> configuration: one <board> element per BMC, satellites inside it.
//
// Example:
//   <bmc backend="ipmi" sdr-cache="/var/cache/talvor-platformd/sdr">
//     <board host="10.1.0.11:623" subsystem="proc" id="1" type="16" name="proc1"
//            user="admin" password-file="bmc-proc1.pw" workarounds="opensesspriv">
//       <satellite ipmb="0x72" subsystem="proc" id="2" type="16" name="proc2"/>
//     </board>
//   </bmc>
// Every refusal is an icfg::ConfigError "FILE:LINE: reason"; passwords never appear in one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/icfg/element.hpp"

namespace bmc::ipmi
{

struct BoardSettings
{
    std::string subSystem;
    std::string id;
    BoardType_e type = eUnknownBoard;
    std::string shortName;
    std::string devicePrefix;        // "" takes the FRU's board product name
    std::uint8_t ipmbAddress = 0x20; // the controller that answers for this board
    std::string where;               // "FILE:LINE" of the element
};

struct BmcSettings
{
    std::string host; // as libfreeipmi takes it: "name" or "name:port"
    std::string user;
    std::string password;       // from the password file; never logged
    std::uint8_t privilege = 4; // IPMI privilege level code: 2 user, 3 operator, 4 admin
    std::uint8_t cipherSuite = 3;
    unsigned workaroundFlags = 0;
    unsigned sessionTimeoutMs = 3000;
    unsigned retransmissionTimeoutMs = 500;
    BoardSettings board;                   // the BMC's own board
    std::vector<BoardSettings> satellites; // controllers behind it on IPMB
};

struct OemSettings
{
    std::uint8_t netFn = 0x30;
    std::uint8_t readCmd = 0x20;
    std::uint8_t writeCmd = 0x21;
};

struct PoolSettings
{
    std::string sdrCacheDir = "/var/cache/talvor-platformd/sdr";
    unsigned thresholdRefreshS = 300;
    unsigned reconnectS = 2;
    unsigned keepaliveS = 10; // also held below half the session timeout
    OemSettings oem;
    std::vector<BmcSettings> bmcs;
};

// Reads ELEMENT (the <bmc> element); relative files are taken from CONFIGDIR.
PoolSettings ParseSettings(const icfg::Element& element, const std::string& configDir);

// Workaround flag names (comma separated) to libfreeipmi's IPMI 2.0 flags; throws
// std::invalid_argument naming the unknown word.
unsigned ParseWorkarounds(const std::string& text);

} // namespace bmc::ipmi
