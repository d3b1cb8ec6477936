// The frame every worker runs in (Monitor, DamageProtection, TemperatureControl through Module,
// and TimeSync): the worker body, the reload of its settings, the boards that join, and the pass
// pipeline.
//
// A worker is its settings (Deserialize plus its own defaults), its report lines and its act
// step; this class runs them in the shared order on the worker's WorkerThread:
//   start message (eAtStart); read settings (false: defaults-used message, UseDefaultSettings);
//   AfterSettings; LogProperties; lock; (eOnceRunning: when already stopped, nothing more and
//   no stop message; else the start message) BeforeLoop; loop of Pass and wait; stop message.
// Each pass first takes a reloaded configuration (TalvorApplication::ConfigGeneration moved):
// ResetSettings, the settings read again (or the defaults), AfterReload, the new period, and
// one INFO line per setting that changed (Summary before and after); then the boards that
// joined the pool (IsListed, TakeIn).
// An exception outside the pass is logged with the error prefix, then the stop message.
//
// The pass pipeline (ReadAndAct): the pass's boards are read in parallel on the worker's
// readers until the pass's deadline, then the act step runs board by board in order on what
// answered; a board that failed or is late is told once per change of its state
// (BoardStates), with the shared failure texts and counters.
//
// A derived worker passes its texts to this class, starts m_worker as the last step of its
// constructor with a body that calls RunWorker, and calls StopThread and Join on it first thing
// in its destructor (the thread runs virtual members of the derived object).
// Everything here runs on the worker thread, except the statics, which run on the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <string>
#include <vector>

#include "modules/board_states.hpp"
#include "modules/read_phase.hpp"
#include "modules/settings_changes.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"

class WorkerModule : public icfg::ISerializable
{
public:
    ~WorkerModule() override;

    virtual void LogProperties() const = 0;

protected:
    // When the start message is told: first thing, or once the loop is about to run (nothing
    // at all is told, not even the stop message, when the worker is stopped by then).
    enum class Announce_e
    {
        eAtStart,
        eOnceRunning
    };

    WorkerModule(const WorkerTexts& texts, Announce_e announce);

    // The worker body; the worker's operator()() calls it on its thread with m_worker.
    void RunWorker(WorkerThread& worker);

    // Whether a pass ends between boards once the worker is stopped (its shutdown waits for it),
    // or acts on every board: a read that did something (set a clock) must be told.
    enum class OnStop_e
    {
        eEndBetweenBoards,
        eActOnEveryBoard
    };

    // A pass over URIS, in the act's order: PHASE reads board i with READOF(i) until the pass's
    // deadline, then board by board its state is told and, for a board that answered,
    // ACT(i, label, its result) runs. RESULT is a BoardRead (or derives from it): its look-up
    // tells whether the board answered. An exception from ACT is logged for the board and the
    // next board follows.
    template <typename Result, typename Act>
    void ReadAndAct(ReadPhase<Result>& phase, const std::vector<const bmc::Uri*>& uris,
                    const std::function<typename ReadPhase<Result>::Read(std::size_t)>& readOf,
                    OnStop_e onStop, Act&& act)
    {
        const std::chrono::steady_clock::duration deadline = PassDeadline();
        phase.Run(uris, readOf, deadline);
        const double deadlineSeconds = std::chrono::duration<double>(deadline).count();
        for (std::size_t i = 0; i < uris.size(); ++i)
        {
            const bmc::Uri& uri = *uris[i];
            const std::string label = bmc::BoardLabel(uri);
            try
            {
                if (phase.State(i) == ReadState_e::eLate)
                {
                    m_boardStates.Late(uri, label, deadlineSeconds);
                }
                else if (const Result& result = phase.Get(i);
                         m_boardStates.Report(uri, label, result))
                {
                    act(i, label, result);
                }
            }
            catch (...)
            {
                istd::LogError(bmc::BoardProblemText(label, std::current_exception()));
            }
            if (onStop == OnStop_e::eEndBetweenBoards && m_worker.IsStopped())
            {
                break;
            }
        }
    }
    // How long this pass waits for a board (WorkerThread::ReadDeadline of the period).
    std::chrono::steady_clock::duration PassDeadline() const;

    // The report's first three lines: title, "enabled   = ", "frequency = ", each ending in a
    // newline.
    static std::string ReportHead(const WorkerThread& worker, int frequencySeconds);
    // "enabled" and "frequency" of the summary.
    static SettingsSummary SummaryHead(const WorkerThread& worker, int frequencySeconds);

    virtual void UseDefaultSettings() {} // when the settings were not read
    // The worker's own settings back to their defaults before a reload reads them again; what
    // the passes learnt (previous readings, the table's row) is the worker's to keep.
    virtual void ResetSettings() = 0;
    virtual void AfterSettings() {}                 // runs whatever the settings read gave
    virtual void AfterReload() { AfterSettings(); } // runs what a reload's settings gave
    // The settings in force, one value each; "enabled" and "frequency" come first.
    virtual SettingsSummary Summary() const = 0;
    virtual int FrequencySeconds() const = 0;
    // Once, before the first pass, with the worker's mutex held for eOnceRunning: the worker's
    // lists made, or the worker stopped when it has nothing to do. BOARDSMAYJOIN: a board the
    // pool lists did not answer when the body began (it may join later).
    virtual void BeforeLoop(bool boardsMayJoin) = 0;
    virtual void Pass() = 0;

    // Boards that join the pool after the lists were made: before a pass, once the pool's
    // boards changed, DropLeftBoards runs (for a worker whose lists a reload does not make
    // anew), then TakeIn gets the boards the pool has that IsListed does not know.
    virtual void DropLeftBoards() {}
    virtual bool IsListed(const bmc::Uri& uri) const = 0;
    virtual void TakeIn(const std::vector<bmc::Uri>& joined) = 0;

    WorkerThread m_worker;
    BoardStates m_boardStates{m_worker};

private:
    void TakeInJoinedBoards();
    // At the start of a pass: the settings of a configuration reloaded since the last one.
    void TakeNewSettings(WorkerThread& worker);

    const Announce_e m_announce;
    std::uint64_t m_poolGeneration = 0;
    std::uint64_t m_configGeneration = 0; // of the configuration the settings came from
};
