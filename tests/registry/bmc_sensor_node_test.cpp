// Sensor leaves: each kind reads its own source, in its own value type, and refuses the other.
#include "registry/bmc_sensor_node.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "tests/registry/fake_bmc.hpp"

namespace
{

using registry_test::FakeSensor;

struct SensorLeafRow
{
    BmcSensorNode::SensorData_e kind;
    const char* name;
    int valueType;
    std::optional<double> number; // the double a read gives, for double leaves
    const char* text;             // the text a read gives, for text leaves ("type": see below)
};

void PrintTo(const SensorLeafRow& row, std::ostream* out)
{
    *out << row.name;
}

// Every source of the fake gives a different value, so a leaf wired to the wrong one shows.
const SensorLeafRow c_sensorLeafRows[] = {
    {BmcSensorNode::eValue, "value", 6, 42.5, ""},
    {BmcSensorNode::eName, "name", 8, std::nullopt, "cpu_temp"},
    {BmcSensorNode::eHighNonCritical, "hnc", 6, 70.0, ""},
    {BmcSensorNode::eHighCritical, "hc", 6, 80.0, ""},
    {BmcSensorNode::eHighNonRecoverable, "hnr", 6, 90.0, ""},
    {BmcSensorNode::eLowNonCritical, "lnc", 6, 10.0, ""},
    {BmcSensorNode::eLowCritical, "lc", 6, 5.0, ""},
    {BmcSensorNode::eLowNonRecoverable, "lnr", 6, 1.0, ""},
    {BmcSensorNode::eNominal, "nom", 6, 45.0, ""},
    {BmcSensorNode::eType, "type", 8, std::nullopt, nullptr},
    {BmcSensorNode::eUnits, "units", 8, std::nullopt, "degrees C"},
};

class SensorLeaf : public testing::TestWithParam<SensorLeafRow>
{
protected:
    FakeSensor m_sensor;
};

// The refusal names the leaf and the method, and nothing is written to the output.
template <typename T> void ExpectUnsupported(const BmcSensorNode& node, const std::string& name)
{
    T value{};
    const T before = value;
    try
    {
        node.OnGet(&value, 0, 1);
        ADD_FAILURE() << name << " gave a value in the wrong form";
    }
    catch (const istd::Exception& e)
    {
        const std::string what = e.what();
        EXPECT_EQ(what.rfind("Unsupported type: " + name + " in method ", 0), 0U) << what;
        EXPECT_NE(what.find("BmcSensorNode::OnGet("), std::string::npos) << what;
    }
    EXPECT_EQ(value, before);
}

TEST_P(SensorLeaf, ReadsItsSourceInItsTypeAndRefusesTheOtherForm)
{
    const SensorLeafRow& row = GetParam();
    const BmcSensorNode node(row.kind, &m_sensor);

    EXPECT_EQ(node.GetName(), row.name);
    EXPECT_EQ(node.GetFlags(), 2U);
    EXPECT_EQ(node.OnGetSize(""), 1U);
    EXPECT_EQ(node.OnGetValueType(""), row.valueType);
    if (row.number)
    {
        double value = 0.0;
        ASSERT_EQ(node.OnGet(&value, 0, 1), 1U);
        EXPECT_EQ(value, *row.number);
        ExpectUnsupported<std::string>(node, row.name);
    }
    else
    {
        std::string value;
        ASSERT_EQ(node.OnGet(&value, 0, 1), 1U);
        // The type's name is the board library's; read at run time, after its tables exist.
        const std::string expected =
            row.text != nullptr ? row.text
                                : istd::EnumMap<bmc::SensorType_e>::items.ToString(m_sensor.type);
        EXPECT_EQ(value, expected);
        ExpectUnsupported<double>(node, row.name);
    }
}

INSTANTIATE_TEST_SUITE_P(AllKinds, SensorLeaf, testing::ValuesIn(c_sensorLeafRows),
                         [](const testing::TestParamInfo<SensorLeafRow>& param)
                         { return std::string(param.param.name); });

TEST(BmcSensorNode, InvalidReadingGivesNoValueAndLeavesTheOutput)
{
    FakeSensor sensor;
    sensor.value = bmc::SensorReading();
    sensor.highNonRecoverable = bmc::SensorReading();

    for (const auto kind : {BmcSensorNode::eValue, BmcSensorNode::eHighNonRecoverable})
    {
        const BmcSensorNode node(kind, &sensor);
        double value = -3.25;
        EXPECT_EQ(node.OnGet(&value, 0, 1), 0U) << node.GetName();
        EXPECT_EQ(value, -3.25) << node.GetName();
    }
}

TEST(BmcSensorNode, SensorTypeWithoutANameIsAnInvalidValue)
{
    FakeSensor sensor;
    sensor.type = static_cast<bmc::SensorType_e>(99);
    const BmcSensorNode node(BmcSensorNode::eType, &sensor);

    std::string value = "untouched";
    try
    {
        node.OnGet(&value, 0, 1);
        FAIL() << "an unnamed sensor type was read";
    }
    catch (const istd::Exception& e)
    {
        EXPECT_STREQ(e.what(), "invalid value");
    }
    EXPECT_EQ(value, "untouched");
}

TEST(BmcSensorNode, KindWithoutANameIsRefused)
{
    FakeSensor sensor;
    const auto unnamed = static_cast<BmcSensorNode::SensorData_e>(11);

    try
    {
        SensorDataTypeToStr(unnamed);
        FAIL() << "kind 11 has a name";
    }
    catch (const istd::Exception& e)
    {
        EXPECT_STREQ(e.what(), "invalid value");
    }
    EXPECT_THROW(BmcSensorNode(unnamed, &sensor), istd::Exception);
}

} // namespace
