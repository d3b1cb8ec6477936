// Read-only registry leaf showing one attribute of one BMC sensor: its reading, a threshold, its
// name, type or units.
//
// Every read asks the sensor at that moment; nothing is cached and no lock is taken, so reads may
// come from any thread. The sensor belongs to the board pool and must outlive the node. Failures
// of the sensor, and reads in a form the kind does not give, throw to the caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/bmc/bmc.hpp"
#include "platform/ireg/reg_node.hpp"
#include "platform/istd/enum_map.hpp"

class BmcSensorNode : public ireg::RegNode
{
public:
    // The leaf kind; its name in the table below is the node name.
    enum SensorData_e : int
    {
        eValue = 0,
        eName = 1,
        eHighNonCritical = 2,
        eHighCritical = 3,
        eHighNonRecoverable = 4,
        eLowNonCritical = 5,
        eLowCritical = 6,
        eLowNonRecoverable = 7,
        eNominal = 8,
        eType = 9,
        eUnits = 10,
    };

    // Throws istd::Exception("invalid value") for a kind without a name.
    BmcSensorNode(SensorData_e kind, bmc::Sensor* sensor);
    ~BmcSensorNode() override;

    SensorData_e GetKind() const { return static_cast<SensorData_e>(m_kind); }

    std::size_t OnGetSize(const std::string& relPath) const override;
    // Double for the reading and thresholds, text for name, type and units.
    int OnGetValueType(const std::string& relPath) const override;

    using ireg::RegNode::OnGet;
    // Name, units, or the name of the sensor type ("invalid value" when it has none).
    std::size_t OnGet(std::string* value, std::size_t index, std::size_t count) const override;
    // The reading or a threshold in engineering units; 0 with VALUE untouched when not valid.
    std::size_t OnGet(double* value, std::size_t index, std::size_t count) const override;
    bool AnswersAtOnce() const override { return m_sensor->AnswersAtOnce(); }

private:
    // The kind first and in one byte: it fits in the tree node's last bytes, which keeps the
    // eleven leaves of every sensor a size class smaller.
    std::uint8_t m_kind;
    bmc::Sensor* m_sensor;
};

// The name of KIND; throws istd::Exception("invalid value") when it has none.
std::string SensorDataTypeToStr(const BmcSensorNode::SensorData_e& kind);

template <>
const istd::BiMap<BmcSensorNode::SensorData_e> istd::EnumMap<BmcSensorNode::SensorData_e>::items;
