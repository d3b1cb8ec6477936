// The worker that sets every local board's clock to the controller's clock when the two differ
// by the configured tolerance or more. The controller's own board (type 243) is the reference.
//
// It runs in the workers' frame (WorkerModule): the frame reads its boards' clocks in parallel
// until the pass's deadline, a clock out of step set right after its read; the act step tells
// of each set clock in the list's order.
//
// Threads: GetInstance starts the worker; StopThread and Join come from the application's
// thread. UpdateUris and SyncronizeBoards run on the worker with its mutex held (tests call
// them directly on an unstarted instance).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/read_phase.hpp"
#include "modules/worker_module.hpp"
#include "modules/worker_settings.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/time.hpp"

class TimeSync : public WorkerModule
{
public:
    // One board's part of a pass: the look-up (board set, or its failure), its clock read
    // against the controller's clock at that moment, and set to it when out of step.
    struct ClockStep : BoardRead
    {
        istd::Time boardTime{7};
        istd::Time reference{7};
        bool set = false;
    };

    static TimeSync& GetInstance();
    // An instance whose thread is not started: tests drive Deserialize, the passes and the body.
    static std::unique_ptr<TimeSync> CreateUnstarted();
    ~TimeSync() override;
    TimeSync(const TimeSync&) = delete;
    TimeSync& operator=(const TimeSync&) = delete;

    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override;
    std::string GetClassName() const override { return "timesync"; }
    // The names this worker's element may hold, for the configuration check at start.
    static icfg::ElementRule SettingsRule();
    void LogProperties() const override;

    // Builds the list of boards to set, once: every local board but the reference. An empty
    // list stops the worker.
    void UpdateUris();
    // One pass over the list: every board's clock read and, when out of step, set in the read
    // phase until the pass's deadline; then the messages in the list's order. A board that
    // fails or is late is reported and the next one follows.
    void SyncronizeBoards();
    void operator()(); // the worker body

    // A board at or beyond DELTASECONDS before ASKED or after ANSWERED is out of step; strictly
    // inside is not. A delta of 0 or less puts every board out of step. Its clock was read some
    // time between the two: a slow answer (a loaded controller, a BMC retransmitting) must not make
    // a board in step look behind.
    static bool IsOutOfStep(const istd::Time& board, const istd::Time& asked,
                            const istd::Time& answered, int deltaSeconds);

    // Returns once a running pass has ended; never throws.
    void StopThread() { m_worker.StopThread(); }
    void Join() { m_worker.Join(); }
    bool IsStopped() const { return m_worker.IsStopped(); }

    const std::vector<bmc::Uri>& GetUris() const { return m_uris; }
    int GetFrequencySeconds() const { return m_frequency; }

private:
    explicit TimeSync(bool start);

    void ResetSettings() override;
    SettingsSummary Summary() const override;
    int FrequencySeconds() const override { return m_frequency; }
    void BeforeLoop(bool) override { UpdateUris(); }
    void Pass() override { SyncronizeBoards(); }
    // The boards a reload removed from the pool leave the list; those that joined the pool
    // since it was made come in (the reference board aside).
    void DropLeftBoards() override;
    bool IsListed(const bmc::Uri& uri) const override;
    void TakeIn(const std::vector<bmc::Uri>& joined) override;

    int m_frequency = 3600;
    int m_delta = 2;
    std::vector<bmc::Uri> m_uris;
    std::optional<bmc::Uri> m_reference; // once found
    ReadPhase<ClockStep> m_clockSteps{"rd-timesync"};
    std::vector<const bmc::Uri*> m_passUris; // the pass's boards, for the read phase
};
