// Boards and sensors of the IPMI backend: a BMC's own board or a satellite controller behind it.
//
// Threads: every call may come from any thread; hardware access goes through the shared
// IpmiLink, which serialises it. Lifetime: sensors are never removed while the pool lives (a
// sensor that left the SDR throws on every read), so callers' pointers stay valid.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bmc/bmc.hpp"
#include "platform/bmc/ipmi/ipmi_config.hpp"
#include "platform/bmc/ipmi/ipmi_link.hpp"
#include "platform/bmc/ipmi/sensor_record.hpp"

namespace bmc::ipmi
{

class IpmiBoard;

class IpmiSensor : public Sensor
{
public:
    // LINK may be null (tests): then thresholds come only from SetThresholds.
    IpmiSensor(SensorRecord record, IpmiLink* link, std::chrono::seconds thresholdRefresh);

    SensorId GetSensorId() const override;
    SensorType_e GetSensorType() const override;
    std::string GetSensorName() const override;
    std::string GetSensorUnits() const override;
    SensorReading GetNominal() const override;
    SensorReading GetLowNonCritical() const override;
    SensorReading GetLowCritical() const override;
    SensorReading GetLowNonRecoverable() const override;
    SensorReading GetHighNonCritical() const override;
    SensorReading GetHighCritical() const override;
    SensorReading GetHighNonRecoverable() const override;
    SensorReading Read() const override;

    // A new SDR record for this sensor; CHANGED makes the thresholds be read again.
    void Update(SensorRecord record, bool changed);
    void MarkGone();
    // Stores a Get Sensor Thresholds response, decoded with the record's conversion.
    void SetThresholds(const std::vector<std::uint8_t>& response);

private:
    SensorReading Threshold(ThresholdIndex_e index) const;
    SensorRecord Record() const;

    IpmiLink* const m_link;
    const std::chrono::seconds m_thresholdRefresh;
    mutable std::mutex m_mutex;
    SensorRecord m_record;
    bool m_gone = false;
    mutable std::optional<Thresholds> m_thresholds;
    mutable std::chrono::steady_clock::time_point m_thresholdsRead;
};

class IpmiBoard : public Board
{
public:
    // The session its calls go through.
    const IpmiLink& Link() const { return m_link; }

    IpmiBoard(BoardSettings settings, IpmiLink& link, OemSettings oem,
              std::chrono::seconds thresholdRefresh);

    // Takes the SDR's records owned by this board's controller (the link's listener).
    void ApplySdr(const std::vector<SensorRecord>& records, bool changed);
    bool HasSdr() const;

    BoardType_e GetType() const override { return m_settings.type; }
    std::string GetShortName() const override { return m_settings.shortName; }
    Uri GetUri() const override { return Uri(m_settings.subSystem, m_settings.id); }
    std::vector<SensorId> GetSensorsIds() const override;
    Sensor* GetSensor(SensorId id) const override;

    istd::Time GetTime() const override;
    void SetTime(const istd::Time& time) override;
    int ShutDown() override;
    int PowerDown() override;

    std::uint8_t FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const override;
    std::uint8_t FpgaSpiWrite(std::uint16_t address, std::uint16_t value) override;

    std::string GetDevicePrefix() const override;
    FirmwareType_e GetFirmwareType() const override;
    BoardStatus_e GetStatus() const override;
    BoardPowerStatus_e GetPowerStatus() const override;
    RedLedStatus_e GetRedLighStatus() const override;
    int GetFpgaRevision() const override;
    int GetFwRevision() const override;
    int GetIpmiVersion() const override;

private:
    std::vector<std::uint8_t> Command(std::uint8_t netFn, const std::vector<std::uint8_t>& request,
                                      const char* what, std::size_t minimum) const;
    std::vector<std::uint8_t> DeviceId() const;
    std::vector<std::uint8_t> ChassisStatus() const;
    std::string ReadFruProductName() const;
    int ChassisControl(std::uint8_t control);
    std::string Label() const;

    const BoardSettings m_settings;
    IpmiLink& m_link;
    const OemSettings m_oem;
    const std::chrono::seconds m_thresholdRefresh;
    mutable std::mutex m_mutex;
    std::map<SensorId, std::unique_ptr<IpmiSensor>> m_sensors;
    bool m_hasSdr = false;
    mutable std::optional<std::string> m_fruProduct; // read once per pool
};

} // namespace bmc::ipmi
