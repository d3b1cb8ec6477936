// Hand-set boards and sensors for the cases the simulated rack cannot produce: values without a
// name, per-register FPGA failures, a record of the writes in order, throws of any type.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/bmc/bmc.hpp"
#include "platform/istd/time.hpp"

namespace registry_test
{

// A sensor whose getters return the public fields as they are at the time of the call, so a test
// can change a field after a tree has been built on it. The default readings all differ and rise
// from 1 for the lowest limit to 90 for the highest, so a leaf wired to the wrong getter shows a
// wrong number.
class FakeSensor : public bmc::Sensor
{
public:
    // AddSensor overwrites this with the key it stores the sensor under, which keeps the two in
    // step.
    bmc::SensorId id = 1;
    bmc::SensorType_e type = bmc::eTemperatureSensor;
    std::string name = "cpu_temp";
    std::string units = "degrees C";
    bmc::SensorReading value{42.5};
    bmc::SensorReading nominal{45.0};
    bmc::SensorReading lowNonCritical{10.0};
    bmc::SensorReading lowCritical{5.0};
    bmc::SensorReading lowNonRecoverable{1.0};
    bmc::SensorReading highNonCritical{70.0};
    bmc::SensorReading highCritical{80.0};
    bmc::SensorReading highNonRecoverable{90.0};

    bmc::SensorId GetSensorId() const override { return id; }
    bmc::SensorType_e GetSensorType() const override { return type; }
    std::string GetSensorName() const override { return name; }
    std::string GetSensorUnits() const override { return units; }
    bmc::SensorReading GetNominal() const override { return nominal; }
    bmc::SensorReading GetLowNonCritical() const override { return lowNonCritical; }
    bmc::SensorReading GetLowCritical() const override { return lowCritical; }
    bmc::SensorReading GetLowNonRecoverable() const override { return lowNonRecoverable; }
    bmc::SensorReading GetHighNonCritical() const override { return highNonCritical; }
    bmc::SensorReading GetHighCritical() const override { return highCritical; }
    bmc::SensorReading GetHighNonRecoverable() const override { return highNonRecoverable; }
    bmc::SensorReading Read() const override { return value; }
};

// A board set up through its public fields. The flags are looked at on each call, so they can be
// set once the board is already in a pool, as in AddBoard(...).typeThrows = true. It owns its
// sensors and hands out plain pointers to them.
class FakeBoard : public bmc::Board
{
public:
    // Members are initialised in the order they are declared, so shortName is built from both
    // strings before uri moves them away. Declaring uri ahead of shortName would build the name
    // from moved-from strings. With "p" and "2" the short name is "p2".
    FakeBoard(std::string subSystem, std::string id, bmc::BoardType_e boardType)
        : type(boardType), shortName(subSystem + id), uri(std::move(subSystem), std::move(id))
    {
    }

    bmc::BoardType_e type;
    std::string shortName;
    bmc::Uri uri;
    bool typeThrows = false;
    bool sensorIdsThrow = false;
    bool shortNameThrowsInt = false; // a throw that is not a std::exception
    std::string devicePrefix = "PRC";
    bmc::FirmwareType_e firmware = bmc::eApplicationFirmware;
    bmc::BoardStatus_e status = bmc::eStatusOk;
    bmc::BoardPowerStatus_e power = bmc::ePowerOn;
    bmc::RedLedStatus_e redLed = bmc::eRedLedOff;
    int fpgaRevision = 17;
    int fwRevision = 23;
    int ipmiVersion = 2;
    std::optional<int> fwVersion;
    std::optional<int> flashId;
    // The firmware and status getters throw, as a BMC without that data might.
    bool itemsThrow = false;

    // Listed ids; those without an entry in sensors give a null sensor.
    std::vector<bmc::SensorId> sensorIds;
    // Held by pointer so that a sensor keeps its address while others are added. Pointers from
    // GetSensor last as long as the entry does.
    std::map<bmc::SensorId, std::unique_ptr<FakeSensor>> sensors;

    // Register contents by address. An address that is not present reads as 0 with success.
    std::map<std::uint16_t, std::uint16_t> registers;
    // Affects reads only: a write to one of these addresses still succeeds and is recorded.
    std::set<std::uint16_t> failingReads;
    // Keeps every write in order, repeats included, where registers holds only the last value of
    // each address.
    std::vector<std::pair<std::uint16_t, std::uint16_t>> writes;

    // Stores the sensor and lists its id, so the id list and the map agree. To list an id without
    // a sensor, push it onto sensorIds directly. Adding the same id twice replaces the first
    // sensor, which ends the reference returned for it, and lists the id two times.
    FakeSensor& AddSensor(bmc::SensorId sensorId)
    {
        auto sensor = std::make_unique<FakeSensor>();
        sensor->id = sensorId;
        // Taken before the move, after which the local pointer is null. The sensor itself stays
        // where it is on the heap.
        FakeSensor& added = *sensor;
        sensors[sensorId] = std::move(sensor);
        sensorIds.push_back(sensorId);
        return added;
    }

    bmc::BoardType_e GetType() const override
    {
        if (typeThrows)
        {
            throw std::runtime_error("board type unreadable");
        }
        return type;
    }
    std::string GetShortName() const override
    {
        if (shortNameThrowsInt)
        {
            // An int gets past a handler for std::exception, so only a catch-all in the code under
            // test can stop it.
            throw 7;
        }
        return shortName;
    }
    bmc::Uri GetUri() const override { return uri; }
    std::vector<bmc::SensorId> GetSensorsIds() const override
    {
        if (sensorIdsThrow)
        {
            throw std::runtime_error("sensor list unreadable");
        }
        return sensorIds;
    }
    bmc::Sensor* GetSensor(bmc::SensorId sensorId) const override
    {
        // A find instead of operator[], which a const method cannot use and which would insert an
        // empty entry. A listed id without a sensor gives null here.
        auto it = sensors.find(sensorId);
        return it == sensors.end() ? nullptr : it->second.get();
    }

    istd::Time GetTime() const override { return istd::Time(0, 0); }
    void SetTime(const istd::Time& /*time*/) override {}
    int ShutDown() override { return 0; }
    int PowerDown() override { return 0; }

    // Returns a status, 0 for success and 1 for failure. On failure the output is left as it was,
    // so callers must look at the status before they use the value.
    std::uint8_t FpgaSpiRead(std::uint16_t address, std::uint16_t& value) const override
    {
        if (failingReads.count(address) != 0)
        {
            return 1;
        }
        auto it = registers.find(address);
        value = it == registers.end() ? 0 : it->second;
        return 0;
    }
    // Succeeds for every address. The value is also put into registers, so a later read gives it
    // back unless that address is in failingReads.
    std::uint8_t FpgaSpiWrite(std::uint16_t address, std::uint16_t value) override
    {
        writes.emplace_back(address, value);
        registers[address] = value;
        return 0;
    }

    // Does not go through Item, so the prefix stays readable when itemsThrow is set.
    std::string GetDevicePrefix() const override { return devicePrefix; }
    bmc::FirmwareType_e GetFirmwareType() const override { return Item(firmware); }
    bmc::BoardStatus_e GetStatus() const override { return Item(status); }
    bmc::BoardPowerStatus_e GetPowerStatus() const override { return Item(power); }
    bmc::RedLedStatus_e GetRedLighStatus() const override { return Item(redLed); }
    int GetFpgaRevision() const override { return Item(fpgaRevision); }
    int GetFwRevision() const override { return Item(fwRevision); }
    int GetIpmiVersion() const override { return Item(ipmiVersion); }
    // This getter and the next report missing data as an empty optional, which is their default,
    // and itemsThrow does not affect them.
    std::optional<int> GetFwVersion() const override { return fwVersion; }
    std::optional<int> GetFwFlashId() const override { return flashId; }

private:
    // The one place where itemsThrow takes effect, for the seven getters that pass their field
    // through it. The flag fails them all together; a single one cannot be picked out.
    template <typename T> T Item(T value) const
    {
        if (itemsThrow)
        {
            throw std::runtime_error("no such item on this board");
        }
        return value;
    }
};

// Boards in insertion order; a board may be made unreachable.
class FakePool : public bmc::BoardPool
{
public:
    // The returned reference stays valid while more boards are added, because the vector holds
    // pointers and its growth does not move the boards. Tests rely on this when they keep a board
    // and go on filling the pool.
    FakeBoard& AddBoard(std::string subSystem, std::string id, bmc::BoardType_e type)
    {
        m_boards.push_back(std::make_unique<FakeBoard>(std::move(subSystem), std::move(id), type));
        return *m_boards.back();
    }
    // The board remains in the pool and its address is still listed. Only GetBoard then gives
    // null, which is how code under test meets an address with no board behind it.
    void SetUnreachable(const FakeBoard& board) { m_unreachable.insert(board.uri.ToString()); }

    std::vector<bmc::Uri> GetAllLocalBoardUris() const override
    {
        std::vector<bmc::Uri> uris;
        for (const auto& board : m_boards)
        {
            uris.push_back(board->uri);
        }
        return uris;
    }
    bmc::Board* GetBoard(const bmc::Uri& uri) const override
    {
        // Checked before the search, which would otherwise find the board, since it is still
        // stored. An unreachable address and an unknown one both give null and look alike to the
        // caller.
        if (m_unreachable.count(uri.ToString()) != 0)
        {
            return nullptr;
        }
        for (const auto& board : m_boards)
        {
            if (board->uri == uri)
            {
                return board.get();
            }
        }
        return nullptr;
    }

private:
    std::vector<std::unique_ptr<FakeBoard>> m_boards;
    std::set<std::string> m_unreachable;
};

// Installs POOL for the test and returns it to fill in.
inline FakePool& InstallFakePool()
{
    auto pool = std::make_unique<FakePool>();
    // Taken before ownership passes to BoardPool. It can be used until another pool, or null, is
    // installed.
    FakePool& installed = *pool;
    bmc::BoardPool::Install(std::move(pool));
    return installed;
}

} // namespace registry_test
