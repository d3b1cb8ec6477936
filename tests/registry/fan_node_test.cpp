// One fan leaf on the simulated fan board: counts to RPM, RPM to counts, refusals, text forms.
#include "registry/fan_node.hpp"

#include <cctype>
#include <cmath>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/istd/exception.hpp"
#include "tests/registry/sim_rack.hpp"

namespace
{

// The register that holds the reference count of the fan left_middle; a set speed is written here,
// while the measured speed is read two registers further on, at 0x4a.
constexpr std::uint16_t c_base = 0x48;

// A test name from a number: "29.5" gives "29_5", "-100" gives "minus100".
std::string NameOf(double number)
{
    std::ostringstream text;
    text << number;
    std::string name;
    for (const char c : text.str())
    {
        // GoogleTest takes only letters, digits and underscores in a test name. The minus is
        // spelled out so that -0 and 0, or -inf and inf, do not end up with the same name: 1e-310
        // gives "1eminus310".
        name += c == '-' ? std::string("minus") : std::string(1, std::isalnum(c) ? c : '_');
    }
    return name;
}
constexpr std::uint16_t c_speedRegister = c_base + 2;

class FanNodeTest : public testing::Test
{
protected:
    // Each test gets a newly installed rack, so registers and simulated failures do not carry
    // over. The pool and board pointers belong to that rack and must not be used after TearDown
    // uninstalls it. If the board is missing, the fatal assertion here keeps the test body from
    // running on a null pointer.
    void SetUp() override
    {
        m_pool = &registry_test::InstallRack(registry_test::c_fanBoardXml);
        m_board = m_pool->GetBoard(bmc::c_localIcbUri);
        ASSERT_NE(m_board, nullptr);
    }
    void TearDown() override { bmc::BoardPool::Install(nullptr); }

    // Reads the simulated register directly, not through FanNode, so a test sees what was really
    // written. The rack starts it at 297, which the tests of refused writes rely on.
    std::uint16_t Reference() const { return m_pool->GetFpgaRegister("icb", c_base); }

    bmc::sim::SimPool* m_pool = nullptr;
    bmc::Board* m_board = nullptr;
};

TEST_F(FanNodeTest, IsAWritableDoubleLeafNamedAfterItsAddress)
{
    const FanNode fan(m_board, c_base);
    EXPECT_EQ(fan.GetName(), "left_middle");
    EXPECT_EQ(fan.GetFlags(), 6U);
    EXPECT_EQ(fan.OnGetValueType(""), 6);
    EXPECT_EQ(fan.OnGetSize(""), 1U);
}

TEST_F(FanNodeTest, AddressOutsideTheFanTableIsRefused)
{
    for (const std::uint16_t address : {0x44, 0x00, 0x42, 0x70})
    {
        try
        {
            // The constructor itself refuses the address, so no fan object exists that could later
            // touch a register belonging to something else.
            FanNode fan(m_board, address);
            ADD_FAILURE() << "a fan was made at " << address;
        }
        catch (const istd::Exception& e)
        {
            EXPECT_STREQ(e.what(), "Internal error: fan is not properly instantiated");
        }
    }
}

// The count is inverse to the speed: their product stays near 1.9355 million, and the speed is cut
// to a whole number. Count 297 gives 6516, and the largest count, 65535, gives about 29.5, read as
// 29. Count 0 reads as 0 RPM, since there is nothing to divide by.
struct CountRow
{
    std::uint16_t count;
    double rpm;
    const char* text;
};

void PrintTo(const CountRow& row, std::ostream* out)
{
    *out << row.count;
}

class FanSpeedRead : public FanNodeTest, public testing::WithParamInterface<CountRow>
{
};

TEST_P(FanSpeedRead, SpeedRegisterReadsAsRpmInBothForms)
{
    const CountRow& row = GetParam();
    m_pool->SetFpgaRegister("icb", c_speedRegister, row.count);
    const FanNode fan(m_board, c_base);

    // Starts at a speed no row expects, so an output left unwritten would show.
    double rpm = -1.0;
    ASSERT_EQ(fan.OnGet(&rpm, 0, 1), 1U);
    EXPECT_EQ(rpm, row.rpm);
    std::string text;
    ASSERT_EQ(fan.OnGet(&text, 0, 1), 1U);
    EXPECT_EQ(text, row.text);
}

INSTANTIATE_TEST_SUITE_P(Counts, FanSpeedRead,
                         testing::Values(CountRow{297, 6516, "6516"}, CountRow{298, 6494, "6494"},
                                         CountRow{774, 2500, "2500"}, CountRow{65535, 29, "29"},
                                         CountRow{0, 0, "0"}),
                         [](const testing::TestParamInfo<CountRow>& param)
                         { return "count" + std::to_string(param.param.count); });

// A read the board refuses is a device error naming the fan and the status, kept as the fan's
// read fault until a read works again.
TEST_F(FanNodeTest, FailedFpgaReadIsADeviceError)
{
    m_pool->SetFpgaFail("icb", true);
    const FanNode fan(m_board, c_base);
    const std::string why = "Fan left_middle: FPGA read of register 0x4a failed with status 1";

    double rpm = -1.0;
    try
    {
        fan.OnGet(&rpm, 0, 1);
        ADD_FAILURE() << "no exception";
    }
    catch (const istd::DeviceError& e)
    {
        EXPECT_EQ(std::string(e.what()), why);
    }
    EXPECT_EQ(rpm, -1.0);
    std::string text = "untouched";
    EXPECT_THROW(fan.OnGet(&text, 0, 1), istd::DeviceError);
    EXPECT_EQ(text, "untouched");
    // The fault keeps the text of the exception, so it can be asked for after the failed read is
    // over.
    EXPECT_EQ(fan.ReadFault(), why);
    double reference = -1.0;
    // Unlike OnGet, this reports the failure by returning false, and leaves its output as it was.
    EXPECT_FALSE(fan.GetReferenceSpeed(reference));
    EXPECT_EQ(reference, -1.0);

    // The same fan object recovers: one good read is enough to empty the fault.
    m_pool->SetFpgaFail("icb", false);
    EXPECT_EQ(fan.OnGet(&rpm, 0, 1), 1U);
    EXPECT_EQ(fan.ReadFault(), "");
}

// A board that cannot be reached fails reads and writes alike as unreachable, and the fan keeps
// why for /healthz.
TEST_F(FanNodeTest, AnUnreachableBoardFailsReadsAndWritesAsUnreachable)
{
    FanNode fan(m_board, c_base);
    m_pool->SetReachable("icb", false);
    double rpm = 0.0;
    EXPECT_THROW(fan.OnGet(&rpm, 0, 1), istd::Unreachable);
    // 5000 RPM lies within the fans' range, so the write gets past the speed check and fails on
    // the board itself.
    const double speed = 5000;
    EXPECT_THROW(fan.OnSet(&speed, 0, 1), istd::Unreachable);
    EXPECT_NE(fan.ReadFault().find("Fan left_middle: "), std::string::npos) << fan.ReadFault();
    EXPECT_NE(fan.WriteFault().find("Fan left_middle: "), std::string::npos) << fan.WriteFault();

    // Read and write faults are kept apart; the successful write is what clears the write fault.
    m_pool->SetReachable("icb", true);
    fan.OnSet(&speed, 0, 1);
    EXPECT_EQ(fan.WriteFault(), "");
}

struct SetRow
{
    double rpm;
    std::uint16_t count;
};

void PrintTo(const SetRow& row, std::ostream* out)
{
    *out << row.rpm;
}

class FanSpeedSet : public FanNodeTest, public testing::WithParamInterface<SetRow>
{
};

TEST_P(FanSpeedSet, ConvertsToTheTruncatedCount)
{
    const SetRow& row = GetParam();
    // The fraction is dropped, not rounded: 6500 RPM is a count of about 297.8 and gives 297, the
    // same as 6516. The function is static and works without a board.
    EXPECT_EQ(FanNode::RpmToRaw(row.rpm), row.count);
}

// The conversion keeps 0 and the fastest speeds at count 0, for the control's comparisons.
INSTANTIATE_TEST_SUITE_P(Speeds, FanSpeedSet,
                         testing::Values(SetRow{6500, 297}, SetRow{6516, 297}, SetRow{2500, 774},
                                         SetRow{29.6, 65387}, SetRow{0, 0}, SetRow{2000000, 0},
                                         SetRow{1e306, 0}),
                         [](const testing::TestParamInfo<SetRow>& param)
                         { return NameOf(param.param.rpm); });

TEST_F(FanNodeTest, SpeedsOfTheFanRangeAreWrittenAsTheirCount)
{
    FanNode fan(m_board, c_base);
    for (const SetRow& row : {SetRow{2500, 774}, SetRow{4500, 430}, SetRow{6500, 297}})
    {
        // A count that none of the rows gives is put in first, so a set that wrote nothing could
        // not pass on the value left by the row before.
        m_pool->SetFpgaRegister("icb", c_base, 1234);
        fan.OnSet(&row.rpm, 0, 1);
        EXPECT_EQ(Reference(), row.count) << row.rpm;
    }
}

struct RefusedRow
{
    double rpm;
    std::string message;
};

void PrintTo(const RefusedRow& row, std::ostream* out)
{
    *out << row.rpm;
}

class FanSpeedRefused : public FanNodeTest, public testing::WithParamInterface<RefusedRow>
{
};

// The speed is passed as text because the message prints it in the short stream form, for example
// "2e+06" for 2000000.
std::string OutOfRange(const char* speed)
{
    return std::string("Fan speed ") + speed + " RPM is out of the fans' range [2500..6500]";
}

// A refused speed must be caught before the register is touched: the reference still holds the 297
// it started with.
TEST_P(FanSpeedRefused, SpeedNoFanMayRunAtIsRefusedAndNothingWritten)
{
    const RefusedRow& row = GetParam();
    FanNode fan(m_board, c_base);

    try
    {
        fan.OnSet(&row.rpm, 0, 1);
        ADD_FAILURE() << row.rpm << " was accepted";
    }
    catch (const istd::Exception& e)
    {
        EXPECT_EQ(e.what(), row.message);
    }
    EXPECT_EQ(Reference(), 297);
}

// Two checks refuse in turn. A speed whose count does not fit 16 bits is told first: 29.5 RPM
// would need about 65609, above 65535, while 29.6 still fits with 65387. Speeds that do have a
// count, among them 0, -0 and both infinities with count 0, are then held against the range of
// 2500 to 6500, which includes both ends.
INSTANTIATE_TEST_SUITE_P(
    Speeds, FanSpeedRefused,
    testing::Values(
        RefusedRow{29.5, "Too high rpm value: 29.5"}, RefusedRow{29, "Too high rpm value: 29"},
        RefusedRow{-100, "Too high rpm value: -100"},
        RefusedRow{std::numeric_limits<double>::quiet_NaN(), "Too high rpm value: nan"},
        RefusedRow{1e-310, "Too high rpm value: 1e-310"}, RefusedRow{10, "Too high rpm value: 10"},
        // Speeds with a count, but none a fan may be set to.
        RefusedRow{0, OutOfRange("0")}, RefusedRow{-0.0, OutOfRange("-0")},
        RefusedRow{2499, OutOfRange("2499")}, RefusedRow{6501, OutOfRange("6501")},
        RefusedRow{2000000, OutOfRange("2e+06")}, RefusedRow{1e308, OutOfRange("1e+308")},
        RefusedRow{std::numeric_limits<double>::infinity(), OutOfRange("inf")},
        RefusedRow{-std::numeric_limits<double>::infinity(), OutOfRange("-inf")}),
    [](const testing::TestParamInfo<RefusedRow>& param) { return NameOf(param.param.rpm); });

TEST_F(FanNodeTest, TextSetMustBeANumberAsAWhole)
{
    FanNode fan(m_board, c_base);

    const std::string good = "6500";
    fan.OnSet(&good, 0, 1);
    EXPECT_EQ(Reference(), 297);

    m_pool->SetFpgaRegister("icb", c_base, 1234);
    // A number followed by a space is refused like plain text or an empty string; nothing is
    // trimmed, and the message quotes the text as it came.
    for (const std::string bad : {"6500 ", "abc", ""})
    {
        try
        {
            fan.OnSet(&bad, 0, 1);
            ADD_FAILURE() << "'" << bad << "' was taken";
        }
        catch (const istd::Exception& e)
        {
            EXPECT_EQ(std::string(e.what()), "Fan speed is not a number of RPM: \"" + bad + "\"");
        }
    }
    EXPECT_EQ(Reference(), 1234);
}

TEST_F(FanNodeTest, SetSpeedReadsBackAsTheReferenceOfItsCount)
{
    FanNode fan(m_board, c_base);
    const double rpm = 6500;
    fan.OnSet(&rpm, 0, 1);

    double reference = 0.0;
    ASSERT_TRUE(fan.GetReferenceSpeed(reference));
    // 6500 is stored as count 297, and 297 reads back as 6516. A set speed and its reference can
    // therefore differ, and only their counts can be compared for equality.
    EXPECT_EQ(reference, 6516);
}

TEST_F(FanNodeTest, WriteTheBoardRefusesIsADeviceErrorNamingTheFanAndTheStatus)
{
    FanNode fan(m_board, c_base);
    // Only writes fail here, so the register can still be read at the end to show that it was not
    // changed.
    m_pool->SetFpgaWriteFail("icb", true);
    const double rpm = 4500;
    try
    {
        fan.OnSet(&rpm, 0, 1);
        FAIL() << "a refused write was taken as done";
    }
    catch (const istd::DeviceError& e)
    {
        // The register named is the reference at 0x48, not the speed register 0x4a that a failed
        // read names.
        EXPECT_STREQ(e.what(), "Fan left_middle: FPGA write to register 0x48 failed with status 1");
    }
    EXPECT_EQ(Reference(), 297);
}

} // namespace
