// What each board said of itself (type, device prefix, firmware, power state) when last asked,
// for readers that never touch a board (the metrics route, the rack page).
//
// Asked when the board is first reached (at start, or when it joins later) and changed by the
// daemon's own power actions, so a board the damage protection powered off shows as off at
// once. A power change made elsewhere is seen the next time the board is asked. Every member
// is thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "platform/bmc/bmc.hpp"

class BoardFacts
{
public:
    struct Facts
    {
        std::string address; // "proc:1"
        bmc::BoardType_e type = bmc::eUnknownBoard;
        std::string prefix;
        bmc::FirmwareType_e firmware = bmc::eNoFirmware;
        bmc::BoardPowerStatus_e power = bmc::ePowerOn;
    };

    static BoardFacts& Instance();

    // Reads BOARD's items (on the caller's thread) and keeps them under its short name; a board
    // that fails to answer keeps what was known. Never throws.
    void Learn(const bmc::Board& board) noexcept;
    // The daemon powered the board NAME off (or shut it down); never throws.
    void PoweredOff(const std::string& name) noexcept;
    // The board NAME left the pool: nothing is known of it until it is learnt again.
    void Forget(const std::string& name);

    std::map<std::string, Facts> All() const; // by board name

private:
    BoardFacts() = default;

    mutable std::mutex m_mutex;
    std::map<std::string, Facts> m_boards;
};
