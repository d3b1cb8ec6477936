// Damage protection: acts on every protected sensor that reads above its HNR.
#include "modules/damage_protection.hpp"

#include <algorithm>
#include <sstream>

#include "modules/action_events.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"

// Switches off hardware whose protected sensors read above the upper non-recoverable threshold.
// Settings fill the sensor list and the guard's limits; each pass then reads the listed sensors
// and hands those in the top band to ProtectSensor. That builds one ProtectionRecord, which
// Command completes with an outcome and Finish stores, logs and sends as events. The guard carries
// state from pass to pass, so its counts and hold-offs decide whether a high reading leads to a
// warning, a command or nothing.
DamageProtection& DamageProtection::GetInstance()
{
    // Built on the first call, which also starts the worker thread; C++ runs this initialisation
    // once even when several threads call together.
    static DamageProtection instance(true);
    return instance;
}

std::unique_ptr<DamageProtection> DamageProtection::CreateUnstarted()
{
    return std::unique_ptr<DamageProtection>(new DamageProtection(false));
}

namespace
{
// What this worker logs through its frame.
constexpr WorkerTexts c_damageProtectionTexts{
    "*Damage Protection process started.",
    "*Damage Protection process stopped",
    "No settings found for Damage Protection module",
    "Configuration for Damage Protection is not available. Using default values",
    "Problem in Damage Protection process - ",
    "Damage Protection settings:",
    "damage_protection",
    "void DamageProtection::operator()()",
    "protect"};
} // namespace

DamageProtection::DamageProtection(bool start) : Module(c_damageProtectionTexts)
{
    if (start)
    {
        // Started from the constructor body, when the sensor list, the frequency and the guard are
        // already initialised for the thread to use.
        m_worker.Start([this] { (*this)(); });
    }
}

DamageProtection::~DamageProtection()
{
    // The thread must end here and not in the base destructor: it uses this class's members and
    // overrides, which are gone by the time Module is destroyed.
    StopThread();
    Join();
}

void DamageProtection::operator()()
{
    RunWorker(m_worker);
}

icfg::ElementRule DamageProtection::SettingsRule()
{
    icfg::ElementRule rule = WorkerSettingsRule("damage_protection", {});
    rule.attributes.emplace_back("confirm", icfg::ValueKind_e::eUnsigned);
    rule.attributes.emplace_back("dry-run", icfg::ValueKind_e::eBool);
    return rule;
}

bool DamageProtection::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    // A null element leaves the sensor list and the guard untouched.
    std::shared_ptr<icfg::Element> element = DeserializeCommon(elements, m_worker, m_frequency);
    if (!element)
    {
        return false;
    }
    SensorSelection all;
    SensorSelection temperatures;
    GetAllSensors(all);
    GetTemperatureSensors(temperatures);
    // A reload replaces the whole list, while TakeIn handles only the joined boards and so does
    // not clear it.
    m_sensors.clear();
    Convert(HandleSensorsList(element, all, temperatures), m_sensors);

    // Starts from the default settings, so an attribute removed from the configuration falls back
    // to its default instead of keeping the value of the previous load.
    ProtectionSettings guard;
    icfg::Attribute attribute;
    if (element->FindAttr("confirm", attribute))
    {
        attribute.GetValue(guard.confirmPasses);
    }
    guard.confirmPasses = std::max(guard.confirmPasses, 1U); // 0 would never act
    element->GetAttrValue<bool>("dry-run", guard.dryRun);
    m_guard.Configure(guard);
    return true;
}

void DamageProtection::TakeIn(const std::vector<bmc::Uri>& joined)
{
    // By the same lists as at start; without settings, the defaults.
    SensorSelection all;
    SensorSelection temperatures;
    GetAllSensors(all, &joined);
    GetTemperatureSensors(temperatures, &joined);
    Convert(HandleSensorsList(Settings(), all, temperatures), m_sensors);
}

void DamageProtection::UseDefaultSettings()
{
    m_sensors = TemperatureSensorList();
    m_guard.Configure({});
}

void DamageProtection::ResetSettings()
{
    // The guard keeps its counts of passes above the limit; only its settings change.
    m_frequency = 60;
}

SettingsSummary DamageProtection::Summary() const
{
    SettingsSummary summary = SummaryHead(m_worker, m_frequency);
    const ProtectionSettings& guard = m_guard.Settings();
    summary.push_back({"sensors", SelectionValue(m_sensors)});
    // Listed even at their default values, unlike in LogProperties.
    summary.push_back({"confirm", PlainValue(std::to_string(guard.confirmPasses) + " passes")});
    summary.push_back({"dry-run", PlainValue(guard.dryRun ? "true" : "false")});
    return summary;
}

void DamageProtection::LogProperties() const
{
    // The guard rails are named only when set, so the default report stays as it was.
    std::ostringstream guard;
    const ProtectionSettings& settings = m_guard.Settings();
    if (settings.confirmPasses > 1)
    {
        guard << c_indent << "confirm   = " << settings.confirmPasses << " passes\n";
    }
    if (settings.dryRun)
    {
        guard << c_indent << "dry-run   = true (no power command is sent)\n";
    }
    istd::LogInfo(ReportHead(m_worker, m_frequency) + guard.str() + ReportSensorBlock(m_sensors));
}

void DamageProtection::Protect()
{
    // Runs before the reads, so that a board found powered on again can be acted on in this same
    // pass.
    WatchHeldOffBoards();
    // Every board that answered by the deadline is protected; the actions in address order.
    ReadAndActPerSensor(m_sensors,
                        [this](const bmc::SensorAt& at, const SensorRead& read, int band)
                        {
                            // An invalid reading outside the top band takes neither branch: the
                            // guard is told nothing, because such a pass does not show that the
                            // sensor is back below its limit.
                            if (band == bmc::c_bandAboveHighNonRecoverable)
                            {
                                ProtectSensor(at, read);
                            }
                            else if (read.reading.IsValid())
                            {
                                m_guard.SeenBelow(at.label, at.id);
                            }
                        });
}

void DamageProtection::DropLeftBoards()
{
    // A board a reload removed is watched no more, nor named in the health report.
    m_guard.ForgetAllBut(bmc::BoardPool::Instance().GetAllLocalBoardUris());
}

void DamageProtection::WatchHeldOffBoards()
{
    bmc::BoardPool& pool = bmc::BoardPool::Instance();
    for (const bmc::Uri& uri : m_guard.HeldOffTargets())
    {
        // The handler sits inside the loop so that one board that cannot give its power state does
        // not keep the others from being looked at.
        try
        {
            const bmc::Board* board = pool.GetBoard(uri);
            // Any state other than off ends the hold-off. A board the pool no longer has stays
            // held off until DropLeftBoards runs.
            if (board != nullptr && board->GetPowerStatus() != bmc::ePowerOff)
            {
                const std::string label = bmc::BoardLabel(uri);
                m_guard.PoweredOnAgain(label);
                istd::LogInfo("Board " + label +
                              " is powered on again; damage protection acts on it again.");
                action_events::BoardPoweredOnAgain(*board);
            }
        }
        catch (const std::exception&)
        {
            // Still held off: a board that cannot say it is on has not come back.
        }
    }
}

void DamageProtection::ProtectSensor(const bmc::SensorAt& at, const SensorRead& read)
{
    const std::string& label = at.label;
    ProtectionRecord record;
    record.source = label;
    record.id = at.id;
    record.reading = read.reading.Converted();
    // The threshold shown is the one that was passed.
    record.limit = read.limits.highNonRecoverable.Converted();
    // Counted ahead of the early returns below, so the guard sees every high pass, including those
    // on which nothing is commanded.
    record.passes = m_guard.SeenAbove(label, at.id);
    // A sensor on the OS board does not lead to that board being powered off: the local ICB board
    // becomes the target and is sent ShutDown instead of PowerDown.
    record.shutDown = at.board.GetType() == bmc::eOsBoard;
    bmc::Board* target = &at.board;
    if (record.shutDown)
    {
        target = bmc::BoardPool::Instance().GetBoard(bmc::c_localIcbUri);
    }
    // Without an ICB board the target's URI and label keep their defaults; the missing board is
    // reported further down, once the reading is confirmed.
    if (target != nullptr)
    {
        record.targetUri = target->GetUri();
        record.target = bmc::BoardLabel(record.targetUri);
    }
    if (m_guard.IsSettled(record.target, label, at.id))
    {
        return;
    }

    std::ostringstream value;
    value << "Value of sensor id: " << at.id << " on board " << label
          << " is higher than HNR!!! (value = " << record.reading << "; HNR = " << record.limit
          << ")";
    // With confirm set to 3, the first two passes in a row write "Pass 1 of 3" and "Pass 2 of 3"
    // as warnings and return; the third goes on to the command.
    if (!m_guard.IsConfirmed(record.passes))
    {
        value << " Pass " << record.passes << " of " << m_guard.Settings().confirmPasses
              << " before the board is acted on.";
        istd::LogWarning(value.str());
        return;
    }
    // A dry run writes every line it would write, marked, and sends nothing.
    const std::string mark = m_guard.Settings().dryRun ? "[dry run] " : "";
    istd::LogCritical(mark + value.str());
    istd::LogCritical(mark + "!!! Shutting down board " + label + " to prevent damage.");
    if (record.shutDown)
    {
        istd::LogCritical(mark + "Sensor source is OS, shut-down the ICB.");
        // Only the ICB look-up can leave target null, as otherwise it is the sensor's own board.
        // This return skips Finish, so no record is stored and no event is sent.
        if (target == nullptr)
        {
            istd::LogCritical(mark + "!!! Cannot find ICB board. Shut down aborted.");
            return;
        }
    }
    else
    {
        istd::LogCritical(mark + "Sensor source board will be powered off now.");
    }
    try
    {
        Command(*target, record);
    }
    catch (const std::exception& e)
    {
        record.outcome = ProtectionOutcome_e::eFailed;
        record.detail = e.what();
        // The throw below bypasses the Finish at the end, so the failed attempt has to be recorded
        // here first.
        Finish(at, *target, record);
        throw; // the sensor's failure, as every failure of a sensor's work is told
    }
    Finish(at, *target, record);
}

void DamageProtection::Command(bmc::Board& target, ProtectionRecord& record) const
{
    // Leaves before any call to the target, so a dry run neither sends a command nor reads the
    // power state.
    if (m_guard.Settings().dryRun)
    {
        record.outcome = ProtectionOutcome_e::eDryRun;
        return;
    }
    record.status = record.shutDown ? target.ShutDown() : target.PowerDown();
    // A status other than 0 means the command was not accepted, so there is no power state worth
    // reading back.
    if (record.status != 0)
    {
        record.outcome = ProtectionOutcome_e::eRefused;
        return;
    }
    // This inner handler keeps a failed read-back apart from a failed command: an exception from
    // the command itself goes up to ProtectSensor and becomes eFailed.
    try
    {
        record.outcome = target.GetPowerStatus() == bmc::ePowerOff ? ProtectionOutcome_e::eDone
                                                                   : ProtectionOutcome_e::eStillOn;
    }
    catch (const std::exception& e)
    {
        // Accepted, and nothing says otherwise: not commanded again while it cannot answer.
        record.outcome = ProtectionOutcome_e::eDone;
        record.detail = e.what();
    }
}

void DamageProtection::Finish(const bmc::SensorAt& at, const bmc::Board& target,
                              const ProtectionRecord& record)
{
    // Stored before the logging and the events, so the guard knows the outcome even if one of
    // those throws.
    m_guard.Record(record);
    const std::string text = record.Describe();
    switch (record.outcome)
    {
    case ProtectionOutcome_e::eDone:
        istd::LogInfo(text);
        break;
    case ProtectionOutcome_e::eDryRun:
        istd::LogWarning(text);
        break;
    default:
        istd::LogError(text);
        break;
    }
    // A board that still reports power did accept its command, so it gets the power event too,
    // although its text is logged as an error.
    const bool accepted = record.outcome == ProtectionOutcome_e::eDone ||
                          record.outcome == ProtectionOutcome_e::eStillOn;
    if (accepted && record.shutDown)
    {
        action_events::IcbShutDown(target, at.board, at.id, record.reading, record.status);
    }
    else if (accepted)
    {
        action_events::BoardPoweredDown(target, at.id, record.reading, record.status);
    }
    // Sent for every outcome that gets here, including dry runs, refusals and failures, where no
    // power event goes out.
    action_events::ProtectionDecision(at.board, at.id, target.GetShortName(),
                                      OutcomeName(record.outcome), text);
}
