// The budget of refused-write records per client address, on a clock the test moves.
#include "platform/server/write_records.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace
{

using server::WriteRecords;
using std::chrono::milliseconds;
using std::chrono::seconds;

const WriteRecords::Clock::time_point c_start{seconds(5000)};

// The refused writes a count line says were held back.
std::size_t HeldIn(const std::string& line)
{
    std::smatch match;
    const std::regex form(R"(^\.\.\. and (\d+) more refused writes? from (\S+) in (\d+) s$)");
    return std::regex_match(line, match, form) ? std::stoul(match[1]) : 0;
}

// A flood of a thousand refused writes a second for 20 s: a few records a second, the rest
// counted, and every refusal accounted for once, in the records or the counts.
TEST(WriteRecords, AFloodFromOneAddressIsRecordedAFewTimesASecondAndCounted)
{
    WriteRecords records;
    std::size_t recorded = 0;
    std::size_t held = 0;
    std::vector<std::string> counts;
    constexpr int c_writes = 20000;
    for (int i = 0; i < c_writes; ++i)
    {
        std::vector<std::string> due;
        recorded += records.AdmitRefused("127.0.0.2", c_start + milliseconds(i), due) ? 1 : 0;
        for (const std::string& line : due)
        {
            ASSERT_GT(HeldIn(line), 0u) << line;
            held += HeldIn(line);
            counts.push_back(line);
        }
    }
    for (const std::string& line : records.Flush(c_start + seconds(20)))
    {
        held += HeldIn(line);
        counts.push_back(line);
    }
    EXPECT_LE(recorded, WriteRecords::c_burst + 20 * WriteRecords::c_perSecond + 1);
    EXPECT_GE(recorded, 20 * WriteRecords::c_perSecond);
    EXPECT_EQ(recorded + held, static_cast<std::size_t>(c_writes));
    EXPECT_EQ(counts.size(), 2u); // one per period of ten seconds
    EXPECT_NE(counts.front().find("from 127.0.0.2 in 10 s"), std::string::npos) << counts.front();
}

// One address's flood takes nothing from another's budget, and a count held for an address
// that went quiet is written by the next record of any address once its period is over.
TEST(WriteRecords, AddressesHaveBudgetsOfTheirOwn)
{
    WriteRecords records;
    std::vector<std::string> due;
    for (int i = 0; i < 100; ++i)
    {
        records.AdmitRefused("10.0.0.1", c_start, due);
    }
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(records.AdmitRefused("10.0.0.2", c_start, due));
    EXPECT_TRUE(due.empty());
    EXPECT_TRUE(records.AdmitRefused("10.0.0.2", c_start + seconds(11), due));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], "... and 95 more refused writes from 10.0.0.1 in 11 s");
    EXPECT_TRUE(records.Flush(c_start + seconds(12)).empty());
}

// A flood that ended is counted once its period is over though no refused write follows, once.
TEST(WriteRecords, ACountFallsDueWithoutAnotherRefusal)
{
    WriteRecords records;
    std::vector<std::string> due;
    for (int i = 0; i < 40; ++i)
    {
        records.AdmitRefused("10.0.0.1", c_start, due);
    }
    EXPECT_TRUE(records.Due(c_start + seconds(9)).empty());
    const std::vector<std::string> counts = records.Due(c_start + seconds(10));
    ASSERT_EQ(counts.size(), 1u);
    EXPECT_EQ(counts[0], "... and 35 more refused writes from 10.0.0.1 in 10 s");
    EXPECT_TRUE(records.Due(c_start + seconds(12)).empty());
    EXPECT_TRUE(records.Flush(c_start + seconds(13)).empty());
}

} // namespace
