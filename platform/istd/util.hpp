// Small text and number helpers shared by the framework and the daemon.
#pragma once

#include <boost/any.hpp>
#include <cstdlib>
#if !defined(__clang__) || __clang_major__ >= 16
#include <source_location>
#endif
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include <cxxabi.h>

#include "platform/istd/exception.hpp"

namespace istd
{

// The payload of registry notifications.
using Any = boost::any;

// Accepts true/false, yes/no, on/off and 1/0, in any case; throws istd::Exception otherwise.
bool ToBool(const std::string& text);

// Equal within a relative tolerance of 1e-9 (absolute 1e-9 near zero): readings that went
// through a double conversion twice still compare equal, distinct readings never do. NaN is
// equal to nothing, an infinity only to itself.
bool Equal(double a, double b);

// Splits TEXT at any of DELIMITERS. Blanks around a token are removed; empty tokens are kept,
// so "1,,2" gives "1", "", "2".
std::vector<std::string> TokenizeString(const std::string& text, const std::string& delimiters);

// The name of T as C++ writes it ("int", "unsigned int", "double").
template <typename T> std::string CppName()
{
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(T).name(), nullptr, nullptr, &status);
    std::string result = status == 0 && name != nullptr ? name : typeid(T).name();
    std::free(name);
    return result;
}

// TEXT for a log line: control characters (below 0x20, and 0x7f) as \xNN, so text from outside
// can neither break the line nor forge another.
std::string PrintableText(std::string_view text);

// The value of one hexadecimal digit (either case), -1 for any other character.
int HexDigitValue(char c);

// Reads the whole TEXT, "0x" prefix accepted, as an unsigned number in base 16; characters after
// the number are ignored. Throws "Bad hex cast from " + text + " to " + CppName<T>() when no
// number can be read or it does not fit in T.
template <typename T> T HexTo(const std::string& text);
template <> unsigned int HexTo<unsigned int>(const std::string& text);

// Unsigned text: "0x..." (longer than two characters) by HexTo, otherwise the whole text as a
// decimal; a leading "-" or a failure throws "Bad cast from " + text + " to " + CppName<T>().
template <typename T> T FromString(const std::string& text);
template <> unsigned int FromString<unsigned int>(const std::string& text);

// The signature text of the calling function, e.g. "virtual bool X::OnGet(double*) const".
#if !defined(__clang__) || __clang_major__ >= 16
inline std::string ThisFncName(std::source_location where = std::source_location::current())
{
    return where.function_name();
}
#else
// Older clang (the fuzzing and lint tool chain) takes std::source_location::current() in a
// default argument from the declaration, not the caller; its builtin gives the caller's bare
// name instead of the signature.
inline std::string ThisFncName(const char* function = __builtin_FUNCTION())
{
    return function;
}
#endif

// The program's name (the executable's base name).
std::string GetProgName();
void SetProgName(const std::string& argv0);

} // namespace istd
