// Read-only registry leaf of one sensor attribute.
#include "registry/bmc_sensor_node.hpp"

#include "platform/istd/exception.hpp"
#include "platform/istd/util.hpp"

namespace
{

// A threshold leaf is named as bmc::c_thresholdKinds names the threshold beyond BAND.
constexpr const char* ThresholdName(int band)
{
    // The result is dereferenced unchecked, so BAND must be one that has a threshold.
    return bmc::ThresholdOfBand(band)->name;
}

// Being noreturn, it can end the default branches of both OnGet overloads without a value to
// return there. The text names the leaf as clients see it, for example "Unsupported type: units in
// method ...".
[[noreturn]] void ThrowUnsupported(BmcSensorNode::SensorData_e kind, const std::string& function)
{
    throw istd::Exception(
        "Unsupported type: " + SensorDataTypeToStr(kind) + " in method " + function, true);
}

} // namespace

// Both the node names and the error texts come from this table, so a new kind needs an entry here
// before a node of it can be constructed.
template <>
const istd::BiMap<BmcSensorNode::SensorData_e> istd::EnumMap<BmcSensorNode::SensorData_e>::items{
    {BmcSensorNode::eValue, "value"},
    {BmcSensorNode::eName, "name"},
    {BmcSensorNode::eHighNonCritical, ThresholdName(bmc::c_bandAboveHighNonCritical)},
    {BmcSensorNode::eHighCritical, ThresholdName(bmc::c_bandAboveHighCritical)},
    {BmcSensorNode::eHighNonRecoverable, ThresholdName(bmc::c_bandAboveHighNonRecoverable)},
    {BmcSensorNode::eLowNonCritical, ThresholdName(bmc::c_bandBelowLowNonCritical)},
    {BmcSensorNode::eLowCritical, ThresholdName(bmc::c_bandBelowLowCritical)},
    {BmcSensorNode::eLowNonRecoverable, ThresholdName(bmc::c_bandBelowLowNonRecoverable)},
    {BmcSensorNode::eNominal, "nom"},
    {BmcSensorNode::eType, "type"},
    {BmcSensorNode::eUnits, "units"},
};

std::string SensorDataTypeToStr(const BmcSensorNode::SensorData_e& kind)
{
    return istd::EnumMap<BmcSensorNode::SensorData_e>::items.ToString(kind);
}

// The name is looked up while the base is initialised, so a kind without one throws before the
// members are set. The kinds 0 to 10 fit the single byte kept; GetKind casts it back.
BmcSensorNode::BmcSensorNode(SensorData_e kind, bmc::Sensor* sensor)
    : ireg::RegNode(SensorDataTypeToStr(kind), mci::c_flagReadable),
      m_kind(static_cast<std::uint8_t>(kind)), m_sensor(sensor)
{
}

BmcSensorNode::~BmcSensorNode() = default;

std::size_t BmcSensorNode::OnGetSize(const std::string& /*relPath*/) const
{
    return 1;
}

int BmcSensorNode::OnGetValueType(const std::string& /*relPath*/) const
{
    // There is no default branch, so a compiler can warn when a new kind is not given a value
    // type. The return after the switch serves values that are no enumerator.
    switch (GetKind())
    {
    case eName:
    case eType:
    case eUnits:
        return mci::c_typeText;
    case eValue:
    case eHighNonCritical:
    case eHighCritical:
    case eHighNonRecoverable:
    case eLowNonCritical:
    case eLowCritical:
    case eLowNonRecoverable:
    case eNominal:
        return mci::c_typeDouble;
    }
    return mci::c_typeNone;
}

std::size_t BmcSensorNode::OnGet(std::string* value, std::size_t /*index*/,
                                 std::size_t /*count*/) const
{
    // Only the three text kinds are answered. Asking a threshold or the reading for text throws
    // instead of formatting the number.
    switch (GetKind())
    {
    case eName:
        *value = m_sensor->GetSensorName();
        return 1;
    case eUnits:
        *value = m_sensor->GetSensorUnits();
        return 1;
    // The sensor gives its type as an enumeration value, which the map of that enumeration, not
    // the one above, turns into text.
    case eType:
        *value = istd::EnumMap<bmc::SensorType_e>::items.ToString(m_sensor->GetSensorType());
        return 1;
    default:
        ThrowUnsupported(GetKind(), istd::ThisFncName());
    }
}

std::size_t BmcSensorNode::OnGet(double* value, std::size_t /*index*/, std::size_t /*count*/) const
{
    // Each branch below either fills this from the sensor or throws, so the validity check after
    // the switch judges what the sensor returned.
    bmc::SensorReading reading;
    switch (GetKind())
    {
    case eValue:
        reading = m_sensor->Read();
        break;
    case eHighNonCritical:
        reading = m_sensor->GetHighNonCritical();
        break;
    case eHighCritical:
        reading = m_sensor->GetHighCritical();
        break;
    case eHighNonRecoverable:
        reading = m_sensor->GetHighNonRecoverable();
        break;
    case eLowNonCritical:
        reading = m_sensor->GetLowNonCritical();
        break;
    case eLowCritical:
        reading = m_sensor->GetLowCritical();
        break;
    case eLowNonRecoverable:
        reading = m_sensor->GetLowNonRecoverable();
        break;
    case eNominal:
        reading = m_sensor->GetNominal();
        break;
    // Name, type and units end here, as they have no numeric form.
    default:
        ThrowUnsupported(GetKind(), istd::ThisFncName());
    }
    // A count of 0 tells "no value" apart from a genuine reading of 0.0, which returns 1.
    if (!reading.IsValid())
    {
        return 0;
    }
    *value = reading.Converted();
    return 1;
}
