// The base of the sensor-driven workers (Monitor, DamageProtection, TemperatureControl): the
// worker body they share, and the selection of sensors from the configuration.
//
// A module is its settings (Deserialize plus its own defaults), its report lines and its act
// step; this class runs them in the shared order on the module's WorkerThread:
//   start message; read settings (false: defaults-used message, UseDefaultSettings);
//   AfterSettings; LogProperties; lock; no sensors: stop; loop of Pass and wait; stop message.
// Each pass first takes a reloaded configuration (TalvorApplication::ConfigGeneration moved):
// ResetSettings, the settings read again (or the defaults), AfterReload, the new period, and
// one INFO line per setting that changed (Summary before and after).
// An exception outside the pass is logged with the error prefix, then the stop message.
//
// The pass is the frame's too (ReadAndAct): the boards that joined are taken in, the selected
// boards are read in parallel until the pass's deadline, and the act step runs board by board
// in the selection's order on what answered; a board that failed or is late is told once per
// change of its state (BoardStates), with the shared failure texts and counters.
//
// A derived module passes its texts to this class, starts m_worker as the last step of its
// constructor with a body that calls RunWorker, and calls StopThread and Join on it first thing
// in its destructor (the thread runs virtual members of the derived object).
// Everything here runs on the worker thread, except the statics, which run on the caller's.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/board_states.hpp"
#include "modules/sensor_selection.hpp"
#include "modules/settings_changes.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/icfg/configuration.hpp"
#include "platform/istd/log.hpp"

class Module : public icfg::ISerializable
{
public:
    ~Module() override;

    // Every sensor / every temperature sensor (type 2) of every local board (of the boards at
    // URIS when given), added to OUT.
    static void GetAllSensors(SensorSelection& out, const std::vector<bmc::Uri>* uris = nullptr);
    static void GetTemperatureSensors(SensorSelection& out,
                                      const std::vector<bmc::Uri>* uris = nullptr);
    // The selection after the "sensors" include/exclude lists of ELEMENT.
    static SensorSelection HandleSensorsList(const std::shared_ptr<icfg::Element>& element,
                                             const SensorSelection& available,
                                             const SensorSelection& defaults);
    // Appends SELECTION to OUT by board address.
    static void Convert(const SensorSelection& selection, UriSensorList& out);
    // Every temperature sensor of every local board, by address: the default list of the
    // workers that protect and cool.
    static UriSensorList TemperatureSensorList();

    virtual void LogProperties() const = 0;

protected:
    explicit Module(const WorkerTexts& texts);

    // The worker body; the module's operator()() calls it on its thread.
    void RunWorker(WorkerThread& worker);

    // A pass over SENSORS (a map from bmc::Uri to a list; IDOF gives an element's sensor): the
    // boards read with their limits until the deadline, then board by board in the map's order
    // its state told and, for a board that answered, ACT(uri, label, list, read). An exception
    // from ACT is logged for the board and the next board follows. Ends between boards once
    // the worker is stopped.
    template <typename Map, typename IdOf, typename Act>
    void ReadAndAct(Map& sensors, IdOf idOf, Act&& act)
    {
        const BoardReader::Reads reads = m_reader.ReadSelected(sensors, idOf, true, PassDeadline());
        std::size_t i = 0;
        for (auto& [uri, list] : sensors)
        {
            const BoardRead& read = reads[i++];
            const std::string label = bmc::BoardLabel(uri);
            try
            {
                if (m_boardStates.Report(uri, label, read))
                {
                    act(uri, label, list, read);
                }
            }
            catch (...)
            {
                istd::LogError(bmc::BoardProblemText(label, std::current_exception()));
            }
            if (m_worker.IsStopped())
            {
                break;
            }
        }
    }
    // The same per sensor: VISIT(sensor, its read, its band) for each sensor read of a board
    // that answered, the readings kept in the readings cache; a sensor's failure is logged with
    // the shared texts and the next sensor follows.
    void ReadAndActPerSensor(
        const UriSensorList& sensors,
        const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit);
    // How long this pass waits for a board (WorkerThread::ReadDeadline of the period).
    std::chrono::steady_clock::duration PassDeadline() const;

    // The common head of Deserialize: exactly one element (else the no-settings message and
    // null), then "enabled" and "frequency". Returns the element for the module's own steps.
    std::shared_ptr<icfg::Element>
    DeserializeCommon(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                      WorkerThread& worker, int& frequencySeconds);
    // The module's element as the settings read found it; null when the defaults were used.
    const std::shared_ptr<icfg::Element>& Settings() const { return m_settings; }

    // The report's first three lines: title, "enabled   = ", "frequency = ", each ending in a
    // newline.
    static std::string ReportHead(const WorkerThread& worker, int frequencySeconds);
    // The "Controlling following sensors" block over SENSORS (HEADING replaces those words),
    // every line ending in a newline. Throws istd::Exception("invalid value") for a board type
    // without a name.
    static std::string
    ReportSensorBlock(const UriSensorList& sensors,
                      const std::string& heading = "Controlling following sensors");

    virtual void UseDefaultSettings() = 0; // the default sensor list, when settings were not read
    // The module's own settings back to their defaults before a reload reads them again; what
    // the passes learnt (previous readings, the table's row) is the module's to keep.
    virtual void ResetSettings() = 0;
    virtual void AfterReload() { AfterSettings(); } // runs what a reload's settings gave
    // The settings in force, one value each; "enabled" and "frequency" come first.
    virtual SettingsSummary Summary() const = 0;
    // "enabled" and "frequency" of the summary.
    static SettingsSummary SummaryHead(const WorkerThread& worker, int frequencySeconds);
    virtual void AfterSettings() {} // runs whatever the settings read gave
    virtual bool HasSensors() const = 0;
    virtual int FrequencySeconds() const = 0;
    virtual void Pass() = 0;

    // Boards that join the pool after the settings were read: before a pass, once the pool's
    // boards changed, TakeIn gets the boards the pool has that IsListed does not know, to select
    // their sensors by the same settings.
    virtual bool IsListed(const bmc::Uri& uri) const = 0;
    virtual void TakeIn(const std::vector<bmc::Uri>& joined) = 0;

private:
    void TakeInJoinedBoards();
    // At the start of a pass: the settings of a configuration reloaded since the last one.
    void TakeNewSettings(WorkerThread& worker);

    std::shared_ptr<icfg::Element> m_settings;
    std::uint64_t m_poolGeneration = 0;
    std::uint64_t m_configGeneration = 0; // of the configuration the settings came from

protected:
    WorkerThread m_worker;

private:
    BoardStates m_boardStates{m_worker};
    BoardReader m_reader;
};
