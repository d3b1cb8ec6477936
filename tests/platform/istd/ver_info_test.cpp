// The version record and its text forms.
#include "platform/istd/ver_info.hpp"

#include <gtest/gtest.h>

namespace
{

// Checks the version record's text forms: Init fills one shared record, and Get reads it back as
// bare numbers or a full line.
TEST(VerInfo, TextNamesNumbersAndBuild)
{
    istd::VerInfo::Init(2, 8, 167, 20437, "", "g++ 12.2.0", "2026/12/18 12:00:00", "Linux x86_64",
                        "builder");
    const istd::VerInfo& record = istd::VerInfo::Get();
    EXPECT_EQ(record.Numbers(), "2.8.167.20437");
    EXPECT_EQ(record.ToString(),
              "2.8.167.20437 (built 2026/12/18 12:00:00 by builder on Linux x86_64, g++ 12.2.0)");

    // Init may run again; its fifth argument, empty before, now follows the numbers.
    istd::VerInfo::Init(1, 0, 0, 1, "rc1", "cc", "t", "s", "u");
    EXPECT_EQ(istd::VerInfo::Get().ToString(), "1.0.0.1 rc1 (built t by u on s, cc)");
}

} // namespace
