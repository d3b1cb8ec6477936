// The base of the sensor-driven workers (Monitor, DamageProtection, TemperatureControl): the
// worker body they share, and the selection of sensors from the configuration.
//
// A module is its settings (Deserialize plus its own defaults), its report lines and its pass;
// this class runs them in the shared order on the module's WorkerThread:
//   start message; read settings (false: defaults-used message, UseDefaultSettings);
//   AfterSettings; LogProperties; lock; no sensors: stop; loop of Pass and wait; stop message.
// An exception outside the pass is logged with the error prefix, then the stop message.
//
// A derived module declares its WorkerThread after its settings, starts it as the last step of
// its constructor with a body that calls RunWorker, and calls StopThread and Join on it first
// thing in its destructor (the thread runs virtual members of the derived object).
// Everything here runs on the worker thread, except the statics, which run on the caller's.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "modules/sensor_selection.hpp"
#include "modules/worker_thread.hpp"
#include "platform/icfg/configuration.hpp"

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
    // The worker body; the module's operator()() calls it on its thread.
    void RunWorker(WorkerThread& worker);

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
    virtual void AfterSettings() {}        // runs whatever the settings read gave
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

    std::shared_ptr<icfg::Element> m_settings;
    std::uint64_t m_poolGeneration = 0;
};
