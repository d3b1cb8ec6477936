// The base selections, the include/exclude lists and the conversion by address text.
#include <gtest/gtest.h>

#include "modules/module.hpp"
#include "tests/modules/frame_fixture.hpp"

namespace
{

// proc:2 comes after proc:10 in address text.
constexpr const char* c_rack = R"(
  <board address="proc:2" name="p2" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="40"/>
    <sensor id="5" name="v5" type="VOLTAGE" nominal="12"/>
  </board>
  <board address="proc:10" name="p10" type="PROC">
    <sensor id="1" name="t1" type="TEMPERATURE" nominal="40"/>
    <sensor id="2" name="v2" type="VOLTAGE" nominal="5"/>
    <sensor id="5" name="t5" type="TEMPERATURE" nominal="40"/>
    <sensor id="7" name="t7" type="TEMPERATURE" nominal="40"/>
    <sensor id="12" name="v12" type="VOLTAGE" nominal="12"/>
    <sensor id="26" name="t26" type="TEMPERATURE" nominal="40"/>
  </board>
  <board address="io:1" name="io1" type="IO">
    <sensor id="3" name="v3" type="VOLTAGE" nominal="3.3"/>
  </board>
  <board address="os:0" name="os" type="OS">
    <sensor id="1" name="cpu" type="TEMPERATURE" nominal="50"/>
  </board>
  <board address="timing:1" name="tim" type="TIMING"/>
)";

// Boards stand in the order of their address text, where "proc:10" comes before "proc:2" because
// '1' sorts before '2'. timing:1 has no sensors and so does not appear.
constexpr const char* c_all = "io:1[3] os:0[1] proc:10[1 2 5 7 12 26] proc:2[1 5]";
// io:1 drops out altogether, as its one sensor is a voltage. Identifier 5 stays on proc:10 but not
// on proc:2, where the same number is a voltage sensor, so identifiers mean something only
// together with their board.
constexpr const char* c_temperatures = "os:0[1] proc:10[1 5 7 26] proc:2[1]";

class SensorSelectionTest : public FrameFixture
{
protected:
    void SetUp() override { LoadRack(c_rack); }

    // Goes through Convert so that selections are compared in address order, whatever order the
    // selection itself keeps its boards in.
    static std::string DescribeSelection(const SensorSelection& selection)
    {
        UriSensorList list;
        Module::Convert(selection, list);
        return Describe(list);
    }

    // The selection after the <sensors> content SENSORS (none: no "sensors" element).
    static SensorSelection Handle(const char* sensors, bool availableAll, bool defaultAll)
    {
        // A null pointer leaves the element out, while an empty string would still write an empty
        // <sensors> element, so the two are different inputs.
        const std::string body =
            sensors == nullptr ? "" : std::string("<sensors>") + sensors + "</sensors>";
        const auto elements = Elements("<module>" + body + "</module>", "module");
        SensorSelection all;
        SensorSelection temperatures;
        Module::GetAllSensors(all);
        Module::GetTemperatureSensors(temperatures);
        // The second argument limits what an include may add; the third is the selection the lists
        // start from, and it is the result when there are no lists.
        return Module::HandleSensorsList(elements.at(0), availableAll ? all : temperatures,
                                         defaultAll ? all : temperatures);
    }
};

TEST_F(SensorSelectionTest, BaseSelectionsTakeEveryBoardThatHasSuchSensors)
{
    SensorSelection all;
    SensorSelection temperatures;
    Module::GetAllSensors(all);
    Module::GetTemperatureSensors(temperatures);
    EXPECT_EQ(DescribeSelection(all), c_all);
    EXPECT_EQ(DescribeSelection(temperatures), c_temperatures);
    EXPECT_TRUE(m_log.LogTexts(istd::LogLevel_e::eError).empty());
}

TEST_F(SensorSelectionTest, BaseSelectionsAddToWhatTheyAreGiven)
{
    SensorSelection out;
    Module::GetTemperatureSensors(out);
    // The temperature sensors are already in the selection when all sensors are added, so a
    // duplicated identifier would show up as a difference from c_all.
    Module::GetAllSensors(out);
    EXPECT_EQ(DescribeSelection(out), c_all);
}

TEST_F(SensorSelectionTest, UnreachableBoardIsReportedAndSkipped)
{
    // Has to come before the selections are made, since those calls are what run into the
    // unreachable board.
    m_sim->SetReachable("p2", false);
    SensorSelection all;
    SensorSelection temperatures;
    Module::GetAllSensors(all);
    Module::GetTemperatureSensors(temperatures);
    EXPECT_EQ(DescribeSelection(all), "io:1[3] os:0[1] proc:10[1 2 5 7 12 26]");
    EXPECT_EQ(DescribeSelection(temperatures), "os:0[1] proc:10[1 5 7 26]");
    // The two selections fail alike one after the other: one line, the second only counted.
    istd::Log::Instance().FlushRepeats();
    // A repeated message is held back as a count, so without the flush just above, the second line
    // would not be there to compare.
    EXPECT_EQ(m_log.LogTexts(istd::LogLevel_e::eError),
              (std::vector<std::string>{"Problem accessing board: proc_2",
                                        "Problem accessing board: proc_2 (repeated 1 time)"}));
}

struct ListCase
{
    const char* name;
    // Lists take effect in the order they are written: excluding 7 on proc:10 and then including
    // it leaves 7 selected, while the reverse order drops it.
    const char* sensors; // the content of <sensors>; null: no such element
    // With this false, an include cannot reach past the temperature sensors: asking for 12 on
    // proc:10, a voltage sensor, changes nothing.
    bool availableAll;   // else the temperature sensors
    bool defaultAll;     // else the temperature sensors
    const char* expected;
    // Compared with the complete list of errors, so a second message would fail the row as surely
    // as a missing one.
    const char* error; // the one error message expected, or null for none
    const char* trace; // a level-1 trace text expected, or null
};

// Damage protection: (all, temperatures); temperature control: (temperatures, temperatures);
// the monitor: (all, all).
const ListCase c_listCases[] = {
    {"NoSensorsElementKeepsDefault", nullptr, true, false, c_temperatures, nullptr, nullptr},
    {"NoSensorsElementAllDefault", nullptr, true, true, c_all, nullptr, nullptr},
    {"IncludeAllTakesEveryAvailable", "<include>all</include>", true, false, c_all, nullptr,
     nullptr},
    {"IncludeAllWithinTemperatures", "<include>all</include>", false, false, c_temperatures,
     nullptr, nullptr},
    {"ExcludeAllEmpties", "<exclude>all</exclude>", true, true, "", nullptr, nullptr},
    {"AllCommaFiveIsAList", "<exclude>all</exclude><include>all,5</include>", true, false,
     "proc:10[5] proc:2[5]", nullptr, "Bad cast from all to int"},
    {"IncludeOtherTypeWhenAllAvailable", "<include board=\"proc:10\">12</include>", true, false,
     "os:0[1] proc:10[1 5 7 12 26] proc:2[1]", nullptr, nullptr},
    {"IncludeOtherTypeWhenTemperaturesAvailable", "<include board=\"proc:10\">12</include>", false,
     false, c_temperatures, nullptr, nullptr},
    {"ExcludeThenIncludeSelects",
     "<exclude board=\"proc:10\">7</exclude><include board=\"proc:10\">7</include>", true, false,
     c_temperatures, nullptr, nullptr},
    {"IncludeThenExcludeDrops",
     "<include board=\"proc:10\">7</include><exclude board=\"proc:10\">7</exclude>", true, false,
     "os:0[1] proc:10[1 5 26] proc:2[1]", nullptr, nullptr},
    {"BoardTypeNameBeatsBoard", "<exclude board=\"os:0\" boardType=\"PROC\">all</exclude>", true,
     false, "os:0[1]", nullptr, nullptr},
    {"BoardTypeNumberBeatsBoard", "<exclude board=\"os:0\" boardType=\"16\">all</exclude>", true,
     false, "os:0[1]", nullptr, nullptr},
    {"BoardTypeNotANumber",
     "<exclude boardType=\"NOPE\">all</exclude><exclude board=\"os:0\">1</exclude>", true, false,
     "proc:10[1 5 7 26] proc:2[1]",
     "Unknown board type used in the include/exclude list. Invalid integer value", nullptr},
    // 299 is 43 in 8 bits and 243 + 56: neither may pass for a type.
    {"BoardTypeNumberNotInTable", "<exclude boardType=\"299\">all</exclude>", true, false,
     c_temperatures, "Unknown board type used in the include/exclude list. Invalid enum value",
     nullptr},
    {"BoardTypeBeyondLongLong", "<exclude boardType=\"99999999999999999999\">all</exclude>", true,
     false, c_temperatures,
     "Unknown board type used in the include/exclude list. Invalid integer value", nullptr},
    {"HexIdentifier", "<exclude>all</exclude><include board=\"proc:10\">0x1A</include>", true,
     false, "proc:10[26]", nullptr, nullptr},
    {"UpperCaseHexPrefixIsRejected",
     "<exclude>all</exclude><include board=\"proc:10\">0X1A,7</include>", true, false, "proc:10[7]",
     nullptr, "Bad cast from 0X1A to int"},
    {"UnknownBoardMatchesNothing", "<include board=\"proc:99\">all</include>", true, false,
     c_temperatures, nullptr, nullptr},
    {"EmptiedBoardDisappears", "<exclude board=\"proc:2\">1</exclude>", true, false,
     "os:0[1] proc:10[1 5 7 26]", nullptr, nullptr},
    {"OtherChildrenAndCaseIgnored", "<Include>all</Include><note>all</note>", true, false,
     c_temperatures, nullptr, nullptr},
};

// The rack comes from the inherited SetUp. The base is already a test fixture, so only the
// parameter interface is added; TestWithParam would bring in a second Test base.
class SensorListTest : public SensorSelectionTest, public ::testing::WithParamInterface<ListCase>
{
};

TEST_P(SensorListTest, GivesTheExpectedSelection)
{
    const ListCase& row = GetParam();
    // Take the row with "all,5": the exclude empties the selection, then "all" inside a comma list
    // is tried as a number, traced as a bad cast and skipped, and 5 is still taken on both proc
    // boards.
    const SensorSelection result = Handle(row.sensors, row.availableAll, row.defaultAll);
    // Where an entry names both a board type and a board, the type decides: excluding board os:0
    // with type PROC empties proc:2 and proc:10 and leaves os:0[1].
    EXPECT_EQ(DescribeSelection(result), row.expected);
    for (const auto& [board, ids] : result)
    {
        // A board whose last sensor was excluded must leave the selection, not stay behind with an
        // empty list, as proc:2 does once its only selected sensor, 1, is excluded.
        EXPECT_FALSE(ids.empty()) << board->GetUri().ToString();
    }

    const auto errors = m_log.LogTexts(istd::LogLevel_e::eError);
    if (row.error == nullptr)
    {
        // The message is built only if the expectation fails, and then the list has at least one
        // entry, so front() is never called on an empty one.
        EXPECT_TRUE(errors.empty()) << errors.front();
    }
    else
    {
        EXPECT_EQ(errors, std::vector<std::string>{row.error});
    }
    if (row.trace != nullptr)
    {
        // An identifier that cannot be read as a number is reported only as a level-1 trace, which
        // is why the rows with a trace text expect no error.
        EXPECT_TRUE(m_log.HasTrace(1, row.trace)) << row.trace;
    }
}

// The name function turns each row's name into part of the test's name, so names must be unique
// and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Lists, SensorListTest, ::testing::ValuesIn(c_listCases),
                         [](const auto& row) { return std::string(row.param.name); });

TEST_F(SensorSelectionTest, ConvertAppendsByAddressText)
{
    SensorSelection all;
    Module::GetAllSensors(all);
    // The list starts with an entry that no board of the rack has, so finding it again afterwards
    // shows that Convert adds to the list and does not replace it.
    UriSensorList list{{bmc::Uri("aaa", "0"), {9}}};
    Module::Convert(all, list);

    std::vector<std::string> order;
    for (const auto& [uri, ids] : list)
    {
        order.push_back(uri.ToString());
    }
    EXPECT_EQ(order, (std::vector<std::string>{"aaa:0", "io:1", "os:0", "proc:10", "proc:2"}));
    // Looked up by address and not by position; the identifiers are expected in rising numeric
    // order, with 12 after 7, unlike the boards, which follow their text.
    EXPECT_EQ(list.at(bmc::Uri("proc", "10")), (std::vector<bmc::SensorId>{1, 2, 5, 7, 12, 26}));
}

} // namespace
