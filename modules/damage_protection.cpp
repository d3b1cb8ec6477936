// Damage protection: acts on every protected sensor that reads above its HNR.
#include "modules/damage_protection.hpp"

#include <sstream>

#include "modules/action_events.hpp"
#include "platform/bmc/board_walk.hpp"
#include "platform/istd/log.hpp"

// Acts on sensors that read above their upper non-recoverable limit by powering off their board
// or, for an OS board, shutting down the ICB. Deserialize, UseDefaultSettings and TakeIn fill
// m_sensors; Protect reads those sensors through the board reader and passes the ones in the top
// band to ProtectSensor. The worker thread runs operator(), which leaves the loop to RunWorker.
DamageProtection& DamageProtection::GetInstance()
{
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
    "void DamageProtection::operator()()"};
} // namespace

DamageProtection::DamageProtection(bool start) : m_worker(c_damageProtectionTexts)
{
    if (start)
    {
        // Started in the body, when m_boardStates and m_reader, which are declared after m_worker
        // and used by the thread, are already built.
        m_worker.Start([this] { (*this)(); });
    }
}

DamageProtection::~DamageProtection()
{
    // The thread must end before the members go: they are destroyed in reverse order, so m_reader
    // and m_boardStates would vanish first under a running pass.
    StopThread();
    Join();
}

void DamageProtection::operator()()
{
    RunWorker(m_worker);
}

icfg::ElementRule DamageProtection::SettingsRule()
{
    return WorkerSettingsRule("damage_protection", {});
}

bool DamageProtection::Deserialize(const std::vector<std::shared_ptr<icfg::Element>>& elements)
{
    std::shared_ptr<icfg::Element> element = DeserializeCommon(elements, m_worker, m_frequency);
    if (!element)
    {
        return false;
    }
    SensorSelection all;
    SensorSelection temperatures;
    GetAllSensors(all);
    GetTemperatureSensors(temperatures);
    // Cleared only after the element was found, so a false return above leaves the list as it was.
    // TakeIn omits this step because it adds to the boards already listed.
    m_sensors.clear();
    Convert(HandleSensorsList(element, all, temperatures), m_sensors);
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
}

void DamageProtection::LogProperties() const
{
    istd::LogInfo(ReportHead(m_worker, m_frequency) + ReportSensorBlock(m_sensors));
}

void DamageProtection::Protect()
{
    // Every board that waits read at once; then the actions in address order.
    const BoardReader::Reads reads = m_reader.ReadSelected(
        m_sensors, [](bmc::SensorId id) { return id; }, true);
    m_boardStates.ForEachSensorRead(
        m_sensors, reads,
        [this](const bmc::SensorAt& at, const SensorRead& read, int band)
        {
            // A sensor whose read failed does not get here, so a failed read causes no action.
            if (band == bmc::c_bandAboveHighNonRecoverable)
            {
                ProtectSensor(at, read);
            }
        });
}

void DamageProtection::ProtectSensor(const bmc::SensorAt& at, const SensorRead& read)
{
    const std::string& label = at.label;
    const bmc::SensorReading& reading = read.reading;
    // The threshold shown is the one that was passed.
    const double limit = read.limits.highNonRecoverable.Converted();
    std::ostringstream value;
    value << "Value of sensor id: " << at.id << " on board " << label
          << " is higher than HNR!!! (value = " << reading.Converted() << "; HNR = " << limit
          << ")";
    istd::LogCritical(value.str());
    istd::LogCritical("!!! Shutting down board " + label + " to prevent damage.");
    if (at.board.GetType() == bmc::eOsBoard)
    {
        istd::LogCritical("Sensor source is OS, shut-down the ICB.");
        bmc::Board* icb = bmc::BoardPool::Instance().GetBoard(bmc::c_localIcbUri);
        if (icb == nullptr)
        {
            istd::LogCritical("!!! Cannot find ICB board. Shut down aborted.");
            return;
        }
        // ShutDown runs while the arguments are evaluated, so the event is told after the action
        // and carries its result. If it throws, no event is told and ForEachSensorRead logs the
        // sensor.
        action_events::IcbShutDown(*icb, at.board, at.id, reading.Converted(), icb->ShutDown());
        // Ends here so that the OS board itself is not powered off as well.
        return;
    }
    istd::LogCritical("Sensor source board will be powered off now.");
    action_events::BoardPoweredDown(at.board, at.id, reading.Converted(), at.board.PowerDown());
}
