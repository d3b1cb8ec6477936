// The backend-independent parts of the board management interface: addresses, the file name
// rule, band codes, the installed pool and the name tables.
#include "platform/bmc/bmc.hpp"

#include <cmath>
#include <mutex>
#include <utility>

#include "platform/istd/exception.hpp"

namespace bmc
{

// Supplies what does not depend on a backend: address and file name text, the judging of a
// reading, the process's one pool and the enum names. A reading is judged by taking a set of
// limits and testing it against the thresholds from the most severe inwards. Install puts a pool
// in a slot guarded by a mutex, and Instance hands out a reference to it, so Install has to come
// first. In the constructor, m_text is built from the members, not from the moved-from parameters,
// which relies on m_text being declared last.
Uri::Uri(std::string subSystem, std::string id)
    : m_subSystem(std::move(subSystem)), m_id(std::move(id)), m_text(m_subSystem + ":" + m_id)
{
}

std::string BoardLabel(const Uri& uri)
{
    return uri.GetSubSystemStr() + "_" + uri.GetId();
}

// The first rule that NAME breaks decides the text, and an empty result means the name passed.
// Only the exact names "." and ".." are refused as directories, so ".x" is accepted.
std::string FileNameRefusal(const std::string& name, const std::string& what)
{
    if (name.empty())
    {
        return "empty " + what;
    }
    if (name == "." || name == "..")
    {
        return what + " \"" + name + "\" names a directory";
    }
    if (name.find('/') != std::string::npos)
    {
        return what + " holds \"/\"";
    }
    // A std::string can hold a NUL in its middle, where a C file call would end the name early.
    if (name.find('\0') != std::string::npos)
    {
        return what + " holds a NUL character";
    }
    return {};
}

// Built at run time during static initialisation, so initialisers of globals in other source files
// cannot count on it being ready.
const Uri c_localIcbUri("icb", "0");

// The values are placed by position and share one type, so a swapped pair would still compile;
// keep the order of the SensorLimits members. This default makes seven separate virtual calls.
SensorLimits Sensor::GetLimits() const
{
    return SensorLimits{GetNominal(),           GetLowNonRecoverable(), GetLowCritical(),
                        GetLowNonCritical(),    GetHighNonCritical(),   GetHighCritical(),
                        GetHighNonRecoverable()};
}

int Sensor::ReadingLimit(const SensorReading& reading, const SensorLimits& limits)
{
    // A NaN compares false with every threshold and would pass as normal: it is no reading.
    if (!reading.IsValid() || std::isnan(reading.Converted()))
    {
        return c_bandNoReading;
    }
    const double value = reading.Converted();
    // An invalid threshold has to be ruled out first here, and the strict comparison leaves a
    // value equal to the threshold in the milder band.
    const auto above = [value](const SensorReading& threshold)
    {
        return threshold.IsValid() && value > threshold.Converted();
    };
    const auto below = [value](const SensorReading& threshold)
    {
        return threshold.IsValid() && value < threshold.Converted();
    };

    // The most severe limit must come first, since a value beyond it is normally beyond the milder
    // ones too. With HNC 80, HC 90 and HNR 100, a reading of 95 fails the first test and returns 5
    // at the second; a reading of 90 returns 4.
    if (above(limits.highNonRecoverable))
    {
        return c_bandAboveHighNonRecoverable;
    }
    if (above(limits.highCritical))
    {
        return c_bandAboveHighCritical;
    }
    if (above(limits.highNonCritical))
    {
        return c_bandAboveHighNonCritical;
    }
    if (below(limits.lowNonRecoverable))
    {
        return c_bandBelowLowNonRecoverable;
    }
    if (below(limits.lowCritical))
    {
        return c_bandBelowLowCritical;
    }
    if (below(limits.lowNonCritical))
    {
        return c_bandBelowLowNonCritical;
    }
    return c_bandNormal;
}

int Sensor::ReadingLimit(const SensorReading& reading) const
{
    return ReadingLimit(reading, GetLimits());
}

namespace
{

struct InstalledPool
{
    std::mutex mutex;
    std::unique_ptr<BoardPool> pool;
};

InstalledPool& Installed()
{
    // Constructed on the first call, which C++ makes thread-safe, so the slot exists however early
    // it is asked for.
    static InstalledPool installed;
    return installed;
}

} // namespace

// The lock covers the look-up only. The reference stays good until the next Install, which
// destroys the pool it replaces.
BoardPool& BoardPool::Instance()
{
    InstalledPool& installed = Installed();
    std::lock_guard lock(installed.mutex);
    if (!installed.pool)
    {
        throw istd::Exception("No board pool installed", true);
    }
    return *installed.pool;
}

void BoardPool::Install(std::unique_ptr<BoardPool> pool)
{
    InstalledPool& installed = Installed();
    // Declared outside the inner block so that it outlives the lock guard. The mutex is not
    // recursive, so a destructor calling Instance() under the lock would block itself.
    std::unique_ptr<BoardPool> old;
    {
        std::lock_guard lock(installed.mutex);
        old = std::exchange(installed.pool, std::move(pool));
    }
    // The old pool goes outside the lock: its destructor may be slow or call Instance().
}

} // namespace bmc

template <>
const istd::BiMap<bmc::BoardType_e> istd::EnumMap<bmc::BoardType_e>::items{
    {bmc::eUnknownBoard, "UNKNOWN"}, {bmc::eProcessingBoard, "PROC"},
    {bmc::ePowerSupplyBoard, "PSU"}, {bmc::eIcbBoard, "ICB"},
    {bmc::eIoBoard, "IO"},           {bmc::eTimingBoard, "TIMING"},
    {bmc::eOsBoard, "OS"},
};

template <>
const istd::BiMap<bmc::SensorType_e> istd::EnumMap<bmc::SensorType_e>::items{
    {bmc::eUnknownSensor, "UNKNOWN"},
    {bmc::eVoltageSensor, "VOLTAGE"},
    {bmc::eTemperatureSensor, "TEMPERATURE"},
    {bmc::eCurrentSensor, "CURRENT"},
    {bmc::eFanSensor, "FAN"},
    {bmc::ePowerSensor, "POWER"},
};

template <>
const istd::BiMap<bmc::FirmwareType_e> istd::EnumMap<bmc::FirmwareType_e>::items{
    {bmc::eNoFirmware, "NONE"},
    {bmc::eBootloaderFirmware, "BOOTLOADER"},
    {bmc::eApplicationFirmware, "APPLICATION"},
    {bmc::eRecoveryFirmware, "RECOVERY"},
};

template <>
const istd::BiMap<bmc::BoardStatus_e> istd::EnumMap<bmc::BoardStatus_e>::items{
    {bmc::eStatusUnknown, "UNKNOWN"},           {bmc::eStatusOk, "OK"},
    {bmc::eStatusInitializing, "INITIALIZING"}, {bmc::eStatusFault, "FAULT"},
    {bmc::eStatusUpdating, "UPDATING"},
};

template <>
const istd::BiMap<bmc::BoardPowerStatus_e> istd::EnumMap<bmc::BoardPowerStatus_e>::items{
    {bmc::ePowerOff, "OFF"},
    {bmc::ePowerOn, "ON"},
    {bmc::ePowerStandby, "STANDBY"},
};

template <>
const istd::BiMap<bmc::RedLedStatus_e> istd::EnumMap<bmc::RedLedStatus_e>::items{
    {bmc::eRedLedOff, "OFF"},
    {bmc::eRedLedOn, "ON"},
    {bmc::eRedLedBlinking, "BLINKING"},
};
