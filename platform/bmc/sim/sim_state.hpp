// The simulated rack's state and its lazy model, shared by the pool and its control tree.
//
// One mutex guards everything that changes; what the rack file fixes (names, thresholds,
// information items) is read without it, and so is the list of boards, a snapshot that a
// reload replaces whole. Reads share it, so the server's threads reading
// sensors at once do not queue on it. The model advances from elapsed steady-clock time
// whenever something is read or written, so no thread runs in the background.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/sim/rack_file.hpp"
#include "platform/bmc/sim/read_mostly_mutex.hpp"

namespace bmc::sim::detail
{

class SimBoard;
class SimSensor;

class SimState
{
public:
    explicit SimState(RackDescription rack);
    ~SimState();
    SimState(const SimState&) = delete;
    SimState& operator=(const SimState&) = delete;

    std::vector<Uri> GetAllUris() const;
    // Also a board a reload removed, so a pass that began before it ends as it began.
    Board* GetBoard(const Uri& uri) const;
    std::vector<std::string> GetShortNames() const; // in address order
    // The short name of the board at URI, reachable or not; "" when there is none.
    std::string ShortNameOf(const Uri& uri) const;

    // What taking RACK would change: the boards it adds and removes (by address), and why what
    // else differs takes a restart (a kept board's description, the rack's own settings).
    // Throws icfg::ConfigError for a new board whose short name a kept board holds.
    struct RackChange
    {
        std::vector<Uri> added;
        std::vector<Uri> removed;
        std::vector<std::string> restart;
    };
    RackChange CompareRack(const RackDescription& rack) const;
    // Takes the boards of RACK as CompareRack found them: new ones join (as their description
    // says: reachable or not), removed ones are no longer listed; the generation moves. Kept
    // boards keep their state. One thread at a time.
    void TakeRack(RackDescription rack);

    void SetThermal(bool running);
    bool IsThermal() const;
    void AdvanceModel(double seconds);

    std::uint64_t Generation() const { return m_generation.load(std::memory_order_acquire); }
    bool IsReachable(const std::string& board) const;
    void SetReachable(const std::string& board, bool reachable);
    void SetBoardFailing(const std::string& board, bool failing);
    void SetClockOffset(const std::string& board, double seconds);
    double GetClockOffset(const std::string& board);
    bool IsFpgaFail(const std::string& board) const;
    void SetFpgaFail(const std::string& board, bool fail);
    bool IsFpgaWriteFail(const std::string& board) const;
    void SetFpgaWriteFail(const std::string& board, bool fail);
    bool IsPowerFail(const std::string& board) const;
    void SetPowerFail(const std::string& board, bool fail);
    bool IsPoweredOn(const std::string& board) const;
    void SetPoweredOn(const std::string& board, bool on);
    int GetDelayMilliseconds(const std::string& board) const;
    void SetDelayMilliseconds(const std::string& board, int milliseconds);
    void SetFpgaReadThrows(const std::string& board, bool throws);
    void SetFpgaWriteThrows(const std::string& board, std::uint16_t address, bool throws);
    std::vector<std::uint16_t> GetFpgaAddresses(const std::string& board) const;
    std::uint16_t GetFpgaRegister(const std::string& board, std::uint16_t address);
    void SetFpgaRegister(const std::string& board, std::uint16_t address, std::uint16_t value);
    std::vector<SensorId> GetSensorIds(const std::string& board) const;
    // The sensor ID of BOARD, for the calls below; unknown ones throw istd::Exception.
    SimSensor& FindSensor(const std::string& board, SensorId id) const;
    double GetSensorValue(SimSensor& sensor);
    void SetSensorValue(SimSensor& sensor, double value);
    bool IsSensorValid(const SimSensor& sensor) const;
    void SetSensorValid(SimSensor& sensor, bool valid);
    bool IsSensorFail(const SimSensor& sensor) const;
    void SetSensorFail(SimSensor& sensor, bool fail);
    int GetPowerDowns(const std::string& board) const;
    int GetShutdowns(const std::string& board) const;

private:
    friend class SimBoard;
    friend class SimSensor;

    // The boards the pool lists, and those a reload removed (whose pointers callers may still
    // hold); replaced whole, never changed once published.
    struct Listing
    {
        std::vector<SimBoard*> boards;           // listed, in address order
        std::map<Uri, SimBoard*> byUri;          // listed
        std::map<Uri, SimBoard*> retired;        // removed by a reload
        std::map<std::string, SimBoard*> byName; // listed, and retired ones whose name is free
    };
    const Listing& Listed() const { return *m_listing.load(std::memory_order_acquire); }
    // Publishes the listing of LISTED (in any order) and RETIRED.
    void Publish(std::vector<SimBoard*> listed, std::map<Uri, SimBoard*> retired);
    // With m_mutex held: BOARD's fans and temperature sensors join the model.
    void AddToModel(SimBoard& board);
    std::string RackSettingsText(const RackDescription& rack) const;

    struct Fan
    {
        SimBoard* board;
        std::uint16_t reference;
        double rpm; // the speed the speed register shows, kept finer than a count
    };

    // TEXT kept once for the state's life (sensor names and units recur on every board). While
    // boards are made: the state's building, and a reload's (one thread at a time).
    const std::string& Intern(const std::string& text);
    SimBoard& FindBoard(const std::string& name) const;
    // Runs F(board) on the board NAME with m_mutex held; an unknown NAME throws.
    template <typename F> decltype(auto) WithBoard(const std::string& name, F&& f) const;
    // Runs READ() with the model advanced, as a call that reads the rack does: with m_mutex
    // shared while the model is not due a step, else held alone for the step. READ changes
    // nothing.
    template <typename F> decltype(auto) ReadAdvanced(F&& read);

    // Waits the board's delay; called before m_mutex is taken.
    void WaitDelay(const SimBoard& board) const;

    // Everything below runs with m_mutex held (shared for the const ones).
    bool StepDue() const; // true when Advance would step the model
    double SecondsSinceAdvance(std::chrono::steady_clock::time_point now) const;
    void Advance();
    void StepModel(double seconds);
    void StepFans(double seconds);
    void StepTemperatures(double seconds);
    void SnapFans();
    void OnRegisterWritten(SimBoard& board, std::uint16_t address);
    double MeanFanRpm() const;
    std::int64_t ClockOffsetMicroseconds(const SimBoard& board) const;

    mutable ReadMostlyMutex m_mutex;
    std::atomic<std::uint64_t> m_generation{0}; // counts changes of reachability
    // The boards' delays have their own lock, so waiting callers never hold m_mutex.
    mutable std::mutex m_delayMutex;
    mutable std::condition_variable m_delayChanged;
    bool m_thermal;
    double m_ambient;
    double m_thermalTauSeconds;
    double m_startFanRpm;
    double m_modelSeconds = 0.0; // model time: runs only while the thermal model does
    std::chrono::steady_clock::time_point m_lastAdvance;
    std::unordered_set<std::string> m_texts; // Intern's; its elements never move
    // Every board made, listed or not: they live as long as the state.
    std::vector<std::unique_ptr<SimBoard>> m_boards;
    // The listing in force, and every one published, kept for readers of an older one.
    std::atomic<const Listing*> m_listing{nullptr};
    std::vector<std::unique_ptr<const Listing>> m_listings;
    std::string m_rackSettings; // RackSettingsText of the rack at start
    std::vector<Fan> m_fans;
    std::vector<SimSensor*> m_temperatures;
};

} // namespace bmc::sim::detail
