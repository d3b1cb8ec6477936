// The simulated rack's state: its boards by address and name, and the steering of each.
#include "platform/bmc/sim/sim_state.hpp"

#include <algorithm>
#include <set>
#include <sstream>

#include "platform/bmc/sim/sim_board.hpp"
#include "platform/icfg/configuration.hpp"

namespace bmc::sim::detail
{

SimState::SimState(RackDescription rack)
    : m_thermal(rack.thermal), m_ambient(rack.ambient), m_thermalTauSeconds(rack.thermalTauSeconds),
      m_lastAdvance(std::chrono::steady_clock::now()), m_rackSettings(RackSettingsText(rack))
{
    std::vector<SimBoard*> listed;
    for (auto& boardDescription : rack.boards)
    {
        // m_boards owns the boards through unique_ptr, so the raw pointers in the listing, the
        // fans and the sensors stay good when the vector grows.
        m_boards.push_back(std::make_unique<SimBoard>(*this, std::move(boardDescription)));
        listed.push_back(m_boards.back().get());
    }
    // Published before the model is filled, because the next loop walks the listing, which is in
    // address order rather than file order.
    Publish(std::move(listed), {});
    for (SimBoard* board : Listed().boards)
    {
        AddToModel(*board);
    }
    // The reference point for cooling, taken before SnapFans can overwrite the speeds from the
    // file. StepTemperatures divides by it: a mean that falls from 6517 to 2446 rpm gives (1625 +
    // 6517) / (1625 + 2446) = 2, so twice the rise over ambient.
    m_startFanRpm = m_fans.empty() ? 0.0 : MeanFanRpm();
    if (!m_thermal)
    {
        SnapFans();
    }
}

SimState::~SimState() = default;

// Equal texts share one stored string, since inserting a duplicate gives back the element already
// there. Takes no lock itself.
const std::string& SimState::Intern(const std::string& text)
{
    return *m_texts.insert(text).first;
}

// Replaces the whole listing instead of editing it, so lookups can read the current one without
// m_mutex. Earlier listings stay in m_listings, because a reader may still hold a reference to
// one.
void SimState::Publish(std::vector<SimBoard*> listed, std::map<Uri, SimBoard*> retired)
{
    auto listing = std::make_unique<Listing>();
    std::sort(listed.begin(), listed.end(),
              [](const SimBoard* a, const SimBoard* b) { return a->m_uri < b->m_uri; });
    // Listed boards claim their names before the retired ones, as emplace leaves an existing key
    // alone.
    for (SimBoard* board : listed)
    {
        listing->byUri.emplace(board->m_uri, board);
        listing->byName.emplace(board->m_description.shortName, board);
    }
    // Retired boards stay in byName so that FindBoard can still steer them after they have left
    // the rack.
    for (const auto& [uri, board] : retired)
    {
        listing->byName.emplace(board->m_description.shortName,
                                board); // kept when the name is taken
    }
    listing->boards = std::move(listed);
    listing->retired = std::move(retired);
    // The release store comes after the listing is completely filled, so a reader that picks up
    // the pointer does not see it half built.
    m_listing.store(listing.get(), std::memory_order_release);
    m_listings.push_back(std::move(listing));
}

// Stores the addresses of the board and its sensors, so neither may move while the model holds
// them. TakeRack calls this under m_mutex; the constructor needs no lock yet.
void SimState::AddToModel(SimBoard& board)
{
    for (std::uint16_t reference : board.m_description.fanReferences)
    {
        // A fan starts at the speed in its speed register, not at its reference: with reference
        // 0x40, a count of 297 in 0x42 gives 1935483 / 297, about 6517 rpm. A missing speed
        // register makes at() throw.
        m_fans.push_back({&board, reference, CountToRpm(board.m_registers.at(reference + 2))});
    }
    for (SimSensor& sensor : board.m_sensors)
    {
        if (sensor.IsTemperature())
        {
            m_temperatures.push_back(&sensor);
        }
    }
}

// Serves both as the text shown to the user and as the key for comparison, so settings that print
// alike count as equal.
std::string SimState::RackSettingsText(const RackDescription& rack) const
{
    std::ostringstream text;
    text << "thermal=\"" << (rack.thermal ? 1 : 0) << "\" ambient=\"" << rack.ambient
         << "\" thermal_tau=\"" << rack.thermalTauSeconds << "\"";
    return text.str();
}

// Changes nothing and works on one listing throughout. Besides the lists it returns, it throws
// when a joining board wants a name that a staying board holds.
SimState::RackChange SimState::CompareRack(const RackDescription& rack) const
{
    const Listing& listing = Listed();
    RackChange change;
    std::set<Uri> wanted;
    for (const BoardDescription& description : rack.boards)
    {
        // Boards are matched by address; a new name at a known address does not make a new board.
        const Uri uri(description.subSystem, description.id);
        wanted.insert(uri);
        const auto kept = listing.byUri.find(uri);
        if (kept == listing.byUri.end())
        {
            change.added.push_back(uri);
        }
        else if (kept->second->m_fingerprint != Fingerprint(description))
        {
            // The running board is kept as it is, so the difference can only be reported here;
            // TakeRack does not apply it.
            change.restart.push_back("simulated board " + uri.ToString() +
                                     ": its changed description");
        }
    }
    for (const SimBoard* board : listing.boards)
    {
        if (wanted.count(board->m_uri) == 0)
        {
            change.removed.push_back(board->m_uri);
        }
    }
    // A second pass, because wanted must be complete before it can tell whether the present holder
    // of a name stays.
    for (const BoardDescription& description : rack.boards)
    {
        const Uri uri(description.subSystem, description.id);
        const auto holder = listing.byName.find(description.shortName);
        // Clashes if the board is new and the holder is both listed and staying; a retired or
        // leaving holder gives its name up. With icb:0 running as "icb", a file naming icb:0
        // "main" and icb:1 "icb" is refused: icb:0 keeps its old name until a restart, and byName
        // has room for one of them.
        if (std::find(change.added.begin(), change.added.end(), uri) != change.added.end() &&
            holder != listing.byName.end() && listing.byUri.count(holder->second->m_uri) != 0 &&
            wanted.count(holder->second->m_uri) != 0)
        {
            throw icfg::ConfigError("board " + uri.ToString() + ": its name \"" +
                                    description.shortName + "\" is held by the running board " +
                                    holder->second->m_uri.ToString() +
                                    " (a renamed board takes a restart)");
        }
    }
    // Compared with the settings as loaded, so switching the model by SetThermal does not show up
    // as a change. TakeRack does not apply a difference.
    if (RackSettingsText(rack) != m_rackSettings)
    {
        change.restart.push_back("simulated rack " + m_rackSettings + " -> " +
                                 RackSettingsText(rack));
    }
    return change;
}

// Applies what CompareRack described, and expects its name check to have passed. The new boards
// are built before m_mutex is taken, so the running rack is not held up by that work and is
// unchanged if a constructor throws.
void SimState::TakeRack(RackDescription rack)
{
    const Listing& before = Listed();
    std::vector<SimBoard*> listed;
    std::vector<std::unique_ptr<SimBoard>> made;
    // Starts from the boards retired by earlier reloads, so they stay findable too.
    std::map<Uri, SimBoard*> retired = before.retired;
    std::set<Uri> wanted;
    for (BoardDescription& description : rack.boards)
    {
        const Uri uri(description.subSystem, description.id);
        wanted.insert(uri);
        const auto kept = before.byUri.find(uri);
        if (kept != before.byUri.end())
        {
            // The running object goes on with its registers, sensors and flags; the file's
            // description of it is not used.
            listed.push_back(kept->second);
            continue;
        }
        // A board that comes back is made anew, as the file describes it now.
        retired.erase(uri);
        made.push_back(std::make_unique<SimBoard>(*this, std::move(description)));
        listed.push_back(made.back().get());
    }
    std::set<const SimBoard*> leaving;
    for (SimBoard* board : before.boards)
    {
        if (wanted.count(board->m_uri) == 0)
        {
            // Retired, not destroyed: m_boards still owns the object, so Board pointers handed out
            // earlier stay valid.
            retired[board->m_uri] = board;
            leaving.insert(board);
        }
    }
    std::lock_guard lock(m_mutex);
    // Time up to now belongs to the old set of fans and sensors, so the model is stepped before
    // either list changes.
    Advance();
    // Leaving fans must go, or they would still count in the mean speed that cools the rest of the
    // rack.
    std::erase_if(m_fans, [&leaving](const Fan& fan) { return leaving.count(fan.board) != 0; });
    std::erase_if(m_temperatures, [&leaving](const SimSensor* sensor)
                  { return leaving.count(&sensor->m_board) != 0; });
    for (auto& board : made)
    {
        AddToModel(*board);
        m_boards.push_back(std::move(board));
    }
    // In a frozen rack nothing would bring the new fans from the file's speed to their reference
    // later, so they take it at once.
    if (!m_thermal)
    {
        SnapFans();
    }
    Publish(std::move(listed), std::move(retired));
    // Raised after Publish, so that a caller who notices the new number also finds the new
    // listing.
    m_generation.fetch_add(1, std::memory_order_acq_rel);
}

// Lists unreachable boards too, but not retired ones.
std::vector<Uri> SimState::GetAllUris() const
{
    const Listing& listing = Listed();
    std::vector<Uri> uris;
    uris.reserve(listing.boards.size());
    for (const SimBoard* board : listing.boards)
    {
        uris.push_back(board->m_uri);
    }
    return uris;
}

Board* SimState::GetBoard(const Uri& uri) const
{
    const Listing& listing = Listed();
    auto it = listing.byUri.find(uri);
    if (it == listing.byUri.end())
    {
        // A caller may still hold the address of a board that a reload removed; it gets the
        // retired object, not null.
        it = listing.retired.find(uri);
        if (it == listing.retired.end())
        {
            return nullptr;
        }
    }
    // The listing needs no lock, but the reachable flag can change at any time; a shared lock is
    // enough to read it.
    std::shared_lock lock(m_mutex);
    return it->second->m_reachable ? it->second : nullptr;
}

// Gives an empty string for an unknown or retired address, which GetBoardName takes as its cue to
// use the label.
std::string SimState::ShortNameOf(const Uri& uri) const
{
    const Listing& listing = Listed();
    const auto it = listing.byUri.find(uri);
    return it == listing.byUri.end() ? std::string() : it->second->m_description.shortName;
}

std::vector<std::string> SimState::GetShortNames() const
{
    std::vector<std::string> names;
    for (const SimBoard* board : Listed().boards)
    {
        names.push_back(board->m_description.shortName);
    }
    return names;
}

// Takes no lock, so it can be called before m_mutex is taken. Finds retired boards too, and the
// reference outlasts the call because boards are kept.
SimBoard& SimState::FindBoard(const std::string& name) const
{
    const Listing& listing = Listed();
    auto it = listing.byName.find(name);
    if (it == listing.byName.end())
    {
        throw istd::Exception("No simulated board named " + name, true);
    }
    return *it->second;
}

// Runs f under m_mutex, so f must not call a method that takes the mutex again, or it would
// deadlock. The name is resolved first, so an unknown one throws without locking. The model is not
// stepped here.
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
    // Must run before the switch. When starting, it moves m_lastAdvance to now, so the frozen time
    // is not played back in one jump; when stopping, it steps the time that still counts.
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
    // Real time is settled first and the extra seconds come on top; StepModel leaves m_lastAdvance
    // alone, so real time goes on from here. Zero, negative and NaN seconds add nothing.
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
                  // Setting the same value again leaves the generation alone, so watchers are not
                  // sent looking for a change that did not happen.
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
    // The limit keeps the conversion in range: 1e9 s is 1e15 microseconds, well within 64 bits.
    // NaN and infinity have no integer value to round to.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 1e9)
    {
        throw istd::Exception("Clock offset out of range", true);
    }
    std::lock_guard lock(m_mutex);
    Advance();
    simBoard.m_offsetMicroseconds = std::llround(seconds * 1e6);
    // Drift counts from this moment, so the clock first reads just what was set. With an offset of
    // 0.5 s and a drift of 2e-6, 1000 model seconds later it reads 0.502 s.
    simBoard.m_driftBaseSeconds = m_modelSeconds;
}

double SimState::GetClockOffset(const std::string& board)
{
    SimBoard& simBoard = FindBoard(board);
    std::lock_guard lock(m_mutex);
    // Drift is computed from m_modelSeconds, which would be stale without this step.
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
    // Any power state other than ePowerOff counts as on.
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
        // The value is atomic, yet it is stored under the mutex: otherwise a change could fall
        // between a waiter's reading of the delay and its going to sleep, and the wake-up would be
        // lost.
        std::lock_guard lock(m_delayMutex);
        simBoard.m_delayMilliseconds = milliseconds;
    }
    // One condition variable serves all boards, so everyone is woken and each waiter checks its
    // own deadline.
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
        // Worked out anew from the fixed start on each round. If 5000 ms is cut to 200 ms after
        // one second, the deadline has passed and the call returns; cut to 2000 ms, it waits one
        // second more.
        const auto deadline = start + std::chrono::milliseconds(board.m_delayMilliseconds.load());
        if (std::chrono::steady_clock::now() >= deadline)
        {
            return;
        }
        // Releases the mutex while asleep. A wake-up meant for another board, or a spurious one,
        // just leads to another round.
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
        // The address is not checked against the declared registers.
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
    // Fan speed registers move only when the model is stepped, so it is brought up to date before
    // the read.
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
    // Elapsed time is stepped with the old value first, so a new fan reference does not act on
    // time already past.
    Advance();
    auto it = simBoard.m_registers.find(address);
    if (it == simBoard.m_registers.end())
    {
        throw istd::Exception("No FPGA register " + std::to_string(address) + " on board " + board,
                              true);
    }
    it->second = value;
    // Keeps the fans in line with the registers. Writing 594 to a reference in a frozen rack
    // copies it to the speed register and sets about 3258 rpm; with the model running, the fan
    // moves there over the next steps.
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
    // A NaN or infinite value would carry on into the later steps of the model, so it is refused
    // before anything changes.
    if (!std::isfinite(value))
    {
        throw istd::Exception("A sensor value must be a finite number", true);
    }
    std::lock_guard lock(m_mutex);
    // The value is set as of the current model time, so that time must be up to date first.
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
    // SetPoweredOn does not touch this count, so switching a board off by hand is not taken for a
    // PowerDown call.
    return WithBoard(board, [](const SimBoard& b) { return b.m_powerDowns; });
}

int SimState::GetShutdowns(const std::string& board) const
{
    return WithBoard(board, [](const SimBoard& b) { return b.m_shutdowns; });
}

} // namespace bmc::sim::detail
