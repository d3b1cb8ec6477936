// The temperature control worker: table settings and check, the control step and the fan set.
#include "modules/temperature_control.hpp"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <utility>

#include "modules/action_events.hpp"
#include "modules/reading_history.hpp"
#include "platform/bmc/bmc.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/icfg/element.hpp"
#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "registry/fan_hold.hpp"
#include "registry/fan_node.hpp"
#include "registry/fans_node.hpp"

namespace
{

const char* const c_traceFile = "temperature_control";

// Why the fans run at full speed rather than by the table.
const char* const c_disabled = "temperature control is disabled";
const char* const c_noSensors = "no temperature sensor is selected";
const char* const c_tableRefused = "the temperature table was refused";
const char* const c_noTable = "no temperature table is configured";
const char* const c_noFansNode = "there is no fans node (no fan board)";
const char* const c_noReading = "no temperature sensor can be read";
const char* const c_passFailed = "a control pass failed";
const char* const c_workerEnded = "temperature control has stopped";

} // namespace

TemperatureControl& TemperatureControl::GetInstance(const std::shared_ptr<mci::TreeNode>& fansNode)
{
    static TemperatureControl instance(fansNode, true);
    return instance;
}

std::unique_ptr<TemperatureControl>
TemperatureControl::CreateUnstarted(const std::shared_ptr<mci::TreeNode>& fansNode)
{
    return std::unique_ptr<TemperatureControl>(new TemperatureControl(fansNode, false));
}

namespace
{
// What this worker logs through its frame.
constexpr WorkerTexts c_temperatureControlTexts{
    "*Temperature Control process started.",
    "*Temperature Control process stopped",
    "No settings found for Temperature Control module",
    "Configuration for Temperature Control is not available. Using default values",
    "Problem in Temperature Control process - ",
    "Temperature Control settings:",
    "temperature_control",
    "void TemperatureControl::operator()()",
    "fanctl"};
} // namespace

TemperatureControl::TemperatureControl(const std::shared_ptr<mci::TreeNode>& fansNode, bool start)
    : Module(c_temperatureControlTexts), m_fansNode(fansNode)
{
    if (start)
    {
        m_worker.Start([this] { (*this)(); });
    }
}

TemperatureControl::~TemperatureControl()
{
    // Join here, not in the member's destructor: the thread calls our overrides, which must
    // not outlive this part of the object.
    try
    {
        m_worker.StopThread();
        m_worker.Join();
    }
    catch (...)
    {
    }
}

void TemperatureControl::operator()()
{
    RunWorker(m_worker);
    // A worker that ends by itself leaves nobody to drive the fans; the stop path sets them
    // itself, and a control that never ran has already set them.
    if (!m_stopping.load() && !IsIdle())
    {
        SetFansToMaximumBecause(c_workerEnded);
    }
}

void TemperatureControl::StopThread()
{
    m_stopping.store(true);
    m_worker.StopThread();
}

std::string TemperatureControl::GetFullSpeedReason() const
{
    std::lock_guard lock(m_stateMutex);
    return m_fullSpeedReason;
}

int TemperatureControl::GetCurrentRow() const
{
    return m_shownRow.load();
}

void TemperatureControl::SetFansNode(const std::shared_ptr<mci::TreeNode>& fansNode)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_fansNode = fansNode;
    }
    // A running control drives them from its next pass; one that does not run never will.
    if (IsIdle())
    {
        SetFansToMaximumBecause(GetFullSpeedReason());
    }
}

void TemperatureControl::ReleaseFans(const std::string& reason) noexcept
{
    try
    {
        m_worker.RunBetweenPasses(
            [this, &reason]
            {
                SetFansToMaximumBecause(reason);
                std::lock_guard lock(m_stateMutex);
                m_fansNode.reset();
            });
    }
    catch (...)
    {
        // Only a broken mutex throws here; the fans were not written then.
    }
}

std::shared_ptr<mci::TreeNode> TemperatureControl::FansNodeRef() const
{
    std::lock_guard lock(m_stateMutex);
    return m_fansNode.lock();
}

void TemperatureControl::SetReason(const std::string& reason)
{
    {
        std::lock_guard lock(m_stateMutex);
        m_fullSpeedReason = reason;
    }
    m_shownRow.store(reason.empty() && !m_tempFansTable.Empty() ? static_cast<int>(m_currentRow)
                                                                : -1);
    action_events::FansFullSpeedReason(reason);
}

bool TemperatureControl::IsIdle() const
{
    std::lock_guard lock(m_stateMutex);
    return m_idle;
}

void TemperatureControl::SetFansToMaximumBecause(const std::string& reason) noexcept
{
    try
    {
        SetReason(reason);
        const std::shared_ptr<mci::TreeNode> fans = FansNodeRef();
        if (!fans)
        {
            istd::LogWarning("Fans can't be set to maximum speed (" + reason + "): no fans node.");
            return;
        }
        istd::LogWarning("Fans are set to maximum speed: " + reason + ".");
        SetEveryFanToMaximum(fans);
    }
    catch (...)
    {
        // Logging failed; the writes above are what matters and never throw.
    }
}

void TemperatureControl::Join()
{
    m_worker.Join();
}

icfg::ElementRule TemperatureControl::SettingsRule()
{
    return WorkerSettingsRule("temperature_control", {true, {FanTable::SettingsRule()}});
}

bool TemperatureControl::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    const std::shared_ptr<icfg::Element> element =
        DeserializeCommon(elements, m_worker, m_frequency);
    if (!element)
    {
        return false;
    }
    m_configuredTable = FanTable::FromSettings(*element);
    m_tempFansTable = m_configuredTable; // judged once the sensors are known

    SensorSelection temperatures;
    GetTemperatureSensors(temperatures);
    m_sensors.clear();
    Convert(HandleSensorsList(element, temperatures, temperatures), m_sensors);
    return true;
}

void TemperatureControl::TakeIn(const std::vector<bmc::Uri>& joined)
{
    // By the same lists as at start; without settings, the defaults.
    SensorSelection temperatures;
    GetTemperatureSensors(temperatures, &joined);
    const std::size_t before = m_sensors.size();
    // A table that drove the fans and still holds keeps its row.
    const bool driving = before != 0 && !m_tempFansTable.Empty();
    Convert(HandleSensorsList(Settings(), temperatures, temperatures), m_sensors);
    if (m_sensors.size() == before)
    {
        return;
    }
    // New sensors bring their thresholds: the table is judged again by the lowest of them all,
    // and a control that had nothing to control now has.
    istd::LogInfo(ReportSensorBlock(m_sensors));
    JudgeTable(driving);
    DecideFullSpeed("");
}

void TemperatureControl::ResetSettings()
{
    m_frequency = 60;
    m_configuredTable = {};
}

void TemperatureControl::AfterReload()
{
    const std::vector<FanTable::Row> before = m_tempFansTable.Rows();
    JudgeTable(true);
    const std::vector<FanTable::Row>& rows = m_tempFansTable.Rows();
    const bool sameTable = before == rows;
    if (!sameTable && !rows.empty() && m_lastMaxTemp < 0.0)
    {
        m_currentRow = static_cast<std::uint32_t>(rows.size() - 1); // as at start
    }
    else if (!sameTable && !rows.empty())
    {
        // The first row that holds the last temperature, else the one below or above it.
        m_currentRow = static_cast<std::uint32_t>(m_tempFansTable.RowOf(m_lastMaxTemp));
    }
    DecideFullSpeed(m_worker.IsStopped() && !m_stopping.load() ? c_disabled : "");
}

SettingsSummary TemperatureControl::Summary() const
{
    SettingsSummary summary = SummaryHead(m_worker, m_frequency);
    const std::string table = m_configuredTable.Text();
    summary.push_back({"sensors", SelectionValue(m_sensors)});
    summary.push_back({"fan table", PlainValue(table.empty() ? "none" : table)});
    return summary;
}

void TemperatureControl::UseDefaultSettings()
{
    m_sensors = TemperatureSensorList();
}

void TemperatureControl::AfterSettings()
{
    JudgeTable(false);
    // Decided before the report, so its "Fans are set to maximum speed" is true when written.
    // A stop that came first is the daemon's: its own step sets the fans.
    const bool disabled = m_worker.IsStopped() && !m_stopping.load();
    DecideFullSpeed(disabled ? c_disabled : "");
}

void TemperatureControl::JudgeTable(bool keepRow)
{
    m_tempFansTable = m_configuredTable;
    m_tableReason = m_tempFansTable.Empty() ? c_noTable : "";
    // Without a sensor there is no threshold to judge it by; it is judged when sensors come.
    const std::optional<FanTable::Fault> fault =
        m_sensors.empty() ? std::nullopt : m_tempFansTable.FindFault(LowestHighNonCritical());
    if (fault)
    {
        istd::LogWarning((fault->where.empty() ? "" : fault->where + ": ") + fault->text);
        istd::LogError("Errors in temperature to fans conversion table!");
        m_tempFansTable = {};
        m_tableReason = c_tableRefused;
    }
    // Else the top row, the fastest. For an empty table this wraps to the largest value, which
    // Control never uses.
    if (!keepRow || m_tempFansTable.Empty())
    {
        m_currentRow = static_cast<std::uint32_t>(m_tempFansTable.Rows().size() - 1);
    }
}

void TemperatureControl::DecideFullSpeed(const std::string& disabledReason)
{
    const bool idle = !disabledReason.empty() || m_sensors.empty();
    {
        std::lock_guard lock(m_stateMutex);
        m_idle = idle;
    }
    std::string reason = !disabledReason.empty() ? disabledReason
                         : m_sensors.empty()     ? c_noSensors
                                                 : m_tableReason;
    if (reason.empty() && !FansNodeRef())
    {
        reason = c_noFansNode;
    }
    if (reason.empty() || m_stopping.load())
    {
        SetReason(reason);
        return;
    }
    if (reason != GetFullSpeedReason())
    {
        SetFansToMaximumBecause(reason);
    }
}

void TemperatureControl::LogProperties() const
{
    std::ostringstream report;
    report << ReportHead(m_worker, m_frequency)
           << ReportSensorBlock(m_sensors, "Controlling following sensors");
    report << c_indent << "Temperature to fans conversion table\n";
    for (const FanTable::Row& row : m_tempFansTable.Rows())
    {
        report << c_indentNested << row.lower << ", " << row.upper << " -> " << row.rpm << "\n";
    }
    // The table's own verdict: empty or refused. Any other reason for full speed is told as
    // what it is, under a table that is fine.
    const std::string reason = GetFullSpeedReason();
    if (m_tempFansTable.Empty() || !m_tableReason.empty())
    {
        report << c_indentNested << "Fans are set to maximum speed\n";
    }
    else if (!reason.empty())
    {
        report << c_indentNested << "Fans run at full speed: " << reason << "\n";
    }
    istd::LogInfo(report.str());
}

double TemperatureControl::GetMaxTemp()
{
    double result = -1.0;
    // Limits too: the readings cache keeps the band of what temperature control read. A late
    // board is one whose sensors could not be read.
    ReadAndActPerSensor(m_sensors,
                        [&result](const bmc::SensorAt&, const SensorRead& read, int)
                        {
                            if (read.reading.IsValid() && read.reading.Converted() > result)
                            {
                                result = read.reading.Converted();
                            }
                        });
    return result;
}

void TemperatureControl::Control()
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);

    const std::uint32_t oldSpeed = GetReferenceFanSpeed();
    if (const auto fans = std::dynamic_pointer_cast<FansNode>(FansNodeRef()))
    {
        fans->RefreshMeasuredSpeeds(); // once a pass, for /metrics
    }
    // The page's plot of the fans: the reference they ran at since the last pass.
    ReadingHistory::Instance().Record(
        "fans", oldSpeed == c_noFansSpeed ? std::nan("") : static_cast<double>(oldSpeed));
    double t = GetMaxTemp();
    m_lastMaxTemp = t;
    std::uint32_t newSpeed = c_maxSpeed;

    std::string reason;
    if (t < 0.0)
    {
        istd::LogWarning("Can not read value from any temperature sensor.");
        reason = c_noReading;
    }
    else if (m_tempFansTable.Empty())
    {
        istd::LogWarning("User did not specify valid temperature ranges.");
        reason = m_tableReason;
    }
    else
    {
        const std::vector<FanTable::Row>& rows = m_tempFansTable.Rows();
        const FanTable::Row& row = rows[m_currentRow];
        if (static_cast<double>(row.lower) > t)
        {
            if (m_currentRow > 0)
            {
                --m_currentRow;
                newSpeed = rows[m_currentRow].rpm;
            }
            else
            {
                std::ostringstream warning;
                warning << "Temperature: " << t << " is below min fan speed range: " << row.rpm
                        << ".";
                istd::LogWarning(warning.str());
                newSpeed = c_minSpeed;
            }
        }
        else if (t > static_cast<double>(row.upper))
        {
            if (m_currentRow + 1 < rows.size())
            {
                ++m_currentRow;
                newSpeed = rows[m_currentRow].rpm;
            }
            else
            {
                std::ostringstream warning;
                warning << "Temperature: " << t << " is above max fan speed range: " << row.rpm
                        << "."
                        << " Will be set to max speed: " << c_maxSpeed;
                istd::LogWarning(warning.str());
                newSpeed = c_maxSpeed;
            }
        }
        else
        {
            newSpeed = row.rpm;
        }
    }

    // A speed a client holds stays, unless safety asks for full speed.
    if (!FanHold::Instance().IsHeld() || newSpeed == c_maxSpeed)
    {
        SetFansSpeed(newSpeed, oldSpeed, &t);
    }
    SetReason(reason.empty() && !FansNodeRef() ? c_noFansNode : reason);
}

std::uint32_t TemperatureControl::GetReferenceFanSpeed() const
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);

    const std::shared_ptr<FansNode> fans = std::dynamic_pointer_cast<FansNode>(FansNodeRef());
    if (!fans)
    {
        istd::LogWarning("Fans node not valid. Returning maximum.");
        return c_noFansSpeed;
    }

    const std::vector<double> speeds = fans->GetReferenceFansSpeed();
    if (speeds.empty())
    {
        return 0;
    }
    // A leading 0 (a fan that reads back no speed) is accepted as the starting value.
    double previous = 0.0;
    for (const double speed : speeds)
    {
        if (!istd::Equal(speed, previous) && !istd::Equal(previous, 0.0))
        {
            return 0;
        }
        previous = speed;
    }
    return static_cast<std::uint32_t>(std::lround(previous));
}

void TemperatureControl::SetFansSpeed(std::uint32_t newSpeed, std::uint32_t oldSpeed,
                                      double* maxTemp)
{
    istd::TraceFnc trace(istd::ThisFncName(), c_traceFile, __LINE__);

    const std::shared_ptr<mci::TreeNode> fans = FansNodeRef();
    // After a refused write the fans are written again even at the speed they read back, so
    // what they took is known anew.
    const auto group = std::dynamic_pointer_cast<FansNode>(fans);
    if (IsRpmEqual(newSpeed, oldSpeed) && (!group || group->WriteFault().empty()))
    {
        return;
    }
    if (!fans)
    {
        istd::LogWarning("Fans node not valid. Can't set fan speed.");
        return;
    }
    fans->Set(static_cast<double>(newSpeed), 0, mci::c_noRelPath);

    std::ostringstream text;
    text << "Fans changed from " << oldSpeed << " RPM to " << newSpeed << " RPM.";
    if (maxTemp != nullptr)
    {
        text << " (Max temperature is " << *maxTemp << ")";
    }
    istd::LogStateChange(istd::LogLevel_e::eInfo, text.str());
}

bool TemperatureControl::IsRpmEqual(unsigned int newSpeed, unsigned int oldSpeed)
{
    const std::uint16_t newCount = FanNode::RpmToRaw(static_cast<double>(newSpeed));
    std::uint16_t oldCount = 0;
    try
    {
        oldCount = FanNode::RpmToRaw(static_cast<double>(oldSpeed));
    }
    catch (const std::exception&)
    {
        // No count to compare with: the fans must be driven to the new speed.
        return false;
    }
    return newCount == oldCount;
}

void TemperatureControl::Pass()
{
    if (IsIdle())
    {
        return; // nothing selected yet: the fans are at full speed until a board brings some
    }
    try
    {
        Control();
    }
    catch (...)
    {
        SetReason(c_passFailed);
        if (const std::shared_ptr<mci::TreeNode> fans = FansNodeRef())
        {
            istd::LogWarning("Fan speed control failed: fans are set to maximum speed.");
            SetEveryFanToMaximum(fans);
        }
        throw;
    }
}

FanWrites
TemperatureControl::SetEveryFanToMaximum(const std::shared_ptr<mci::TreeNode>& fans) noexcept
{
    const auto group = std::dynamic_pointer_cast<FansNode>(fans);
    FanWrites writes = group ? group->SetEachFan(c_maxSpeed) : FanWrites{};
    try
    {
        for (const FanNotSet& fan : writes.notSet)
        {
            istd::LogError("Can't set fan " + fan.name + " to maximum speed: " + fan.failure);
        }
    }
    catch (...)
    {
        // Logging failed; what was written stays counted as it is.
    }
    return writes;
}

TemperatureControl::FansAtShutdown_e TemperatureControl::SetFansToMaximumAtShutdown() noexcept
{
    try
    {
        std::uint32_t oldSpeed = 0;
        try
        {
            oldSpeed = GetReferenceFanSpeed();
        }
        catch (const std::exception& e)
        {
            istd::LogError(std::string("Can't read fans reference speed: ") + e.what());
        }
        catch (...)
        {
            istd::LogError("Can't read fans reference speed: Unknown exception.");
        }

        const std::shared_ptr<mci::TreeNode> fans = FansNodeRef();
        if (!fans)
        {
            istd::LogWarning("Fans node not valid. Can't set fan speed.");
            return FansAtShutdown_e::eNoFansNode;
        }

        const FanWrites writes = SetEveryFanToMaximum(fans);
        if (writes.notSet.empty())
        {
            if (writes.written > 0 && !IsRpmEqual(c_maxSpeed, oldSpeed))
            {
                std::ostringstream text;
                text << "Fans changed from " << oldSpeed << " RPM to " << c_maxSpeed << " RPM.";
                istd::LogInfo(text.str());
            }
            return writes.written > 0 ? FansAtShutdown_e::eAllSet : FansAtShutdown_e::eNoFansNode;
        }
        // Each fan not set was logged; the summary never counts them as set.
        istd::LogError(writes.NotSetText(c_maxSpeed));
    }
    catch (...)
    {
        // The stop path must not throw; the failures above are already logged.
    }
    return FansAtShutdown_e::eNotAllSet;
}
