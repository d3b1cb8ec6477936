// The sensor monitor: once per period it reads the selected sensors of every local board, logs
// threshold crossings, notifies the sensors' registry nodes and appends changed readings to the
// board's sensor log file.
//
// Threads: GetInstance constructs the singleton and starts its worker, which reads the settings
// and runs every pass; nothing else touches the settings, m_sensors or m_logs. StopThread and
// Join are called from the application's thread. Failures inside a pass are caught per sensor
// and per board and logged at error level; the pass goes on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/board_reader.hpp"
#include "modules/module.hpp"
#include "modules/reading_history.hpp"
#include "modules/sensor_faults.hpp"
#include "modules/sensor_logs.hpp"
#include "modules/worker_settings.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/mci/notification.hpp"
#include "platform/mci/tree_node.hpp"

class Monitor : public Module
{
public:
    static constexpr int c_defaultFrequency = 60; // seconds between passes

    // How many nodes below a sensor's node take notifications: "value" and the six limits.
    static constexpr std::size_t c_nodeCount = 7;

    // One monitored sensor and the reading of the previous pass.
    struct SensorData
    {
        bmc::SensorId sensorId = 0;
        bool hasLastValue = false;
        // Bit i: the sensor node's notified child i ("value", then the thresholds in the order of
        // bmc::c_thresholdKinds) was found, for the registry root and board short name
        // m_notifiedBoards holds for the record's board.
        std::uint8_t notifiedNodes = 0;
        double lastValue = 0.0;
    };
    using SensorMap = std::map<bmc::Uri, std::vector<SensorData>>;

    // One reading as the pass judges it: read once with the limits it is judged against, and
    // classified once. The previous reading is classified against the same limits.
    struct ClassifiedReading
    {
        bmc::SensorReading reading;
        double value = 0.0; // reading.Converted()
        bmc::SensorLimits limits;
        int band = bmc::c_bandNoReading;
        int lastBand = bmc::c_bandNoReading; // also when there is no previous reading
    };
    static ClassifiedReading Classify(const bmc::SensorReading& reading,
                                      const bmc::SensorLimits& limits, const SensorData& data);

    // The instance, created (and its worker started) by the first call.
    static Monitor& GetInstance();
    // An instance whose worker is not started: tests and benchmarks drive its passes, or start
    // the worker with StartWorker.
    static std::unique_ptr<Monitor> CreateUnstarted();
    void StartWorker();

    ~Monitor() override; // stops and joins the worker

    // Returns once a running pass has ended; no pass starts afterwards. Idempotent.
    void StopThread();
    void Join();

    std::string GetClassName() const override { return "monitor"; }
    // The names this worker's element may hold, for the configuration check at start.
    static icfg::ElementRule SettingsRule();
    // The common head, the "filter" settings and the sensor lists; false (defaults untouched)
    // when there is not exactly one element.
    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override;
    void LogProperties() const override;

    // Appends SELECTION to OUT, one record per sensor with no previous reading.
    static void Convert(const SensorSelection& selection, SensorMap& out);
    using Module::Convert;

    // True when CLASSIFIED counts as a change against the previous reading in DATA.
    bool Filter(const SensorData& data, const ClassifiedReading& classified) const;
    // One pass over all boards of m_sensors: every board that waits read at once, then board
    // by board in address order (a board that answers at once read then): classify each
    // reading, its column of the line, its messages, its notification, store it; then the
    // board's line.
    void LogSensors();

    // The threshold messages of one reading (thresholds::LogCrossing).
    void LogCriticalValues(const std::string& boardLabel, const bmc::Sensor& sensor,
                           const SensorData& data, const ClassifiedReading& classified) const;

    // The board's log (SensorLogs::Get).
    SensorLog* GetLog(const bmc::Uri& uri, const std::string& header,
                      const std::string& shortName = "");

    void operator()();

    // Read-only views for the application's health report and tests.
    const SensorMap& Sensors() const { return m_sensors; }
    int GetFrequency() const { return m_frequency; }
    bool IsAbsoluteFilter() const { return m_absoluteFilter; }
    bool IsRelativeFilter() const { return m_relativeFilter; }
    double GetRelativeValue() const { return m_relativeValue; }
    bool IsStopped() const { return m_worker.IsStopped(); }

protected:
    void UseDefaultSettings() override;
    void ResetSettings() override;
    // The previous readings of the sensors that stay selected are kept, so the filter goes on.
    void AfterReload() override;
    SettingsSummary Summary() const override;
    bool HasSensors() const override { return !m_sensors.empty(); }
    bool IsListed(const bmc::Uri& uri) const override { return m_sensors.count(uri) != 0; }
    void TakeIn(const std::vector<bmc::Uri>& joined) override;
    int FrequencySeconds() const override { return m_frequency; }
    void Pass() override { LogSensors(); }

private:
    explicit Monitor(bool startThread);
    Monitor() : Monitor(true) {}

    struct BoardPass; // one board's part of a pass

    // The act step on one board that answered.
    void LogBoard(const bmc::Uri& uri, const std::string& label, std::vector<SensorData>& records,
                  const BoardRead& read);
    // The steps of one sensor's reading, in the order the pass runs them.
    void AppendColumns(BoardPass& pass, const SensorData& record, const bmc::Sensor* sensor,
                       const ClassifiedReading* classified) const;
    // At most one notification: on the node of the most severe limit the reading is beyond,
    // else on "value" when it changed; published with the board's others at the board's end.
    // Skipped entirely when nobody subscribes. Errors finding the node are logged, never thrown.
    void EmitNotifications(BoardPass& pass, SensorData& record,
                           const ClassifiedReading& classified);
    // Keeps the reading as the record's last, in the readings cache and, with the board's
    // others at its end, in the reading history (SLOT: the record's place in the board's list).
    void StoreReading(BoardPass& pass, std::size_t slot, SensorData& record,
                      const bmc::Sensor& sensor, const ClassifiedReading& classified);
    void WriteLine(BoardPass& pass);
    // Whether the record's found nodes still belong to this pass's registry and board.
    void CheckNotifiedBoard(BoardPass& pass);

    SensorLogs m_logs;
    SensorFaults m_sensorFaults; // a failing sensor logged once per change
    SensorMap m_sensors;
    SensorMap m_sensorsBeforeReload; // between ResetSettings and AfterReload
    int m_frequency = c_defaultFrequency;
    bool m_absoluteFilter = true;
    bool m_relativeFilter = false;
    double m_relativeValue = 0.0;
    // For each board, the registry root and short name its records' nodes were found for. The
    // tree does not change once published, so a node found stays the answer until the registry
    // root is replaced or the board at the address is another one.
    struct NotifiedBoard
    {
        std::weak_ptr<mci::TreeNode> root;
        std::string shortName;
    };
    std::map<bmc::Uri, NotifiedBoard> m_notifiedBoards;
    // One board's notifications, published together at the board's end.
    std::vector<mci::Notification> m_notifications;
    // Each board's history series, and one board's readings for them, recorded at its end.
    std::map<bmc::Uri, ReadingHistory::BoardSeries> m_historySeries;
    std::vector<ReadingHistory::PassReading> m_historyReadings;
};
