// The simulated rack's state: its boards by address and name, and the steering of each.
#include "platform/bmc/sim/sim_state.hpp"

#include <algorithm>

#include "platform/bmc/sim/sim_board.hpp"

namespace bmc::sim::detail
{

SimState::SimState(RackSpec rack)
    : m_thermal(rack.thermal), m_ambient(rack.ambient), m_thermalTauSeconds(rack.thermalTauSeconds),
      m_lastAdvance(std::chrono::steady_clock::now())
{
    for (auto& boardSpec : rack.boards)
    {
        auto board = std::make_unique<SimBoard>(*this, std::move(boardSpec));
        m_byUri.emplace(board->m_uri, board.get());
        m_byName.emplace(board->m_spec.shortName, board.get());
        m_boards.push_back(std::move(board));
    }
    std::sort(m_boards.begin(), m_boards.end(),
              [](const auto& a, const auto& b) { return a->m_uri < b->m_uri; });
    for (const auto& board : m_boards)
    {
        for (std::uint16_t reference : board->m_spec.fanReferences)
        {
            const std::uint16_t count = board->m_registers.at(reference + 2);
            m_fans.push_back({board.get(), reference, CountToRpm(count)});
        }
        for (SimSensor& sensor : board->m_sensors)
        {
            if (sensor.IsTemperature())
            {
                m_temperatures.push_back(&sensor);
            }
        }
    }
    m_startFanRpm = m_fans.empty() ? 0.0 : MeanFanRpm();
    if (!m_thermal)
    {
        SnapFans();
    }
}

SimState::~SimState() = default;

const std::string& SimState::Intern(const std::string& text)
{
    return *m_texts.insert(text).first;
}

std::vector<Uri> SimState::GetAllUris() const
{
    std::vector<Uri> uris;
    uris.reserve(m_boards.size());
    for (const auto& board : m_boards)
    {
        uris.push_back(board->m_uri);
    }
    return uris;
}

Board* SimState::GetBoard(const Uri& uri) const
{
    auto it = m_byUri.find(uri);
    if (it == m_byUri.end())
    {
        return nullptr;
    }
    std::shared_lock lock(m_mutex);
    return it->second->m_reachable ? it->second : nullptr;
}

std::string SimState::ShortNameOf(const Uri& uri) const
{
    const auto it = m_byUri.find(uri);
    return it == m_byUri.end() ? std::string() : it->second->m_spec.shortName;
}

std::vector<std::string> SimState::GetShortNames() const
{
    std::vector<std::string> names;
    for (const auto& board : m_boards)
    {
        names.push_back(board->m_spec.shortName);
    }
    return names;
}

SimBoard& SimState::FindBoard(const std::string& name) const
{
    auto it = m_byName.find(name);
    if (it == m_byName.end())
    {
        throw istd::Exception("No simulated board named " + name, true);
    }
    return *it->second;
}

template <typename F> decltype(auto) SimState::WithBoard(const std::string& name, F&& f) const
{
    SimBoard& board = FindBoard(name);
    std::lock_guard lock(m_mutex);
    return f(board);
}

SimSensor& SimState::FindSensor(const std::string& board, SensorId id) const
{
    return FindBoard(board).FindSensor(id);
}

void SimState::SetThermal(bool running)
{
    std::lock_guard lock(m_mutex);
    Advance();
    m_thermal = running;
    if (!running)
    {
        SnapFans();
    }
}

bool SimState::IsThermal() const
{
    std::lock_guard lock(m_mutex);
    return m_thermal;
}

void SimState::AdvanceModel(double seconds)
{
    std::lock_guard lock(m_mutex);
    Advance();
    if (m_thermal && seconds > 0.0)
    {
        StepModel(seconds);
    }
}

bool SimState::IsReachable(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_reachable; });
}

void SimState::SetReachable(const std::string& board, bool reachable)
{
    WithBoard(board,
              [&](SimBoard& b)
              {
                  if (b.m_reachable != reachable)
                  {
                      b.m_reachable = reachable;
                      m_generation.fetch_add(1, std::memory_order_acq_rel);
                  }
              });
}

void SimState::SetBoardFailing(const std::string& board, bool failing)
{
    WithBoard(board, [&](SimBoard& b) { b.m_failing = failing; });
}

void SimState::SetClockOffset(const std::string& board, double seconds)
{
    SimBoard& simBoard = FindBoard(board);
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    {
        throw istd::Exception("Clock offset out of range", true);
    }
    std::lock_guard lock(m_mutex);
    Advance();
    simBoard.m_offsetMicroseconds = std::llround(seconds * 1e6);
    simBoard.m_driftBaseSeconds = m_modelSeconds;
}

double SimState::GetClockOffset(const std::string& board)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    return static_cast<double>(ClockOffsetMicroseconds(simBoard)) / 1e6;
}

bool SimState::IsFpgaFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_fpgaFail; });
}

void SimState::SetFpgaFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaFail = fail; });
}

bool SimState::IsFpgaWriteFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_fpgaWriteFail; });
}

void SimState::SetFpgaWriteFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaWriteFail = fail; });
}

bool SimState::IsPowerFail(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_powerFail; });
}

void SimState::SetPowerFail(const std::string& board, bool fail)
{
    WithBoard(board, [&](SimBoard& b) { b.m_powerFail = fail; });
}

bool SimState::IsPoweredOn(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_power != ePowerOff; });
}

void SimState::SetPoweredOn(const std::string& board, bool on)
{
    WithBoard(board, [&](SimBoard& b) { b.m_power = on ? ePowerOn : ePowerOff; });
}

int SimState::GetDelayMilliseconds(const std::string& board) const
{
    SimBoard& simBoard = FindBoard(board);
    return simBoard.m_delayMilliseconds.load();
}

void SimState::SetDelayMilliseconds(const std::string& board, int milliseconds)
{
    SimBoard& simBoard = FindBoard(board);
    if (milliseconds < 0)
    {
        throw istd::Exception("A board delay cannot be negative", true);
    }
    {
        std::lock_guard lock(m_delayMutex);
        simBoard.m_delayMilliseconds = milliseconds;
    }
    m_delayChanged.notify_all();
}

void SimState::WaitDelay(const SimBoard& board) const
{
    // Waits apart from m_mutex, so a slow board holds up only its own callers; a shorter delay
    // set meanwhile ends the wait early, as a BMC that answers again would.
    if (board.m_delayMilliseconds.load(std::memory_order_relaxed) <= 0)
    {
        return; // the common case: no lock and no clock read for every call of every board
    }
    std::unique_lock lock(m_delayMutex);
    const auto start = std::chrono::steady_clock::now();
    for (;;)
    {
        const auto deadline = start + std::chrono::milliseconds(board.m_delayMilliseconds.load());
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return;
        }
        m_delayChanged.wait_until(lock, deadline);
    }
}

void SimState::SetFpgaReadThrows(const std::string& board, bool throws)
{
    WithBoard(board, [&](SimBoard& b) { b.m_fpgaReadThrows = throws; });
}

void SimState::SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    if (throws)
    {
        simBoard.m_writeThrows.insert(address);
    }
    else
    {
        simBoard.m_writeThrows.erase(address);
    }
}

std::vector<std::uint16_t> SimState::GetFpgaAddresses(const std::string& board) const
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    std::vector<std::uint16_t> addresses;
    for (const auto& entry : simBoard.m_registers)
    {
        addresses.push_back(entry.first);
    }
    return addresses;
}

std::uint16_t SimState::GetFpgaRegister(const std::string& board, std::uint16_t address)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    auto it = simBoard.m_registers.find(address);
    if (it == simBoard.m_registers.end())
    {
        throw istd::Exception("No FPGA register " + std::to_string(address) + " on board " + board,
                              true);
    }
    return it->second;
}

void SimState::SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    Advance();
    auto it = simBoard.m_registers.find(address);
    if (it == simBoard.m_registers.end())
    {
        throw istd::Exception("No FPGA register " + std::to_string(address) + " on board " + board,
                              true);
    }
    it->second = value;
    OnRegisterWritten(simBoard, address);
}

std::vector<SensorId> SimState::GetSensorIds(const std::string& board) const
{
    return FindBoard(board).GetSensorsIds();
}

double SimState::GetSensorValue(SimSensor& sensor)
{
    return ReadAdvanced([&] { return sensor.Value(m_modelSeconds); });
}

void SimState::SetSensorValue(SimSensor& sensor, double value)
{
    if (!std::isfinite(value))
    {
        throw istd::Exception("A sensor value must be a finite number", true);
    }
    std::lock_guard lock(m_mutex);
    Advance();
    sensor.SetValue(value, m_modelSeconds);
}

bool SimState::IsSensorValid(const SimSensor& sensor) const
{
    std::lock_guard lock(m_mutex);
    return sensor.m_valid;
}

void SimState::SetSensorValid(SimSensor& sensor, bool valid)
{
    std::lock_guard lock(m_mutex);
    sensor.m_valid = valid;
}

bool SimState::IsSensorFail(const SimSensor& sensor) const
{
    std::lock_guard lock(m_mutex);
    return sensor.m_fail;
}

void SimState::SetSensorFail(SimSensor& sensor, bool fail)
{
    std::lock_guard lock(m_mutex);
    sensor.m_fail = fail;
}

int SimState::GetPowerDowns(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_powerDowns; });
}

int SimState::GetShutdowns(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_shutdowns; });
}

} // namespace bmc::sim::detail
