// Text and number helpers: booleans, tolerance, tokens, hexadecimal and unsigned texts, names.
#include "platform/istd/util.hpp"

#include <cmath>
#include <limits>
#include <utility>

#include <gtest/gtest.h>

namespace
{

// Checks the text and number helpers against tables: a row holds an input and the result it must
// give, and the test loops over the rows, adding the input to the failure text so that a bad row
// can be told from its neighbours. A conversion that refuses its input must throw istd::Exception,
// and where a test compares the message, the exact wording counts. The program name is kept
// between calls, so its test puts the old one back.
struct BoolRow
{
    const char* text;
    bool value;
};

TEST(ToBool, AcceptsEachSpellingInAnyCase)
{
    const BoolRow rows[] = {{"true", true}, {"TRUE", true},   {"yes", true}, {"On", true},
                            {"1", true},    {"false", false}, {"No", false}, {"OFF", false},
                            {"0", false},   {"fAlSe", false}};
    for (const BoolRow& row : rows)
    {
        EXPECT_EQ(istd::ToBool(row.text), row.value) << row.text;
    }
}

TEST(ToBool, RefusesOtherTexts)
{
    // Blanks are not trimmed, and digits are not read as a number: "01" is refused although it
    // equals 1.
    for (const char* text : {"", "2", "t", "y", "enabled", " true", "true ", "01"})
    {
        EXPECT_THROW(istd::ToBool(text), istd::Exception) << '"' << text << '"';
    }
    try
    {
        istd::ToBool("maybe");
        FAIL();
    }
    catch (const istd::Exception& e)
    {
        EXPECT_STREQ(e.what(), "Bad cast from maybe to bool");
    }
}

struct EqualRow
{
    double a;
    double b;
    bool equal;
};

TEST(Equal, ToleratesRoundingNotDifferentReadings)
{
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // The tolerance grows with the size of the values: 1e9 against 1e9 + 0.5 differs by 5e-10 of
    // the value and passes, 1e9 + 10 differs by 1e-8 and does not. Near zero a small absolute
    // difference is accepted, 1e-12 but not 1e-6. Infinities need their own care, since inf - inf
    // is NaN and a tolerance scaled by inf would accept 1e308.
    const EqualRow rows[] = {
        {0.0, 0.0, true},       {0.0, -0.0, true},
        {0.1 + 0.2, 0.3, true}, {6500.0, 6500.0 * (1 + 1e-12), true},
        {0.0, 1e-12, true},     {0.0, 1e-6, false},
        {25.0, 25.01, false},   {1e9, 1e9 + 0.5, true},
        {1e9, 1e9 + 10, false}, {-40.5, 40.5, false},
        {nan, nan, false},      {nan, 0.0, false},
        {inf, inf, true},       {inf, 1e308, false},
    };
    for (const EqualRow& row : rows)
    {
        EXPECT_EQ(istd::Equal(row.a, row.b), row.equal) << row.a << " vs " << row.b;
        // The swapped call catches a tolerance that is scaled by one operand only.
        EXPECT_EQ(istd::Equal(row.b, row.a), row.equal) << row.b << " vs " << row.a;
    }
}

struct TokenRow
{
    const char* text;
    const char* delimiters;
    std::vector<std::string> tokens;
};

TEST(TokenizeString, TrimsBlanksAndKeepsEmptyTokens)
{
    // Two commas give three tokens even when some are empty, and an empty text gives one empty
    // token. Each character of the delimiter text separates by itself, so "; " splits "a;b c" at
    // the semicolon and at the blank.
    const TokenRow rows[] = {
        {"1,2,3", ",", {"1", "2", "3"}},
        {" 1 , 2\t,3 ", ",", {"1", "2", "3"}},
        {"1,,2", ",", {"1", "", "2"}},
        {"1,2,", ",", {"1", "2", ""}},
        {",", ",", {"", ""}},
        {"", ",", {""}},
        {"   ", ",", {""}},
        {"a;b c", "; ", {"a", "b", "c"}},
        {"no delimiter", ",", {"no delimiter"}},
    };
    for (const TokenRow& row : rows)
    {
        EXPECT_EQ(istd::TokenizeString(row.text, row.delimiters), row.tokens) << row.text;
    }
}

struct NumberRow
{
    const char* text;
    bool ok;
    // Compared only when ok is true; in refused rows the 0 is a filler.
    unsigned int value;
};

TEST(HexDigitValue, DigitsOfEitherCaseAndNothingAroundThem)
{
    // The refused characters include the direct neighbours of the three digit ranges, where an
    // off-by-one comparison would show. '\x80' and '\xff' are negative where char is signed, which
    // would break a table indexed by plain char.
    const std::pair<char, int> rows[] = {
        {'0', 0},  {'9', 9},  {'a', 10},  {'f', 15},    {'A', 10},    {'F', 15},
        {'/', -1}, {':', -1}, {'@', -1},  {'G', -1},    {'`', -1},    {'g', -1},
        {'x', -1}, {' ', -1}, {'\0', -1}, {'\x80', -1}, {'\xff', -1},
    };
    for (const auto& [c, value] : rows)
    {
        EXPECT_EQ(istd::HexDigitValue(c), value) << static_cast<int>(c);
    }
}

TEST(HexTo, ReadsLeadingHexDigitsWithOrWithoutPrefix)
{
    // Reading stops at the first character that is no hex digit: "0x1Fzz" gives 1 * 16 + 15 = 31.
    // The value decides on overflow, not the number of digits: nine digits with leading zeros
    // pass, while 0x100000000 needs a 33rd bit.
    const NumberRow rows[] = {
        {"0x3C", true, 60},
        {"0X3c", true, 60},
        {"3C", true, 60},
        {"0x1Fzz", true, 31},
        {"0xFFFFFFFF", true, 0xFFFFFFFFu},
        {"0x000000001", true, 1},
        {"0xZZ", false, 0},
        {"0x", false, 0},
        {"", false, 0},
        {"zz", false, 0},
        {"0x100000000", false, 0},
        {"-1", false, 0},
        {" 0x1", false, 0},
    };
    for (const NumberRow& row : rows)
    {
        SCOPED_TRACE(row.text);
        if (row.ok)
        {
            EXPECT_EQ(istd::HexTo<unsigned int>(row.text), row.value);
        }
        else
        {
            try
            {
                istd::HexTo<unsigned int>(row.text);
                ADD_FAILURE() << "no exception";
            }
            catch (const istd::Exception& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Bad hex cast from ") + row.text + " to unsigned int");
            }
        }
    }
}

TEST(FromString, UnsignedTextByPrefixAndSign)
{
    // Unlike HexTo, the decimal form must use up the whole text, so "12 rpm" is refused. A minus
    // sign is refused even for "-0", whose value would fit.
    const NumberRow rows[] = {
        {"2500", true, 2500}, {"0x10", true, 16},
        {"0", true, 0},       {"4294967295", true, 4294967295u},
        {"-1", false, 0},     {"-0", false, 0},
        {"0x", false, 0},     {"4294967296", false, 0},
        {"12 rpm", false, 0}, {"", false, 0},
        {"1.5", false, 0},
    };
    for (const NumberRow& row : rows)
    {
        SCOPED_TRACE(row.text);
        if (row.ok)
        {
            EXPECT_EQ(istd::FromString<unsigned int>(row.text), row.value);
        }
        else
        {
            try
            {
                istd::FromString<unsigned int>(row.text);
                ADD_FAILURE() << "no exception";
            }
            catch (const istd::Exception& e)
            {
                EXPECT_EQ(std::string(e.what()),
                          std::string("Bad cast from ") + row.text + " to unsigned int");
            }
        }
    }
    // The hexadecimal branch reports its own failure.
    EXPECT_THROW(
        {
            try
            {
                istd::FromString<unsigned int>("0xZZ");
            }
            catch (const istd::Exception& e)
            {
                EXPECT_STREQ(e.what(), "Bad hex cast from 0xZZ to unsigned int");
                // Passes the same exception on to EXPECT_THROW, which would otherwise report that
                // nothing was thrown.
                throw;
            }
        },
        istd::Exception);
}

TEST(CppName, WritesTypesAsCppDoes)
{
    EXPECT_EQ(istd::CppName<int>(), "int");
    EXPECT_EQ(istd::CppName<unsigned int>(), "unsigned int");
    EXPECT_EQ(istd::CppName<double>(), "double");
}

struct Probe
{
    virtual ~Probe() = default;
    virtual std::string Name(int /*unused*/) const { return istd::ThisFncName(); }
};

TEST(ThisFncName, GivesTheCallersSignature)
{
    const std::string name = Probe().Name(0);
    // Only this part is searched for, because compilers word the rest of a signature differently,
    // such as the unnamed namespace.
    EXPECT_NE(name.find("Probe::Name(int) const"), std::string::npos) << name;
}

TEST(ProgName, IsTheBaseNameOfArgvZero)
{
    const std::string before = istd::GetProgName();
    EXPECT_FALSE(before.empty());
    istd::SetProgName("/usr/sbin/talvor-platformd");
    // EXPECT rather than ASSERT, so a mismatch does not skip the restoring call below.
    EXPECT_EQ(istd::GetProgName(), "talvor-platformd");
    istd::SetProgName(before);
}

} // namespace
