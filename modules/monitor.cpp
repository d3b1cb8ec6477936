// The sensor monitor: settings, the pass, threshold messages, notifications and the board logs.
#include "modules/monitor.hpp"

#include <charconv>
#include <cmath>

#include "modules/reading_history.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/iapp/talvor_application.hpp"
#include "platform/istd/log.hpp"
#include "platform/mci/node.hpp"
#include "platform/mci/notification.hpp"

namespace
{

// The nodes a reading is notified on, below its sensor's node.
constexpr std::size_t c_nodeValue = 0;
constexpr std::size_t c_nodeHnr = 1;
constexpr std::size_t c_nodeHc = 2;
constexpr std::size_t c_nodeHnc = 3;
constexpr std::size_t c_nodeLnr = 4;
constexpr std::size_t c_nodeLc = 5;
constexpr std::size_t c_nodeLnc = 6;
constexpr const char* c_nodeNames[] = {"value", "hnr", "hc", "hnc", "lnr", "lc", "lnc"};
static_assert(std::size(c_nodeNames) == Monitor::c_nodeCount);

// A double as an output stream writes it by default (six significant digits, "%g"), without
// the cost of a stream: the pass formats every reading of the rack.
void AppendNumber(std::string& out, double value)
{
    char buffer[32];
    auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 6);
    out.append(buffer, result.ptr);
}

std::string Number(double value)
{
    std::string text;
    AppendNumber(text, value);
    return text;
}

// The board's address for a message, with bytes that would garble the log shown as \xNN.
std::string Printable(const std::string& text)
{
    static const char* c_hex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text)
    {
        if (c < 0x20 || c == 0x7f)
        {
            out += "\\x";
            out += c_hex[c >> 4];
            out += c_hex[c & 0xf];
        }
        else
        {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Why LABEL cannot be a file name inside the sensors directory; empty when it can.
std::string LabelRefusal(const std::string& label)
{
    if (label.empty())
    {
        return "empty board label";
    }
    if (label == "." || label == "..")
    {
        return "board label \"" + label + "\" names a directory";
    }
    if (label.find('/') != std::string::npos)
    {
        return "board label holds \"/\"";
    }
    if (label.find('\0') != std::string::npos)
    {
        return "board label holds a NUL character";
    }
    return {};
}

} // namespace

Monitor& Monitor::GetInstance()
{
    static Monitor instance;
    return instance;
}

Monitor::Monitor(bool startThread) : m_worker(c_monitorTexts)
{
    if (startThread)
    {
        StartWorker();
    }
}

void Monitor::StartWorker()
{
    m_worker.Start([this] { (*this)(); });
}

Monitor::~Monitor()
{
    m_worker.StopThread();
    m_worker.Join();
}

void Monitor::StopThread()
{
    m_worker.StopThread();
}

void Monitor::Join()
{
    m_worker.Join();
}

void Monitor::operator()()
{
    RunWorker(m_worker);
}

bool Monitor::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    std::shared_ptr<icfg::Element> element = DeserializeCommon(elements, m_worker, m_frequency);
    if (!element)
    {
        return false;
    }
    if (std::shared_ptr<icfg::Element> filter = element->FindChild("filter"))
    {
        if (std::shared_ptr<icfg::Element> absolute = filter->FindChild("absolute"))
        {
            absolute->GetAttrValue<bool>("enabled", m_absoluteFilter);
        }
        if (std::shared_ptr<icfg::Element> relative = filter->FindChild("relative"))
        {
            relative->GetAttrValue<bool>("enabled", m_relativeFilter);
            relative->GetValue<double>(m_relativeValue);
        }
    }
    SensorSelection all;
    GetAllSensors(all);
    Convert(HandleSensorsList(element, all, all), m_sensors);
    return true;
}

void Monitor::UseDefaultSettings()
{
    SensorSelection all;
    GetAllSensors(all);
    Convert(all, m_sensors);
}

void Monitor::Convert(const SensorSelection& selection, SensorMap& out)
{
    for (const auto& [board, ids] : selection)
    {
        std::vector<SensorData>& records = out[board->GetUri()];
        for (bmc::SensorId id : ids)
        {
            records.push_back(SensorData{id, false, 0.0});
        }
    }
}

void Monitor::LogProperties() const
{
    std::string text = ReportHead(m_worker, m_frequency);
    text += std::string(c_indent) + "Monitoring following sensors\n";
    if (m_sensors.empty())
    {
        text += std::string(c_indentNested) + "No sensors found!\n";
    }
    for (const auto& [uri, records] : m_sensors)
    {
        std::string typeName;
        if (const bmc::Board* board = bmc::BoardPool::Instance().GetBoard(uri))
        {
            typeName = istd::EnumMap<bmc::BoardType_e>::items.ToString(board->GetType());
        }
        text += std::string(c_indentNested) + uri.ToString() + "  (" + typeName + ")\n";
        text += c_indentList;
        for (const SensorData& record : records)
        {
            text += " " + std::to_string(record.sensorId);
        }
        text += "\n";
    }
    text +=
        std::string(c_indent) + "absolute filter = " + (m_absoluteFilter ? "true" : "false") + "\n";
    text += std::string(c_indent) + "relative filter = " + (m_relativeFilter ? "true" : "false") +
            " (value = " + Number(m_relativeValue) + ")\n";
    istd::LogInfo(text);
}

bool Monitor::Filter(bmc::Sensor* sensor, const SensorData& data, double value) const
{
    if (m_absoluteFilter)
    {
        const bmc::SensorReading upper = sensor->GetHighNonCritical();
        const bmc::SensorReading lower = sensor->GetLowNonCritical();
        if (upper.IsValid() && value > upper.Converted())
        {
            return true;
        }
        if (lower.IsValid() && lower.Converted() > value)
        {
            return true;
        }
        if (data.hasLastValue && upper.IsValid() && data.lastValue > upper.Converted())
        {
            return true;
        }
        if (data.hasLastValue && lower.IsValid() && lower.Converted() > data.lastValue)
        {
            return true;
        }
    }
    if (m_relativeFilter)
    {
        const bmc::SensorReading nominal = sensor->GetNominal();
        if (nominal.IsValid() && data.hasLastValue &&
            std::fabs(value - data.lastValue) > nominal.Converted() * (m_relativeValue / 100.0))
        {
            return true;
        }
    }
    if (m_absoluteFilter)
    {
        return false;
    }
    return !m_relativeFilter;
}

void Monitor::LogSensors()
{
    if (m_sensors.empty() || m_worker.IsStopped())
    {
        return;
    }
    for (auto& [uri, records] : m_sensors)
    {
        LogBoard(uri, records);
        if (m_worker.IsStopped())
        {
            break;
        }
    }
}

void Monitor::LogBoard(const bmc::Uri& uri, std::vector<SensorData>& records)
{
    BoardScope scope{uri, records, nullptr};
    bmc::VisitBoard(uri,
                    [&](bmc::Board& board, const std::string& label)
                    {
                        // The column header matters only while the board has no log object yet.
                        const bool headerNeeded = m_logs.find(uri) == m_logs.end();
                        std::string header;
                        std::string line;
                        line.reserve(records.size() * 10);
                        bool changed = false;
                        std::string shortName;
                        bool haveShortName = false;
                        std::string idText;
                        for (std::size_t i = 0; i < records.size(); ++i)
                        {
                            SensorData& record = records[i];
                            idText = std::to_string(record.sensorId);
                            if (headerNeeded)
                            {
                                header += i == 0 ? "[TIME];" : ";";
                            }
                            line += ';';
                            bool columnsAdded = false;
                            try
                            {
                                bmc::Sensor* sensor = board.GetSensor(record.sensorId);
                                if (sensor == nullptr)
                                {
                                    columnsAdded = true;
                                    if (headerNeeded)
                                    {
                                        header += "[" + idText + "]";
                                    }
                                    line += "N/A";
                                    istd::LogError(bmc::SensorProblemText(record.sensorId, label));
                                    continue;
                                }
                                const double value = sensor->Read().Converted();
                                if (headerNeeded)
                                {
                                    header += "[" + idText + "]-" + sensor->GetSensorName();
                                }
                                AppendNumber(line, value);
                                columnsAdded = true;

                                changed = Filter(sensor, record, value) || changed;
                                LogCriticalValues(label, sensor, record, value);
                                if (!haveShortName)
                                {
                                    shortName = board.GetShortName();
                                    haveShortName = true;
                                }
                                NotifyReading(sensor, scope, record, shortName, idText, value);
                                record.hasLastValue = true;
                                record.lastValue = value;
                                ReadingHistory::Instance().RecordSensor(shortName, idText, value);
                            }
                            catch (...)
                            {
                                // Keep the column, so later values stay under their own headers.
                                if (!columnsAdded)
                                {
                                    if (headerNeeded)
                                    {
                                        header += "[" + idText + "]";
                                    }
                                    line += "N/A";
                                }
                                istd::LogError(bmc::SensorProblemText(record.sensorId, label) +
                                               bmc::DescribeException(std::current_exception()));
                            }
                        }
                        if (changed)
                        {
                            if (SensorLog* log = GetLog(uri, header))
                            {
                                log->WriteMessage(line);
                            }
                        }
                    });
}

bool Monitor::LogAboveValues(const std::string& boardLabel, bmc::Sensor* sensor,
                             const bmc::SensorReading& limit, const SensorData& data, double value,
                             const std::string& limitLabel) const
{
    if (!limit.IsValid())
    {
        return false;
    }
    const double bound = limit.Converted();
    if (!(value > bound))
    {
        return false;
    }
    if (data.hasLastValue && data.lastValue > bound)
    {
        return false; // already reported
    }
    istd::LogWarning("Sensor value is above " + limitLabel + " (id = " + boardLabel + "[" +
                     std::to_string(sensor->GetSensorId()) + "]:" + sensor->GetSensorName() +
                     "; value = " + Number(value) + " " + sensor->GetSensorUnits() + "; " +
                     limitLabel + " = " + Number(bound) + ")");
    return true;
}

bool Monitor::LogBelowValues(const std::string& boardLabel, bmc::Sensor* sensor,
                             const bmc::SensorReading& limit, const SensorData& data, double value,
                             const std::string& limitLabel) const
{
    if (!limit.IsValid())
    {
        return false;
    }
    const double bound = limit.Converted();
    if (!(bound > value))
    {
        return false;
    }
    if (data.hasLastValue && data.lastValue < bound)
    {
        return false; // already reported
    }
    istd::LogWarning("Sensor value is below " + limitLabel + " (id = " + boardLabel + "[" +
                     std::to_string(sensor->GetSensorId()) + "]:" + sensor->GetSensorName() +
                     "; value = " + Number(value) + " " + sensor->GetSensorUnits() + "; " +
                     limitLabel + " = " + Number(bound) + ")");
    return true;
}

void Monitor::LogCriticalValues(const std::string& boardLabel, bmc::Sensor* sensor,
                                const SensorData& data, double value) const
{
    const bmc::SensorReading upper = sensor->GetHighNonCritical();
    const bmc::SensorReading lower = sensor->GetLowNonCritical();
    if (LogAboveValues(boardLabel, sensor, sensor->GetHighNonRecoverable(), data, value, "HNR") ||
        LogAboveValues(boardLabel, sensor, sensor->GetHighCritical(), data, value, "HC") ||
        LogAboveValues(boardLabel, sensor, upper, data, value, "HNC") ||
        LogBelowValues(boardLabel, sensor, sensor->GetLowNonRecoverable(), data, value, "LNR") ||
        LogBelowValues(boardLabel, sensor, sensor->GetLowCritical(), data, value, "LC") ||
        LogBelowValues(boardLabel, sensor, lower, data, value, "LNC"))
    {
        return;
    }
    const double high = upper.Converted();
    const double low = lower.Converted();
    if (data.hasLastValue && (data.lastValue > high || data.lastValue < low) && low <= value &&
        value <= high)
    {
        istd::LogInfo("Sensor value is is back to normal. (id = " + boardLabel + "[" +
                      std::to_string(sensor->GetSensorId()) + "] - " + sensor->GetSensorName() +
                      ";value = " + Number(value) + " " + sensor->GetSensorUnits() + ")");
    }
}

namespace
{

// The notified node of a reading: the first limit VALUE is beyond, else "value" when the reading
// moved; c_nodeCount when none.
std::size_t NotifiedTarget(bmc::Sensor* sensor, double value, double lastValue)
{
    if (value > sensor->GetHighNonRecoverable().Converted())
    {
        return c_nodeHnr;
    }
    if (value > sensor->GetHighCritical().Converted())
    {
        return c_nodeHc;
    }
    if (value > sensor->GetHighNonCritical().Converted())
    {
        return c_nodeHnc;
    }
    if (sensor->GetLowNonRecoverable().Converted() > value)
    {
        return c_nodeLnr;
    }
    if (sensor->GetLowCritical().Converted() > value)
    {
        return c_nodeLc;
    }
    if (sensor->GetLowNonCritical().Converted() > value)
    {
        return c_nodeLnc;
    }
    if (!istd::Equal(value, lastValue))
    {
        return c_nodeValue;
    }
    return Monitor::c_nodeCount;
}

void EmitOn(std::shared_ptr<mci::TreeNode> node, std::size_t target, double value)
{
    const int type = target == c_nodeValue ? mci::enums::eValueChanged : mci::enums::eLimitExceeded;
    mci::Node(std::move(node), mci::c_noRelPath).Emit(type, istd::Any(value));
}

} // namespace

void Monitor::EmitNotifications(bmc::Sensor* sensor, const std::string& boardShortName,
                                const std::string& sensorIdText, double value,
                                double lastValue) const
{
    // Nobody listens: no limit reads, no node lookup, no notification to build.
    if (!mci::NotificationHub::Instance().HasSubscribers())
    {
        return;
    }
    const std::size_t target = NotifiedTarget(sensor, value, lastValue);
    if (target == c_nodeCount)
    {
        return;
    }
    try
    {
        NotifiedNodes nodes;
        EmitOn(FindNotifiedNode(iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode(),
                                boardShortName, sensorIdText, target, nodes),
               target, value);
    }
    catch (const std::exception& e)
    {
        istd::LogError(std::string("Error at emitting notifications. ") + e.what());
    }
}

void Monitor::NotifyReading(bmc::Sensor* sensor, BoardScope& scope, SensorData& record,
                            const std::string& boardShortName, const std::string& sensorIdText,
                            double value)
{
    if (!mci::NotificationHub::Instance().HasSubscribers())
    {
        return;
    }
    const std::size_t target = NotifiedTarget(sensor, value, record.lastValue);
    if (target == c_nodeCount)
    {
        return;
    }
    try
    {
        if (!scope.root)
        {
            // Once per board and pass: nodes found in another registry, or for another board at
            // this address, are not this pass's answer.
            scope.root = iapp::TalvorApplication::Instance().GetRegistry().GetTreeNode();
            NotifiedBoard& known = m_notifiedBoards[scope.uri];
            if (known.root.lock() != scope.root || known.shortName != boardShortName)
            {
                for (SensorData& each : scope.records)
                {
                    each.nodes.reset();
                }
                known.root = scope.root;
                known.shortName = boardShortName;
            }
        }
        if (!record.nodes)
        {
            record.nodes = std::make_unique<NotifiedNodes>();
        }
        std::shared_ptr<mci::TreeNode> node = (*record.nodes)[target].lock();
        if (!node)
        {
            node =
                FindNotifiedNode(scope.root, boardShortName, sensorIdText, target, *record.nodes);
        }
        EmitOn(std::move(node), target, value);
    }
    catch (const std::exception& e)
    {
        istd::LogError(std::string("Error at emitting notifications. ") + e.what());
    }
}

std::shared_ptr<mci::TreeNode> Monitor::FindNotifiedNode(const std::shared_ptr<mci::TreeNode>& root,
                                                         const std::string& boardShortName,
                                                         const std::string& sensorIdText,
                                                         std::size_t target, NotifiedNodes& nodes)
{
    if (std::shared_ptr<mci::TreeNode> node = nodes[target].lock())
    {
        return node;
    }
    std::shared_ptr<mci::TreeNode> sensorNode = nodes[c_nodeCount].lock();
    if (!sensorNode)
    {
        sensorNode =
            mci::Node(root,
                      mci::c_noRelPath)["boards"][boardShortName]["sensors"]["ID_" + sensorIdText]
                .GetTreeNode();
        nodes[c_nodeCount] = sensorNode;
    }
    std::shared_ptr<mci::TreeNode> node =
        mci::Node(sensorNode, mci::c_noRelPath)[c_nodeNames[target]].GetTreeNode();
    nodes[target] = node;
    return node;
}

SensorLog* Monitor::GetLog(const bmc::Uri& uri, const std::string& header)
{
    auto found = m_logs.find(uri);
    if (found != m_logs.end())
    {
        return &found->second;
    }
    const std::string label = bmc::BoardLabel(uri);
    std::string refusal = LabelRefusal(label);
    if (refusal.empty())
    {
        auto used = m_logLabels.find(label);
        if (used != m_logLabels.end())
        {
            refusal = "its file is used by board " + Printable(used->second.ToString());
        }
    }
    if (!refusal.empty())
    {
        istd::LogWarning("No sensor log file for board " + Printable(uri.ToString()) + ": " +
                         refusal);
        return nullptr;
    }
    const std::string path =
        iapp::TalvorApplication::Instance().LogFileDir() + "/sensors/" + label + ".log";
    auto inserted = m_logs.emplace(uri, SensorLog(path, label, header)).first;
    m_logLabels.emplace(label, uri);
    return &inserted->second;
}
