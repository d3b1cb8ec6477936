// Percent-decoding of the request target.
#include "platform/server/request_target.hpp"

#include <algorithm>

#include "platform/istd/util.hpp"

namespace server
{
namespace
{

// Where the run of characters from FROM that decode as themselves ends.
std::size_t PlainRunEnd(std::string_view text, std::size_t from, bool plusIsBlank)
{
    if (!plusIsBlank)
    {
        // With no '%' left, find returns npos, which min turns into the end of the text.
        return std::min(text.find('%', from), text.size());
    }
    std::size_t end = from;
    while (end < text.size() && text[end] != '%' && text[end] != '+')
    {
        ++end;
    }
    return end;
}

// False for a bad escape or an escaped NUL.
bool Decode(std::string_view text, bool plusIsBlank, std::string& out)
{
    out.clear();
    for (std::size_t i = 0; i < text.size(); ++i)
    {
        // The plain run up to the next escape in one append: most targets have none.
        const std::size_t end = PlainRunEnd(text, i, plusIsBlank);
        out.append(text.substr(i, end - i));
        // Now on an escape or a '+', or at the end; the loop's ++i later steps past the last
        // character handled below.
        i = end;
        if (i == text.size())
        {
            break;
        }
        if (text[i] == '%')
        {
            // Both digits must lie inside the text: "a%4" has i = 1 and size 3, so 3 >= 3 fails
            // it, while "a%41" passes.
            if (i + 2 >= text.size())
            {
                return false;
            }
            const int high = istd::HexDigitValue(text[i + 1]);
            const int low = istd::HexDigitValue(text[i + 2]);
            if (high < 0 || low < 0 || (high == 0 && low == 0))
            {
                return false;
            }
            // "%2F" gives 2 * 16 + 15 = 47, a '/'. The result is not scanned again, so "%2541"
            // ends as "%41".
            out += static_cast<char>(high * 16 + low);
            i += 2;
        }
        else
        {
            out += ' '; // a '+' of the query
        }
    }
    return true;
}

} // namespace

bool ParseTarget(std::string_view target, std::string& path,
                 std::map<std::string, std::string>& query)
{
    // Split before decoding, so an escaped "%3F" stays part of the path.
    const std::size_t mark = target.find('?');
    if (!Decode(target.substr(0, mark), false, path))
    {
        return false;
    }
    if (mark == std::string_view::npos)
    {
        return true;
    }
    std::string_view rest = target.substr(mark + 1);
    while (!rest.empty())
    {
        const std::size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
        if (pair.empty())
        {
            continue;
        }
        // Only the first '=' separates: "a=b=c" gives "a" and "b=c". A pair without one gets an
        // empty value.
        const std::size_t eq = pair.find('=');
        std::string key;
        std::string value;
        if (!Decode(pair.substr(0, eq), true, key) ||
            !Decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true,
                    value))
        {
            return false;
        }
        // emplace leaves an existing entry alone. Keys are compared decoded, so "a=1&%61=2" keeps
        // "1".
        query.emplace(std::move(key), std::move(value));
    }
    return true;
}

} // namespace server
