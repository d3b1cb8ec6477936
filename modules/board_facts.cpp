// The boards' own items, as last asked.
#include "modules/board_facts.hpp"

BoardFacts& BoardFacts::Instance()
{
    static BoardFacts facts;
    return facts;
}

void BoardFacts::Learn(const bmc::Board& board) noexcept
{
    try
    {
        // The board is asked for everything before the lock is taken, so a slow board does not
        // hold up the readers. If one question throws, the map has not been touched and the
        // earlier facts remain complete.
        Facts facts;
        facts.address = board.GetUri().ToString();
        facts.type = board.GetType();
        facts.prefix = board.GetDevicePrefix();
        facts.firmware = board.GetFirmwareType();
        facts.power = board.GetPowerStatus();
        const std::string name = board.GetShortName();
        std::lock_guard<std::mutex> lock(m_mutex);
        m_boards[name] = std::move(facts);
    }
    catch (...)
    {
        // What was known stays; the board's own failures are counted where it is read.
    }
}

void BoardFacts::PoweredOff(const std::string& name) noexcept
{
    try
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // A board not learnt yet gets an entry here, with default values for everything but the
        // power state.
        m_boards[name].power = bmc::ePowerOff;
    }
    catch (...)
    {
    }
}

std::map<std::string, BoardFacts::Facts> BoardFacts::All() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Returns a copy, so readers hold no lock while they use it.
    return m_boards;
}

void BoardFacts::Forget(const std::string& name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_boards.erase(name);
}
