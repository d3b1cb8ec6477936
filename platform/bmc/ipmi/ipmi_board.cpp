// Boards and sensors over IPMI: readings, cached thresholds, SEL clock, chassis control, OEM
// FPGA registers and the Get Device ID / FRU information items.
#include "platform/bmc/ipmi/ipmi_board.hpp"

#include <cmath>

#include "platform/bmc/ipmi/ipmi_failure.hpp"
#include "platform/istd/exception.hpp"

namespace bmc::ipmi
{
namespace
{

using Clock = std::chrono::steady_clock;

// An IPMI command byte has meaning only together with its network function: 0x01 is Get Chassis
// Status under 0x00 but Get Device ID under 0x06, so the two groups of constants must be paired
// correctly at each call.
constexpr std::uint8_t c_chassisNetFn = 0x00;
constexpr std::uint8_t c_sensorNetFn = 0x04;
constexpr std::uint8_t c_appNetFn = 0x06;
constexpr std::uint8_t c_storageNetFn = 0x0a;

constexpr std::uint8_t c_getChassisStatus = 0x01;
constexpr std::uint8_t c_chassisControl = 0x02;
constexpr std::uint8_t c_getSensorThresholds = 0x27;
constexpr std::uint8_t c_getSensorReading = 0x2d;
constexpr std::uint8_t c_getDeviceId = 0x01;
constexpr std::uint8_t c_getFruAreaInfo = 0x10;
constexpr std::uint8_t c_readFruData = 0x11;
constexpr std::uint8_t c_getSelTime = 0x48;
constexpr std::uint8_t c_setSelTime = 0x49;

constexpr std::uint8_t c_powerDown = 0x00;
constexpr std::uint8_t c_softShutdown = 0x05;
constexpr std::uint8_t c_noValue = 0xff; // FPGA status for an answer without a value

// Packed BCD holds one decimal digit per nibble: 0x15 gives 1 * 10 + 5 = 15, where a plain
// conversion would give 21.
int FromBcd(std::uint8_t value)
{
    return (value >> 4) * 10 + (value & 0x0f);
}

} // namespace

// ---------------------------------------------------------------- IpmiSensor

IpmiSensor::IpmiSensor(SensorRecord record, IpmiLink* link, std::chrono::seconds thresholdRefresh)
    : m_link(link), m_thresholdRefresh(thresholdRefresh), m_record(std::move(record))
{
}

// Hands out a copy taken under the lock, so Read can talk to the BMC without holding the mutex
// while Update replaces the record. This is where a sensor marked by MarkGone turns into an
// exception; the name, type, units and threshold getters don't pass through here and go on
// answering from the last record.
SensorRecord IpmiSensor::Record() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_gone)
    {
        throw istd::Exception(
            "sensor " + std::to_string(m_record.number) + " is no longer in the BMC's SDR", true);
    }
    return m_record;
}

SensorId IpmiSensor::GetSensorId() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record.number;
}

SensorType_e IpmiSensor::GetSensorType() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record.type;
}

std::string IpmiSensor::GetSensorName() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record.name;
}

std::string IpmiSensor::GetSensorUnits() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_record.units;
}

// Works from the record alone, without a request. A record with no nominal value, or a raw value
// the conversion can't decode, gives a default-constructed reading instead of an exception.
SensorReading IpmiSensor::GetNominal() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_record.nominalRaw)
    {
        return SensorReading();
    }
    const auto value = m_record.conversion.Decode(*m_record.nominalRaw);
    return value ? SensorReading(*value) : SensorReading();
}

// The six limit getters differ only in the index they pass. Any of them may block on a BMC request
// and may throw, since Threshold refreshes the shared set when it has aged.
SensorReading IpmiSensor::GetLowNonCritical() const
{
    return Threshold(eLowNonCritical);
}
SensorReading IpmiSensor::GetLowCritical() const
{
    return Threshold(eLowCritical);
}
SensorReading IpmiSensor::GetLowNonRecoverable() const
{
    return Threshold(eLowNonRecoverable);
}
SensorReading IpmiSensor::GetHighNonCritical() const
{
    return Threshold(eHighNonCritical);
}
SensorReading IpmiSensor::GetHighCritical() const
{
    return Threshold(eHighCritical);
}
SensorReading IpmiSensor::GetHighNonRecoverable() const
{
    return Threshold(eHighNonRecoverable);
}

// One response carries all the limits, so a single request fills the cache for all six getters.
// The mutex is held to inspect the cache and again to store the result, but not during the
// request, so a slow BMC doesn't hold up the other getters. Two threads that find the cache stale
// together may both ask; the later answer is kept.
SensorReading IpmiSensor::Threshold(ThresholdIndex_e index) const
{
    SensorRecord record;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_record.hasThresholds)
        {
            return SensorReading();
        }
        // The comparison is strict: with a refresh of 300 s, a set read 299 s ago is served and
        // one read 300 s ago is requested again. A steady clock keeps wall clock changes out of
        // the age.
        const bool fresh = m_thresholds && Clock::now() - m_thresholdsRead < m_thresholdRefresh;
        // Without a link there is nothing to ask, so whatever SetThresholds stored is served
        // whatever its age, or a default reading if it stored nothing.
        if (fresh || m_link == nullptr)
        {
            return m_thresholds ? (*m_thresholds)[index] : SensorReading();
        }
        // The address, channel, LUN and conversion must come from one record, so it is copied
        // whole before the lock is released.
        record = m_record;
    }
    try
    {
        const auto response =
            m_link->Request(record.ownerAddress, record.channel, record.lun, c_sensorNetFn,
                            {c_getSensorThresholds, record.number});
        const Thresholds thresholds = DecodeThresholds(record, response);
        std::lock_guard<std::mutex> lock(m_mutex);
        m_thresholds = thresholds;
        m_thresholdsRead = Clock::now();
        return thresholds[index];
    }
    catch (const std::exception&)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // With nothing cached the failure reaches the caller. Otherwise the old set is served and
        // m_thresholdsRead stays as it was, so the next call tries the BMC again.
        if (!m_thresholds)
        {
            throw;
        }
        // Thresholds seldom change: the last ones read serve until the BMC answers again.
        return (*m_thresholds)[index];
    }
}

// Readings are not cached: each call sends one request. Record comes first, so a sensor that has
// left the SDR fails before the link is used.
SensorReading IpmiSensor::Read() const
{
    const SensorRecord record = Record();
    if (m_link == nullptr)
    {
        throw istd::Exception("sensor " + std::to_string(record.number) + " has no BMC", true);
    }
    return DecodeReading(record,
                         m_link->Request(record.ownerAddress, record.channel, record.lun,
                                         c_sensorNetFn, {c_getSensorReading, record.number}));
}

// Also revives a sensor that had been marked gone, under the same object, so pointers held by
// callers work again. With CHANGED false the cached thresholds and their age are kept.
void IpmiSensor::Update(SensorRecord record, bool changed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_record = std::move(record);
    m_gone = false;
    if (changed)
    {
        m_thresholds.reset();
    }
}

void IpmiSensor::MarkGone()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_gone = true;
}

// Decodes before assigning: if the response can't be decoded, the exception leaves the earlier
// thresholds and their time in place.
void IpmiSensor::SetThresholds(const std::vector<std::uint8_t>& response)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_thresholds = DecodeThresholds(m_record, response);
    m_thresholdsRead = Clock::now();
}

// ---------------------------------------------------------------- IpmiBoard

IpmiBoard::IpmiBoard(BoardSettings settings, IpmiLink& link, OemSettings oem,
                     std::chrono::seconds thresholdRefresh)
    : m_settings(std::move(settings)), m_link(link), m_oem(oem),
      m_thresholdRefresh(thresholdRefresh)
{
}

std::string IpmiBoard::Label() const
{
    return BoardLabel(Uri(m_settings.subSystem, m_settings.id));
}

// Merges a new SDR into the sensor map without erasing entries, because GetSensor hands out raw
// pointers into it. The board's mutex is held while each sensor takes its own; sensors don't call
// back into the board, so that order can't be reversed.
void IpmiBoard::ApplySdr(const std::vector<SensorRecord>& records, bool changed)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointers refer to elements of RECORDS and must not outlive this call. emplace keeps the
    // first record when a sensor number occurs twice for this controller.
    std::map<SensorId, const SensorRecord*> mine;
    for (const auto& record : records)
    {
        if (record.ownerAddress == m_settings.ipmbAddress)
        {
            mine.emplace(record.number, &record);
        }
    }
    for (auto& [id, sensor] : m_sensors)
    {
        if (mine.count(id) == 0)
        {
            sensor->MarkGone();
        }
    }
    for (const auto& [id, record] : mine)
    {
        auto it = m_sensors.find(id);
        if (it == m_sensors.end())
        {
            m_sensors.emplace(id,
                              std::make_unique<IpmiSensor>(*record, &m_link, m_thresholdRefresh));
        }
        else
        {
            it->second->Update(*record, changed || !m_hasSdr);
        }
    }
    m_hasSdr = true;
}

bool IpmiBoard::HasSdr() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_hasSdr;
}

// Identifiers come in ascending order, as the map keeps them, and include sensors that have left
// the SDR; reading one of those throws.
std::vector<SensorId> IpmiBoard::GetSensorsIds() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    std::vector<SensorId> ids;
    for (const auto& entry : m_sensors)
    {
        ids.push_back(entry.first);
    }
    return ids;
}

// The map keeps ownership. An unknown identifier gives nullptr, which ForEachSensor logs and
// skips.
Sensor* IpmiBoard::GetSensor(SensorId id) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_sensors.find(id);
    return it == m_sensors.end() ? nullptr : it->second.get();
}

// Sends to this board's controller on channel 0, LUN 0, and turns a bad answer into an exception
// naming WHAT and the board. MINIMUM counts the whole response, including the command byte at
// index 0 and the completion code at index 1; Get SEL Time needs 2 + 4 = 6. Callers may index
// below MINIMUM without a check of their own.
std::vector<std::uint8_t> IpmiBoard::Command(std::uint8_t netFn,
                                             const std::vector<std::uint8_t>& request,
                                             const char* what, std::size_t minimum) const
{
    auto response = m_link.Request(m_settings.ipmbAddress, 0, 0, netFn, request);
    // Must precede the length check: an error answer often ends after the completion code, and
    // would otherwise be reported as a short response.
    if (response.size() >= 2 && response[1] != 0)
    {
        throw istd::Exception(std::string(what) + " on board " + Label() + " failed: " +
                                  DescribeCompletionCode(netFn, response[0], response[1]),
                              true);
    }
    if (response.size() < minimum)
    {
        throw istd::Exception(std::string(what) + " on board " + Label() + ": short response",
                              true);
    }
    return response;
}

istd::Time IpmiBoard::GetTime() const
{
    const auto rs = Command(c_storageNetFn, {c_getSelTime}, "Get SEL Time", 6);
    // The time arrives least significant byte first: 00 01 00 00 is 256 seconds. The top byte is
    // widened to unsigned before the shift, since a value of 0x80 or more would reach the sign bit
    // of an int.
    const std::uint32_t seconds =
        rs[2] | (rs[3] << 8) | (rs[4] << 16) | (static_cast<std::uint32_t>(rs[5]) << 24);
    return istd::Time(seconds, 0);
}

void IpmiBoard::SetTime(const istd::Time& time)
{
    // The SEL clock counts whole seconds: round to the nearest one.
    const std::int64_t seconds = (time.Microseconds() + 500000) / 1000000;
    // The clock is an unsigned 32-bit count. Without this check the cast below would silently wrap
    // a later time to an early one.
    if (seconds < 0 || seconds > 0xffffffffLL)
    {
        throw istd::Exception("SEL time out of range for board " + Label(), true);
    }
    const auto s = static_cast<std::uint32_t>(seconds);
    Command(c_storageNetFn,
            {c_setSelTime, static_cast<std::uint8_t>(s), static_cast<std::uint8_t>(s >> 8),
             static_cast<std::uint8_t>(s >> 16), static_cast<std::uint8_t>(s >> 24)},
            "Set SEL Time", 2);
}

// Unlike Command, passes the completion code back instead of throwing on it: 0 means accepted, and
// 0xff also stands for an answer too short to hold a code. Exceptions from the link itself still
// pass through.
int IpmiBoard::ChassisControl(std::uint8_t control)
{
    const auto rs =
        m_link.Request(m_settings.ipmbAddress, 0, 0, c_chassisNetFn, {c_chassisControl, control});
    return rs.size() >= 2 ? rs[1] : c_noValue;
}

int IpmiBoard::ShutDown()
{
    return ChassisControl(c_softShutdown);
}

int IpmiBoard::PowerDown()
{
    return ChassisControl(c_powerDown);
}

// VALUE is written only when 0 is returned. Address and value travel low byte first: register
// 0x1234 is sent as 34 12, and data bytes cd ab give 0xabcd. A success code without both data
// bytes returns c_noValue.
std::uint8_t IpmiBoard::FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const
{
    const auto rs = m_link.Request(m_settings.ipmbAddress, 0, 0, m_oem.netFn,
                                   {m_oem.readCmd, static_cast<std::uint8_t>(address),
                                    static_cast<std::uint8_t>(address >> 8)});
    if (rs.size() >= 2 && rs[1] != 0)
    {
        return rs[1];
    }
    if (rs.size() < 4)
    {
        return c_noValue;
    }
    value = static_cast<std::uint16_t>(rs[2] | (rs[3] << 8));
    return 0;
}

std::uint8_t IpmiBoard::FpgaSpiWrite(std::uint16_t address, std::uint16_t value)
{
    const auto rs =
        m_link.Request(m_settings.ipmbAddress, 0, 0, m_oem.netFn,
                       {m_oem.writeCmd, static_cast<std::uint8_t>(address),
                        static_cast<std::uint8_t>(address >> 8), static_cast<std::uint8_t>(value),
                        static_cast<std::uint8_t>(value >> 8)});
    return rs.size() >= 2 ? rs[1] : c_noValue;
}

// The minimum of 13 covers the command, the completion code and eleven data bytes, so the getters
// below can index the result directly. Each of them sends a fresh request.
std::vector<std::uint8_t> IpmiBoard::DeviceId() const
{
    return Command(c_appNetFn, {c_getDeviceId}, "Get Device ID", 13);
}

std::vector<std::uint8_t> IpmiBoard::ChassisStatus() const
{
    return Command(c_chassisNetFn, {c_getChassisStatus}, "Get Chassis Status", 5);
}

// Follows the FRU layout: the common header gives the board area's offset, the area gives its own
// length, and the product name is its second variable-length field. Returns an empty string when
// the layout or encoding isn't usable; a refused command throws from Command.
std::string IpmiBoard::ReadFruProductName() const
{
    const auto read = [this](unsigned offset, std::uint8_t count)
    {
        const auto rs = Command(c_storageNetFn,
                                {c_readFruData, 0, static_cast<std::uint8_t>(offset),
                                 static_cast<std::uint8_t>(offset >> 8), count},
                                "Read FRU Data", 3);
        // Index 2 holds the count of bytes returned, so the data starts at 3; Command's minimum of
        // 3 keeps this range valid even for an empty answer.
        return std::vector<std::uint8_t>(rs.begin() + 3, rs.end());
    };
    const auto info = Command(c_storageNetFn, {c_getFruAreaInfo, 0}, "Get FRU Inventory", 5);
    const unsigned size = info[2] | (info[3] << 8);
    const auto header = read(0, 8);
    // Byte 3 is the board area's offset in units of 8 bytes, so 1 means offset 8 and 0 means there
    // is no board area.
    if (header.size() < 8 || header[0] != 0x01 || header[3] == 0)
    {
        return {};
    }
    const unsigned board = header[3] * 8u;
    const auto head = read(board, 2);
    // The area's length is in units of 8 bytes too: 10 means 80. An area reaching past the
    // inventory size is rejected before any more of it is read.
    if (head.size() < 2 || board + head[1] * 8u > size)
    {
        return {};
    }
    std::vector<std::uint8_t> area;
    const unsigned length = head[1] * 8u;
    // Reads at most 16 bytes at a time and advances by what actually arrived, so a controller may
    // return less than asked. An empty chunk ends the loop, which would otherwise never finish;
    // the parsing below is bounded by the bytes received.
    while (area.size() < length)
    {
        const auto chunk = read(
            board + static_cast<unsigned>(area.size()),
            static_cast<std::uint8_t>(std::min(16u, length - static_cast<unsigned>(area.size()))));
        if (chunk.empty())
        {
            break;
        }
        area.insert(area.end(), chunk.begin(), chunk.end());
    }
    // Board area: version, length, language, 3 bytes of date, then manufacturer and product.
    std::size_t at = 6;
    for (int field = 0; field < 2 && at < area.size(); ++field)
    {
        // The low six bits are the field's length and the top two its encoding: 0xc5 is five bytes
        // of text. 0xc1 marks the end of the fields, so meeting it here means there is no product
        // name.
        const std::uint8_t typeLength = area[at];
        const std::size_t fieldLength = typeLength & 0x3f;
        if (typeLength == 0xc1 || at + 1 + fieldLength > area.size())
        {
            return {};
        }
        if (field == 1)
        {
            return (typeLength >> 6) == 3
                       ? std::string(area.begin() + static_cast<std::ptrdiff_t>(at + 1),
                                     area.begin() +
                                         static_cast<std::ptrdiff_t>(at + 1 + fieldLength))
                       : std::string();
        }
        at += 1 + fieldLength;
    }
    return {};
}

// Tries the configured prefix, then the cached name, then the FRU, then the board's short name.
// The lock is dropped during the FRU read so that sensor look-ups don't wait for it.
std::string IpmiBoard::GetDevicePrefix() const
{
    if (!m_settings.devicePrefix.empty())
    {
        return m_settings.devicePrefix;
    }
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_fruProduct)
        {
            return *m_fruProduct;
        }
    }
    std::string product;
    try
    {
        product = ReadFruProductName();
    }
    catch (const std::exception&)
    {
        // With the link down the failure says nothing about the FRU. Rethrowing avoids caching the
        // short name for good, so a later call can still find the real product name.
        if (!m_link.IsUp())
        {
            throw;
        }
        // A controller without FRU data answers with an error: the board name serves.
    }
    if (product.empty())
    {
        product = m_settings.shortName;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_fruProduct = product;
    return product;
}

FirmwareType_e IpmiBoard::GetFirmwareType() const
{
    // Get Device ID marks a controller that runs its update or initialisation code.
    return (DeviceId()[4] & 0x80) != 0 ? eBootloaderFirmware : eApplicationFirmware;
}

// Reports only what an answering controller says; one that can't be reached gives an exception,
// not a status.
BoardStatus_e IpmiBoard::GetStatus() const
{
    return (DeviceId()[4] & 0x80) != 0 ? eStatusUpdating : eStatusOk;
}

// For the BMC's own board, bit 0 of the chassis power state decides. For a satellite the Device ID
// content is ignored: the call matters because it throws when there is no valid answer.
BoardPowerStatus_e IpmiBoard::GetPowerStatus() const
{
    if (m_settings.ipmbAddress != m_link.BmcAddress())
    {
        // A satellite has no chassis: it is powered when its controller answers.
        DeviceId();
        return ePowerOn;
    }
    return (ChassisStatus()[2] & 0x01) != 0 ? ePowerOn : ePowerOff;
}

RedLedStatus_e IpmiBoard::GetRedLighStatus() const
{
    if (m_settings.ipmbAddress != m_link.BmcAddress())
    {
        DeviceId();
        return eRedLedOff;
    }
    // Lit for a power fault, a power control fault, a drive fault or a cooling fault.
    const auto rs = ChassisStatus();
    const bool fault = (rs[2] & 0x18) != 0 || (rs[4] & 0x0c) != 0;
    return fault ? eRedLedOn : eRedLedOff;
}

int IpmiBoard::GetFpgaRevision() const
{
    return DeviceId()[3] & 0x0f;
}

// Major times 100 plus the BCD minor: bytes 0x02 and 0x15 give 215. The mask removes the update
// bit, which would otherwise add 12800.
int IpmiBoard::GetFwRevision() const
{
    const auto rs = DeviceId();
    return (rs[4] & 0x7f) * 100 + FromBcd(rs[5]);
}

// The version byte has its major digit in the low nibble: 0x02 gives 20 and 0x51 gives 15.
int IpmiBoard::GetIpmiVersion() const
{
    const std::uint8_t version = DeviceId()[6];
    return (version & 0x0f) * 10 + (version >> 4);
}

} // namespace bmc::ipmi
