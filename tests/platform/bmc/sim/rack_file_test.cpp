// Rack files the simulator refuses: each refusal names the file, the line and the reason.
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/bmc/sim/sim_pool.hpp"
#include "platform/icfg/configuration.hpp"

namespace
{

using bmc::sim::SimPool;

// Feeds the loader racks it must refuse and checks that each error points at the right place, then
// covers two cases at the edges. Each row of the table pairs a short XML text with the line and a
// part of the message to expect; the parameterised test loads the text, catches icfg::ConfigError
// and compares the start and the content of its message. Of the two plain tests, one loads a rack
// that is just within the rules and reads it back, and the other asks for a file that does not
// exist.
struct RefusalRow
{
    // Becomes the last part of the test's name through the lambda at the end of the table, so it
    // must be unique and hold only letters, digits and underscores.
    const char* what;
    const char* xml;
    int line;
    const char* reason; // part of the message
};

class RackRefusalTest : public ::testing::TestWithParam<RefusalRow>
{
};

// Only ConfigError is caught. A refusal by another exception type escapes to the test framework
// and fails the row.
TEST_P(RackRefusalTest, IsRefusedWithFileLineAndReason)
{
    const RefusalRow& row = GetParam();
    try
    {
        // The second argument is the name the message must begin with; the XML itself is the
        // first.
        SimPool::LoadText(row.xml, "bad-rack.xml");
        // Records the failure and returns from the test, so an accepted rack never reaches the
        // message checks.
        FAIL() << row.what << ": accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        const std::string message = e.what();
        // For the duplicate_short_name row this is bad-rack.xml:4: with a space after it.
        const std::string where = "bad-rack.xml:" + std::to_string(row.line) + ": ";
        // With position 0, rfind can match only at the very start, so this is a starts-with test;
        // a location further into the message gives npos and fails.
        EXPECT_EQ(message.rfind(where, 0), 0U) << row.what << ": " << message;
        EXPECT_NE(message.find(row.reason), std::string::npos) << row.what << ": " << message;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, RackRefusalTest,
    ::testing::Values(
        RefusalRow{"ill_formed", "<rack>\n<board address=\"a:1\" name=\"a\">\n</rack>", 3, ""},
        RefusalRow{"wrong_root", "<racks/>", 1, "<rack>"},
        RefusalRow{"unknown_element", "<rack>\n<bord/></rack>", 2, "unknown element <bord>"},
        RefusalRow{"no_address", "<rack>\n<board name=\"a\"/></rack>", 2, "\"address\""},
        RefusalRow{"address_without_id", "<rack>\n<board address=\"proc:\" name=\"a\"/></rack>", 2,
                   "<sub-system>:<id>"},
        RefusalRow{"slash_in_address", "<rack>\n<board address=\"proc:1/x\" name=\"a\"/></rack>", 2,
                   "\"/\""},
        RefusalRow{"dots_in_address", "<rack>\n<board address=\"..:1\" name=\"a\"/></rack>", 2,
                   "\"..\""},
        RefusalRow{"duplicate_address",
                   "<rack>\n<board address=\"p:1\" name=\"a\"/>\n"
                   "<board address=\"p:1\" name=\"b\"/></rack>",
                   3, "duplicate board address \"p:1\" (first at line 2)"},
        RefusalRow{"duplicate_short_name",
                   "<rack>\n<board address=\"p:1\" name=\"a\"/>\n\n"
                   "<board address=\"p:2\" name=\"a\"/></rack>",
                   4, "duplicate short name \"a\" (first at line 2)"},
        RefusalRow{"slash_in_short_name", "<rack>\n<board address=\"p:1\" name=\"a/b\"/></rack>", 2,
                   "\"a/b\""},
        RefusalRow{"duplicate_sensor_id",
                   "<rack><board address=\"p:1\" name=\"a\">\n<sensor id=\"3\" name=\"x\"/>\n"
                   "<sensor id=\"3\" name=\"y\"/></board></rack>",
                   3, "duplicate sensor id 3"},
        RefusalRow{"thresholds_out_of_order",
                   "<rack><board address=\"p:1\" name=\"a\">\n\n"
                   "<sensor id=\"1\" name=\"t\" hnc=\"80\" hc=\"70\"/></board></rack>",
                   3, "thresholds out of order"},
        RefusalRow{"thresholds_out_of_order_across_a_gap",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<sensor id=\"1\" name=\"v\" lnr=\"5\" lnc=\"4\" hnr=\"9\"/></board></rack>",
                   2, "lnr 5 is above lnc 4"},
        RefusalRow{"bad_number",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<sensor id=\"1\" name=\"t\" hnr=\"9O\"/></board></rack>",
                   2, "\"9O\" is not a number"},
        RefusalRow{"negative_sensor_id",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<sensor id=\"-1\" name=\"t\"/></board></rack>",
                   2, "attribute \"id\""},
        RefusalRow{"unknown_board_type",
                   "<rack>\n<board address=\"p:1\" name=\"a\" type=\"TOASTER\"/></rack>", 2,
                   "unknown value \"TOASTER\""},
        RefusalRow{"reachable_not_a_flag",
                   "<rack>\n<board address=\"p:1\" name=\"a\" reachable=\"maybe\"/></rack>", 2,
                   "\"maybe\" is not a flag"},
        RefusalRow{"register_out_of_range",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<register address=\"0x10000\"/></board></rack>",
                   2, "attribute \"address\""},
        RefusalRow{"unknown_threshold_attribute",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<sensor id=\"1\" name=\"t\" hnk=\"80\"/></board></rack>",
                   2, "unknown attribute \"hnk\" of <sensor> (did you mean `hnc`?)"},
        RefusalRow{"unknown_board_attribute",
                   "<rack>\n<board address=\"p:1\" name=\"a\" firmwre=\"1\"/></rack>", 2,
                   "did you mean `firmware`?"},
        RefusalRow{"unknown_rack_attribute", "<rack ambiant=\"30\">\n</rack>", 1,
                   "unknown attribute \"ambiant\" of <rack> (did you mean `ambient`?)"},
        RefusalRow{"misspelt_element",
                   "<rack><board address=\"p:1\" name=\"a\">\n"
                   "<sensr id=\"1\" name=\"t\"/></board></rack>",
                   2, "unknown element <sensr> in <board> (did you mean `sensor`?)"},
        RefusalRow{"fan_speed_register_taken",
                   "<rack><board address=\"p:1\" name=\"a\">\n<register address=\"0x42\"/>\n"
                   "<fan reference=\"0x40\" count=\"297\"/></board></rack>",
                   3, "duplicate FPGA register 66"}),
    [](const ::testing::TestParamInfo<RefusalRow>& row) { return std::string(row.param.what); });

// The thresholds given are all 10. The order check refuses a threshold that is above the next one,
// such as hnc 80 before hc 70 in the table, and an equal one is not above.
TEST(RackFile, AcceptsEqualThresholdsAndNamesOrNumbersForEnumerations)
{
    auto pool = SimPool::LoadText(R"(<rack>
      <board address="p:1" name="a" type="16" power="2">
        <sensor id="1" name="t" type="TEMPERATURE" lnc="10" hnc="10" hc="10" hnr="10"/>
      </board></rack>)",
                                  "ok-rack.xml");
    bmc::Board* board = pool->GetBoard(bmc::Uri("p", "1"));
    ASSERT_NE(board, nullptr);
    // The file gives board type and power as the numbers 16 and 2 and the sensor type by name;
    // both forms must end in the proper enumerators.
    EXPECT_EQ(board->GetType(), bmc::eProcessingBoard);
    EXPECT_EQ(board->GetPowerStatus(), bmc::ePowerStandby);
    EXPECT_EQ(board->GetSensor(1)->GetSensorType(), bmc::eTemperatureSensor);
}

TEST(RackFile, MissingFileIsRefusedNamingIt)
{
    // The directory inside the temporary one is expected not to exist, so the file cannot be there
    // either. The test creates nothing and has nothing to remove.
    const std::string path =
        (std::filesystem::temp_directory_path() / "no-such-dir-for-rack-test" / "rack.xml")
            .string();
    try
    {
        SimPool::LoadFile(path);
        FAIL() << "a missing file was accepted";
    }
    catch (const icfg::ConfigError& e)
    {
        // Unlike the rows above, this has no line to report, so the path is looked for anywhere in
        // the message.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
    }
}

} // namespace
