// The sensor monitor: once per period it reads the selected sensors of every local board, logs
// threshold crossings, notifies the sensors' registry nodes and appends changed readings to the
// board's sensor log file.
//
// Threads: GetInstance constructs the singleton and starts its worker, which reads the settings
// and runs every pass; nothing else touches the settings, m_sensors or m_logs. StopThread and
// Join are called from the application's thread. Failures inside a pass are caught per sensor
// and per board and logged at error level; the pass goes on.
#pragma once

#include <array>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "modules/module.hpp"
#include "modules/sensor_log.hpp"
#include "modules/worker_thread.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/mci/tree_node.hpp"

class Monitor : public Module
{
public:
    // How many nodes below a sensor's node take notifications: "value" and the six limits.
    static constexpr std::size_t c_nodeCount = 7;
    // The notified nodes of one sensor as found so far: the children above in the order "value",
    // "hnr", "hc", "hnc", "lnr", "lc", "lnc", then the sensor's own node. Empty until first
    // needed; weak, the registry owns its nodes.
    using NotifiedNodes = std::array<std::weak_ptr<mci::TreeNode>, c_nodeCount + 1>;

    // One monitored sensor and the reading of the previous pass.
    struct SensorData
    {
        bmc::SensorId sensorId = 0;
        bool hasLastValue = false;
        double lastValue = 0.0;
        // Kept with the record so a pass finds them without a lookup; valid for the registry
        // root and board short name m_notifiedBoards holds for the record's board. Apart, and
        // made at the first notification, so a pass nobody listens to reads small records.
        std::unique_ptr<NotifiedNodes> nodes{};
    };
    using SensorMap = std::map<bmc::Uri, std::vector<SensorData>>;

    // The instance, created (and its worker started) by the first call.
    static Monitor& GetInstance();

    ~Monitor() override; // stops and joins the worker

    // Returns once a running pass has ended; no pass starts afterwards. Idempotent.
    void StopThread();
    void Join();

    std::string GetClassName() const override { return "monitor"; }
    // The common head, the "filter" settings and the sensor lists; false (defaults untouched)
    // when there is not exactly one element.
    bool Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements) override;
    void LogProperties() const override;

    // Appends SELECTION to OUT, one record per sensor with no previous reading.
    static void Convert(const SensorSelection& selection, SensorMap& out);
    using Module::Convert;

    // True when VALUE counts as a change against the previous reading in DATA.
    bool Filter(bmc::Sensor* sensor, const SensorData& data, double value) const;
    // One pass over all boards of m_sensors.
    void LogSensors();

    // The crossing messages of one reading; true when a warning was logged.
    bool LogAboveValues(const std::string& boardLabel, bmc::Sensor* sensor,
                        const bmc::SensorReading& limit, const SensorData& data, double value,
                        const std::string& limitLabel) const;
    bool LogBelowValues(const std::string& boardLabel, bmc::Sensor* sensor,
                        const bmc::SensorReading& limit, const SensorData& data, double value,
                        const std::string& limitLabel) const;
    void LogCriticalValues(const std::string& boardLabel, bmc::Sensor* sensor,
                           const SensorData& data, double value) const;
    // At most one notification: on the node of the most severe limit VALUE is beyond, else on
    // "value" when it differs from LASTVALUE. Skipped entirely when nobody subscribes. Errors
    // finding the node or emitting are logged, never thrown.
    void EmitNotifications(bmc::Sensor* sensor, const std::string& boardShortName,
                           const std::string& sensorIdText, double value, double lastValue) const;

    // The board's log, created on first use with HEADER. Null when the board's label cannot name
    // a file (empty, ".", "..", "/" or NUL in it, or a file another board already uses): then a
    // warning is logged and no file is touched.
    SensorLog* GetLog(const bmc::Uri& uri, const std::string& header);

    void operator()();

    // Read-only views for the application's health report and tests.
    const SensorMap& Sensors() const { return m_sensors; }
    int GetFrequency() const { return m_frequency; }
    bool IsAbsoluteFilter() const { return m_absoluteFilter; }
    bool IsRelativeFilter() const { return m_relativeFilter; }
    double GetRelativeValue() const { return m_relativeValue; }
    bool IsStopped() const { return m_worker.IsStopped(); }

protected:
    // startThread false: a monitor whose passes the caller drives (tests, benchmarks), or
    // whose worker it starts itself with StartWorker once fully constructed.
    explicit Monitor(bool startThread);
    void StartWorker();

    void UseDefaultSettings() override;
    bool HasSensors() const override { return !m_sensors.empty(); }
    int FrequencySeconds() const override { return m_frequency; }
    void Pass() override { LogSensors(); }

private:
    Monitor() : Monitor(true) {}

    // What the notifications of one board's pass need, fetched at its first notification.
    struct BoardScope
    {
        const bmc::Uri& uri;
        std::vector<SensorData>& records;
        std::shared_ptr<mci::TreeNode> root; // the application's registry; null until fetched
    };

    void LogBoard(const bmc::Uri& uri, std::vector<SensorData>& records);
    // EmitNotifications for RECORD, its nodes looked up only the first time they are needed.
    void NotifyReading(bmc::Sensor* sensor, BoardScope& scope, SensorData& record,
                       const std::string& boardShortName, const std::string& sensorIdText,
                       double value);
    // The node TARGET (an index into NotifiedNodes) of "boards"/SHORT/"sensors"/"ID_"+ID below
    // ROOT, taken from NODES when there and stored into it when found; throws when there is none.
    static std::shared_ptr<mci::TreeNode>
    FindNotifiedNode(const std::shared_ptr<mci::TreeNode>& root, const std::string& boardShortName,
                     const std::string& sensorIdText, std::size_t target, NotifiedNodes& nodes);

    std::map<bmc::Uri, SensorLog> m_logs;
    // Label of every board that has a log object, so two addresses never share a file.
    std::map<std::string, bmc::Uri> m_logLabels;
    SensorMap m_sensors;
    int m_frequency = 60;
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
    WorkerThread m_worker;
};
