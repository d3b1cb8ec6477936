// The board management interface: the only way the daemon reaches the boards' BMCs.
//
// Contract for every backend:
// - Threads: every operation may be called from several threads at once (the four workers and
//   the registry's request threads); backends serialise what the hardware needs.
// - Failures: any operation may throw; a std::exception's what() says what failed. A board that
//   cannot be reached at all (no answer, no session) throws istd::Unreachable, so a client can
//   be told 503 rather than 502. A reading that the BMC marks unavailable is not a failure: it
//   is an invalid SensorReading.
// - Lifetime: boards and sensors belong to the pool and live as long as it does; callers keep
//   plain pointers and never free them.
// - Bounded: no call waits on hardware longer than the backend's configured timeout.
#pragma once

#include <array>
#include <bit>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/istd/enum_map.hpp"
#include "platform/istd/time.hpp"

namespace bmc
{

enum BoardType_e : int
{
    eUnknownBoard = 0,
    eProcessingBoard = 16,
    ePowerSupplyBoard = 32,
    eIcbBoard = 44, // the instrument control board, which carries the chassis fans
    eIoBoard = 48,
    eTimingBoard = 64,
    eOsBoard = 243, // the controller itself: its sensors come from the operating system
};

enum SensorType_e : int
{
    eUnknownSensor = 0,
    eVoltageSensor = 1,
    eTemperatureSensor = 2,
    eCurrentSensor = 3,
    eFanSensor = 4,
    ePowerSensor = 5,
};

enum FirmwareType_e : int
{
    eNoFirmware = 0,
    eBootloaderFirmware = 1,
    eApplicationFirmware = 2,
    eRecoveryFirmware = 3,
};

enum BoardStatus_e : int
{
    eStatusUnknown = 0,
    eStatusOk = 1,
    eStatusInitializing = 2,
    eStatusFault = 3,
    eStatusUpdating = 4,
};

enum BoardPowerStatus_e : int
{
    ePowerOff = 0,
    ePowerOn = 1,
    ePowerStandby = 2,
};

enum RedLedStatus_e : int
{
    eRedLedOff = 0,
    eRedLedOn = 1,
    eRedLedBlinking = 2,
};

// The sensor number, printed in decimal.
using SensorId = std::int32_t;

// Band codes of Sensor::ReadingLimit. A threshold that is not valid is never crossed.
inline constexpr int c_bandNormal = 0; // between LNC and HNC, ends included
inline constexpr int c_bandBelowLowNonCritical = 1;
inline constexpr int c_bandBelowLowCritical = 2;
inline constexpr int c_bandBelowLowNonRecoverable = 3;
inline constexpr int c_bandAboveHighNonCritical = 4;
inline constexpr int c_bandAboveHighCritical = 5;
inline constexpr int c_bandAboveHighNonRecoverable = 6; // the one damage protection acts on
inline constexpr int c_bandNoReading = 7;               // the reading is not valid

// A board address: sub-system and identifier. Ordered by the byte-wise text of ToString().
class Uri
{
public:
    Uri(std::string subSystem, std::string id);

    const std::string& GetSubSystemStr() const { return m_subSystem; }
    const std::string& GetId() const { return m_id; }
    // "<sub-system>:<id>", for example "proc:3".
    const std::string& ToString() const { return m_text; }

    bool operator<(const Uri& other) const { return m_text < other.m_text; }
    bool operator==(const Uri& other) const { return m_text == other.m_text; }

private:
    std::string m_subSystem;
    std::string m_id;
    std::string m_text;
};

// The board label of messages and log file names: sub-system + "_" + id, for example "proc_3".
std::string BoardLabel(const Uri& uri);

// Why NAME (a board label, a sensor name) cannot name a file inside a directory: empty, "." or
// "..", or a "/" or NUL in it. Empty when it can. WHAT names NAME in the reason ("board label"
// gives "board label holds \"/\"").
std::string FileNameRefusal(const std::string& name, const std::string& what);

// The local ICB board: "icb:0".
extern const Uri c_localIcbUri;

class SensorReading
{
public:
    SensorReading() = default; // not valid
    // A NaN with the bits that stand for "not valid" is kept as the plain quiet NaN.
    explicit SensorReading(double converted)
        : m_bits(std::bit_cast<std::uint64_t>(converted) == c_notValid
                     ? std::bit_cast<std::uint64_t>(std::numeric_limits<double>::quiet_NaN())
                     : std::bit_cast<std::uint64_t>(converted))
    {
    }

    bool IsValid() const { return m_bits != c_notValid; }
    // The value in engineering units; a positive quiet NaN when not valid.
    double Converted() const
    {
        return IsValid() ? std::bit_cast<double>(m_bits) : std::numeric_limits<double>::quiet_NaN();
    }

private:
    // Not valid: a signalling NaN with a payload, which no arithmetic gives, so a reading needs
    // no flag beside its value (it is kept by the ten thousand in caches and passes). Held as
    // bits, never as a double, so no floating-point move can quiet it.
    static constexpr std::uint64_t c_notValid = 0x7FF4'0000'0000'0BADULL;
    std::uint64_t m_bits = c_notValid;
};

// A sensor's nominal reading and its six thresholds, read together, so a reading is judged
// against one consistent set.
struct SensorLimits
{
    SensorReading nominal;
    SensorReading lowNonRecoverable;
    SensorReading lowCritical;
    SensorReading lowNonCritical;
    SensorReading highNonCritical;
    SensorReading highCritical;
    SensorReading highNonRecoverable;
};

// The six thresholds from the lowest up: the name of the registry leaf and of configuration
// attributes, the label of messages, the band of a reading beyond it and the SensorLimits member
// that holds it. The one home of these words; everyone who names a threshold asks here.
struct ThresholdKind
{
    const char* name;  // "lnr"
    const char* label; // "LNR"
    int band;          // c_bandBelowLowNonRecoverable
    SensorReading SensorLimits::*limit;

    // An upper threshold: a reading beyond it lies above it.
    constexpr bool IsUpper() const
    {
        return band >= c_bandAboveHighNonCritical && band <= c_bandAboveHighNonRecoverable;
    }
};
inline constexpr std::array<ThresholdKind, 6> c_thresholdKinds{{
    {"lnr", "LNR", c_bandBelowLowNonRecoverable, &SensorLimits::lowNonRecoverable},
    {"lc", "LC", c_bandBelowLowCritical, &SensorLimits::lowCritical},
    {"lnc", "LNC", c_bandBelowLowNonCritical, &SensorLimits::lowNonCritical},
    {"hnc", "HNC", c_bandAboveHighNonCritical, &SensorLimits::highNonCritical},
    {"hc", "HC", c_bandAboveHighCritical, &SensorLimits::highCritical},
    {"hnr", "HNR", c_bandAboveHighNonRecoverable, &SensorLimits::highNonRecoverable},
}};

// The threshold a band lies beyond; null for the normal band and for no reading.
constexpr const ThresholdKind* ThresholdOfBand(int band)
{
    for (const ThresholdKind& kind : c_thresholdKinds)
    {
        if (kind.band == band)
        {
            return &kind;
        }
    }
    return nullptr;
}

// The bands beyond a threshold in the order a reading is judged against them: the most severe
// first, the upper ones before the lower ones.
inline constexpr std::array<int, 6> c_bandsMostSevereFirst{
    c_bandAboveHighNonRecoverable, c_bandAboveHighCritical, c_bandAboveHighNonCritical,
    c_bandBelowLowNonRecoverable,  c_bandBelowLowCritical,  c_bandBelowLowNonCritical};

class Sensor
{
public:
    virtual ~Sensor() = default;

    virtual SensorId GetSensorId() const = 0;
    virtual SensorType_e GetSensorType() const = 0;
    virtual std::string GetSensorName() const = 0;
    virtual std::string GetSensorUnits() const = 0;
    virtual SensorReading GetNominal() const = 0;
    virtual SensorReading GetLowNonCritical() const = 0;
    virtual SensorReading GetLowCritical() const = 0;
    virtual SensorReading GetLowNonRecoverable() const = 0;
    virtual SensorReading GetHighNonCritical() const = 0;
    virtual SensorReading GetHighCritical() const = 0;
    virtual SensorReading GetHighNonRecoverable() const = 0;

    virtual SensorReading Read() const = 0;
    // True while calls return at once, waiting on no device (the simulator without a delay):
    // callers whose threads must not block may then make them in place.
    virtual bool AnswersAtOnce() const { return false; }

    // The nominal reading and the six thresholds at once; a backend that locks or asks the BMC
    // per threshold overrides it to do that once.
    virtual SensorLimits GetLimits() const;

    // The band code of READING against LIMITS; above and below are strict, the most severe
    // upper limit first, then the lower ones. A threshold that is not valid is never crossed;
    // an invalid or NaN reading is c_bandNoReading.
    static int ReadingLimit(const SensorReading& reading, const SensorLimits& limits);
    // The same against the thresholds as they are now.
    int ReadingLimit(const SensorReading& reading) const;
};

class Board
{
public:
    virtual ~Board() = default;

    virtual BoardType_e GetType() const = 0;
    virtual std::string GetShortName() const = 0; // a registry path component: no "/"
    virtual Uri GetUri() const = 0;
    virtual std::vector<SensorId> GetSensorsIds() const = 0;
    virtual Sensor* GetSensor(SensorId id) const = 0; // null when absent
    // True while calls return at once, waiting on no device; as Sensor::AnswersAtOnce.
    virtual bool AnswersAtOnce() const { return false; }

    virtual istd::Time GetTime() const = 0;
    virtual void SetTime(const istd::Time& time) = 0;
    virtual int ShutDown() = 0;  // soft shut-down; 0 when the BMC accepted it
    virtual int PowerDown() = 0; // power off; 0 when the BMC accepted it

    // Status byte 0 on success; VALUE is valid only then.
    virtual std::uint8_t FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const = 0;
    virtual std::uint8_t FpgaSpiWrite(std::uint16_t address, std::uint16_t value) = 0;

    virtual std::string GetDevicePrefix() const = 0;
    virtual FirmwareType_e GetFirmwareType() const = 0;
    virtual BoardStatus_e GetStatus() const = 0;
    virtual BoardPowerStatus_e GetPowerStatus() const = 0;
    virtual RedLedStatus_e GetRedLighStatus() const = 0;
    virtual int GetFpgaRevision() const = 0;
    virtual int GetFwRevision() const = 0;
    virtual int GetIpmiVersion() const = 0;
    // Items not every board reports.
    virtual std::optional<int> GetFwVersion() const { return std::nullopt; }
    virtual std::optional<int> GetFwFlashId() const { return std::nullopt; }
};

// What a reloaded configuration changes in the running pool, planned before it is taken so that
// the application can make ready for the boards that leave (the fans of a fan board that goes).
class PoolChange
{
public:
    virtual ~PoolChange() = default;

    std::vector<Uri> added;   // boards the pool lists once the change is taken
    std::vector<Uri> removed; // boards it lists no longer
    // What else changes in place, and what differs but takes a restart: one line each.
    std::vector<std::string> applied;
    std::vector<std::string> restart;

    // Takes the change: the generation moves when boards were added or removed. A removed board
    // stays alive (pointers held stay valid; GetBoard still gives it, and its calls may fail),
    // so a pass that began before ends as it began. Once, on the reloading thread.
    virtual void Take() = 0;
};

class BoardPool
{
public:
    virtual ~BoardPool() = default;

    // The pool installed at start; throws istd::Exception when none is.
    static BoardPool& Instance();
    // Replaces the process's pool (at start, before any worker runs; tests per fixture).
    static void Install(std::unique_ptr<BoardPool> pool);

    virtual std::vector<Uri> GetAllLocalBoardUris() const = 0; // stable order
    virtual Board* GetBoard(const Uri& uri) const = 0;         // null when not reachable
    // The registry name the configuration gives the board at URI, known without asking it (so
    // also while it does not answer); the board label for an address the pool has no name for.
    virtual std::string GetBoardName(const Uri& uri) const { return BoardLabel(uri); }
    // A number that changes whenever the boards GetBoard gives, or their sensors, may have
    // changed (a BMC that answers for the first time, a board steered in or out). Lock-free and
    // cheap enough to poll on every pass; equal values mean nothing to re-read. A pool whose
    // boards never change keeps 0.
    virtual std::uint64_t Generation() const { return 0; }
    // The longest one call may wait for a board that does not answer; 0 when calls never wait
    // on hardware (the simulator).
    virtual std::chrono::milliseconds SessionTimeout() const { return {}; }
};

} // namespace bmc

template <> const istd::BiMap<bmc::BoardType_e> istd::EnumMap<bmc::BoardType_e>::items;
template <> const istd::BiMap<bmc::SensorType_e> istd::EnumMap<bmc::SensorType_e>::items;
template <> const istd::BiMap<bmc::FirmwareType_e> istd::EnumMap<bmc::FirmwareType_e>::items;
template <> const istd::BiMap<bmc::BoardStatus_e> istd::EnumMap<bmc::BoardStatus_e>::items;
template <>
const istd::BiMap<bmc::BoardPowerStatus_e> istd::EnumMap<bmc::BoardPowerStatus_e>::items;
template <> const istd::BiMap<bmc::RedLedStatus_e> istd::EnumMap<bmc::RedLedStatus_e>::items;
