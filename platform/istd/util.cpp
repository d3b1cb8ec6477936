// Small text and number helpers.
#include "platform/istd/util.hpp"

#include <algorithm>
#include <boost/lexical_cast.hpp>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <unistd.h>

namespace istd
{

namespace
{
// Parses text into booleans and unsigned numbers, trims, splits and escapes text, compares doubles
// and holds the program's name. The parsers report bad input by throwing istd::Exception with the
// offending text in the message. FromString hands "0x" text to HexTo, which reads it digit by
// digit through HexDigitValue. The program name is the one piece of mutable state shared between
// threads, so its reader and its writer both take the mutex stored beside it.
std::string Lower(const std::string& text)
{
    std::string lower = text;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

std::string Trim(const std::string& text)
{
    const char* const blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    // Empty or all-blank text has no first character to keep and gives an empty string.
    if (first == std::string::npos)
    {
        return {};
    }
    const std::size_t last = text.find_last_not_of(blanks);
    // For " a b " first is 1 and last is 3, so three characters are kept: "a b". Inner blanks
    // stay.
    return text.substr(first, last - first + 1);
}

std::string BaseName(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    // "/usr/bin/x" has its last slash at 8 and gives "x"; a path without a slash is returned
    // whole.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string ProgNameFromProc()
{
    char buffer[4096];
    // readlink writes no terminating zero, so the string below is built from the returned length.
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (length <= 0)
    {
        return "unknown";
    }
    return BaseName(std::string(buffer, static_cast<std::size_t>(length)));
}

struct ProgName
{
    std::mutex mutex;
    std::string name;
};

ProgName& ProgNameRecord()
{
    // Built on first use, so other static initialisers can already ask for the name.
    static ProgName record;
    return record;
}
} // namespace

std::string PrintableText(std::string_view text)
{
    static const char* const c_hex = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
    {
        // Where char is signed, bytes from 0x80 up would be negative and pass the test below 0x20;
        // the cast keeps UTF-8 text unescaped.
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7f)
        {
            out += "\\x";
            // High digit first: a newline, 0x0a, becomes \x0a.
            out += c_hex[byte >> 4];
            out += c_hex[byte & 0xf];
        }
        else
        {
            out += c;
        }
    }
    return out;
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
    {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f')
    {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F')
    {
        return c - 'A' + 10;
    }
    return -1;
}

bool ToBool(const std::string& text)
{
    // Blanks are not trimmed, so " yes" throws.
    const std::string lower = Lower(text);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1")
    {
        return true;
    }
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0")
    {
        return false;
    }
    throw Exception("Bad cast from " + text + " to bool", true);
}

bool Equal(double a, double b)
{
    // Must come first: the difference of two equal infinities is NaN, which would fail the
    // tolerance test.
    if (a == b)
    {
        return true;
    }
    if (!std::isfinite(a) || !std::isfinite(b))
    {
        return false; // an infinity is equal only to itself, NaN to nothing
    }
    constexpr double c_tolerance = 1e-9;
    const double difference = std::fabs(a - b);
    // At 1000000 the relative part allows 0.001, so a difference of 0.0005 is equal and one of
    // 0.002 is not.
    return difference <= c_tolerance ||
           difference <= c_tolerance * std::max(std::fabs(a), std::fabs(b));
}

std::vector<std::string> TokenizeString(const std::string& text, const std::string& delimiters)
{
    std::vector<std::string> tokens;
    std::size_t start = 0;
    while (true)
    {
        const std::size_t end = text.find_first_of(delimiters, start);
        // After a trailing delimiter start equals the text's size, which substr accepts, so "1,"
        // gives "1" and "". Empty text gives one empty token.
        tokens.push_back(Trim(text.substr(start, end == std::string::npos ? end : end - start)));
        if (end == std::string::npos)
        {
            return tokens;
        }
        start = end + 1;
    }
}

template <> unsigned int HexTo<unsigned int>(const std::string& text)
{
    std::size_t position = 0;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
    {
        position = 2;
    }
    unsigned long long number = 0;
    std::size_t digits = 0;
    for (; position < text.size(); ++position, ++digits)
    {
        const int digit = HexDigitValue(text[position]);
        if (digit < 0)
        {
            break;
        }
        number = number * 16 + static_cast<unsigned>(digit);
        // Testing after each digit keeps number within 32 bits before the next multiplication, so
        // the wider type cannot overflow however long the text is.
        if (number > std::numeric_limits<unsigned int>::max())
        {
            digits = 0; // too big: reported as no number
            break;
        }
    }
    // Also reached for empty text, a bare "0x" and text whose first character is no digit.
    if (digits == 0)
    {
        throw Exception("Bad hex cast from " + text + " to " + CppName<unsigned int>(), true);
    }
    return static_cast<unsigned int>(number);
}

template <> unsigned int FromString<unsigned int>(const std::string& text)
{
    // The prefix test takes a lower-case x only; "0X1f" goes on to the decimal conversion and
    // throws.
    if (text.size() > 2 && text.compare(0, 2, "0x") == 0)
    {
        return HexTo<unsigned int>(text);
    }
    unsigned int number = 0;
    // lexical_cast wraps "-1" round to the largest value, hence the sign check.
    if ((!text.empty() && text[0] == '-') || !boost::conversion::try_lexical_convert(text, number))
    {
        throw Exception("Bad cast from " + text + " to " + CppName<unsigned int>(), true);
    }
    return number;
}

std::string GetProgName()
{
    ProgName& record = ProgNameRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    // The link is read only while no name is set, so a name from SetProgName takes precedence.
    if (record.name.empty())
    {
        record.name = ProgNameFromProc();
    }
    return record.name;
}

void SetProgName(const std::string& argv0)
{
    ProgName& record = ProgNameRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.name = BaseName(argv0);
}

} // namespace istd
