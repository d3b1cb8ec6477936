// The retransmission interval handed to libfreeipmi: a call on a silent BMC gives up at the
// configured session timeout, not at a resend up to twice as late.
#include "platform/bmc/ipmi/ipmi_link.hpp"

#include <string>

#include <gtest/gtest.h>

namespace
{

// When libfreeipmi gives up on a silent BMC (measured against a stopped ipmi_sim): at the first
// end of its waits R, R, 2R, 2R, 3R, ... that is not before the session timeout.
unsigned GiveUpMs(unsigned sessionTimeoutMs, unsigned retransmissionMs)
{
    unsigned elapsed = 0;
    for (unsigned resend = 0; elapsed < sessionTimeoutMs; ++resend)
    {
        elapsed += (resend / 2 + 1) * retransmissionMs;
    }
    return elapsed;
}

struct FitRow
{
    unsigned timeoutMs;
    unsigned configuredMs;
    unsigned givenUpBeforeMs; // with the configured interval
    unsigned fittedMs;
};

class FittedRetransmissionTest : public ::testing::TestWithParam<FitRow>
{
};

TEST_P(FittedRetransmissionTest, GivesUpAtTheTimeoutWithNoLongerInterval)
{
    const FitRow& row = GetParam();
    EXPECT_EQ(GiveUpMs(row.timeoutMs, row.configuredMs), row.givenUpBeforeMs);
    const unsigned fitted = bmc::ipmi::FittedRetransmissionMs(row.timeoutMs, row.configuredMs);
    EXPECT_EQ(fitted, row.fittedMs);
    EXPECT_LE(fitted, row.configuredMs);
    EXPECT_GE(GiveUpMs(row.timeoutMs, fitted), row.timeoutMs);
    EXPECT_LE(GiveUpMs(row.timeoutMs, fitted), row.timeoutMs + 30);
}

INSTANTIATE_TEST_SUITE_P(
    Intervals, FittedRetransmissionTest,
    ::testing::Values(FitRow{2000, 250, 2250, 223}, // 9 waits of 223
                      FitRow{2000, 300, 2700, 223}, FitRow{1000, 400, 1600, 250},
                      FitRow{1000, 490, 1960, 250}, FitRow{1000, 250, 1000, 250}, // fits already
                      FitRow{3000, 500, 3000, 500}, FitRow{1000, 1000, 1000, 1000},
                      FitRow{60000, 50, 61250, 49}));

} // namespace
