// The base of the sensor-driven workers (Monitor, DamageProtection, TemperatureControl): the
// worker frame (WorkerModule) with the selection of sensors from the configuration, and the pass
// over the selected sensors: the boards that joined are taken in, the selected boards are read
// with their sensors in parallel until the pass's deadline, and the act step runs board by board
// in the selection's order on what answered.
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
#include "modules/sensor_selection.hpp"
#include "modules/worker_module.hpp"

class Module : public WorkerModule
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

protected:
    explicit Module(const WorkerTexts& texts);

    // A pass over SENSORS (a map from bmc::Uri to a list; IDOF gives an element's sensor): the
    // boards read with their limits until the deadline, then board by board in the map's order
    // its state told and, for a board that answered, ACT(uri, label, list, read). An exception
    // from ACT is logged for the board and the next board follows. Ends between boards once
    // the worker is stopped.
    template <typename Map, typename IdOf, typename Act>
    void ReadAndAct(Map& sensors, IdOf idOf, Act&& act)
    {
        m_reader.Select(sensors, idOf, true);
        auto entry = sensors.begin();
        std::size_t at = 0;
        WorkerModule::ReadAndAct(m_reader.Phase(), m_reader.Uris(), m_reader.ReadOf(),
                                 OnStop_e::eEndBetweenBoards,
                                 [&](std::size_t i, const std::string& label, const BoardRead& read)
                                 {
                                     std::advance(entry, i - at);
                                     at = i;
                                     act(entry->first, label, entry->second, read);
                                 });
    }
    // The same per sensor: VISIT(sensor, its read, its band) for each sensor read of a board
    // that answered, the readings kept in the readings cache; a sensor's failure is logged with
    // the shared texts and the next sensor follows.
    void ReadAndActPerSensor(
        const UriSensorList& sensors,
        const std::function<void(const bmc::SensorAt&, const SensorRead&, int band)>& visit);

    // The common head of Deserialize: exactly one element (else the no-settings message and
    // null), then "enabled" and "frequency". Returns the element for the module's own steps.
    std::shared_ptr<icfg::Element>
    DeserializeCommon(const std::vector<std::shared_ptr<icfg::Element>>& elements,
                      WorkerThread& worker, int& frequencySeconds);
    // The module's element as the settings read found it; null when the defaults were used.
    const std::shared_ptr<icfg::Element>& Settings() const { return m_settings; }

    // The "Controlling following sensors" block over SENSORS (HEADING replaces those words),
    // every line ending in a newline. Throws istd::Exception("invalid value") for a board type
    // without a name.
    static std::string
    ReportSensorBlock(const UriSensorList& sensors,
                      const std::string& heading = "Controlling following sensors");

    void UseDefaultSettings() override = 0; // the default sensor list
    virtual bool HasSensors() const = 0;
    // A module without sensors stops, unless boards may still join.
    void BeforeLoop(bool boardsMayJoin) override;

private:
    std::shared_ptr<icfg::Element> m_settings;
    BoardReader m_reader;
};
