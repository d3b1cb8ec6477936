// Hand-written JSON for nodes: a GET of one leaf should cost little beyond the leaf's own read.
#include "platform/server/node_json.hpp"

#include <charconv>
#include <cmath>

#include "platform/istd/exception.hpp"

namespace server
{
namespace
{

// The length of the valid UTF-8 sequence at TEXT[I], 0 when it is not valid.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    const auto byte = [&](std::size_t k)
    {
        return static_cast<unsigned char>(text[k]);
    };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        length = 2;
        code = lead & 0x1fu;
        min = 0x80;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        length = 3;
        code = lead & 0x0fu;
        min = 0x800;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        length = 4;
        code = lead & 0x07u;
        min = 0x10000;
    }
    else
    {
        return 0;
    }
    if (i + length > text.size())
    {
        return 0;
    }
    for (std::size_t k = 1; k < length; ++k)
    {
        if ((byte(i + k) & 0xc0u) != 0x80)
        {
            return 0;
        }
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
    {
        return 0;
    }
    return length;
}

// Printable ASCII other than the quote and the backslash: copied into a JSON string as it is.
bool IsPlain(unsigned char c)
{
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
}

void AppendNumber(std::string& out, double value)
{
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    char buffer[32];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

void AppendNumber(std::string& out, long long value)
{
    char buffer[24];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

const char* TypeName(int type)
{
    switch (type)
    {
    case mci::c_typeInt:
        return "\"int\"";
    case mci::c_typeDouble:
        return "\"double\"";
    case mci::c_typeText:
        return "\"text\"";
    default:
        return "null";
    }
}

// Appends ,"value":... and, when the read throws, ,"error":"...". The value goes straight into
// OUT; a read that throws takes back what it wrote. Returns how the read went.
ValueRead_e AppendValue(std::string& out, const mci::TreeNode& node, int type)
{
    out += ",\"value\":";
    const std::size_t start = out.size();
    if (!node.IsReadable() || type == mci::c_typeNone)
    {
        out += "null";
        return ValueRead_e::eRead;
    }
    std::string error;
    ValueRead_e read = ValueRead_e::eRead;
    try
    {
        if (type == mci::c_typeInt)
        {
            int number = 0;
            if (node.OnGet(&number, 0, 1) != 0)
            {
                AppendNumber(out, static_cast<long long>(number));
            }
        }
        else if (type == mci::c_typeDouble)
        {
            double number = 0;
            if (node.OnGet(&number, 0, 1) != 0)
            {
                AppendNumber(out, number);
            }
        }
        else if (type == mci::c_typeText)
        {
            std::string text;
            if (node.OnGet(&text, 0, 1) != 0)
            {
                AppendJsonString(out, text);
            }
        }
    }
    catch (const istd::Unreachable& e)
    {
        out.resize(start);
        error = e.what();
        read = ValueRead_e::eUnreachable;
    }
    catch (const std::exception& e)
    {
        out.resize(start);
        error = e.what();
        read = ValueRead_e::eFailed;
    }
    catch (...)
    {
        out.resize(start);
        error = "Unknown exception";
        read = ValueRead_e::eFailed;
    }
    if (out.size() == start)
    {
        out += "null";
    }
    if (!error.empty())
    {
        out += ",\"error\":";
        AppendJsonString(out, error);
    }
    return read;
}

// A node's object from its flags on; PATH holds its path as JSON string content (escaped, no
// quotes), and its children's paths are made from it, so no node's whole path is escaped again.
// Returns how the node's own read went.
ValueRead_e AppendNodeAfterName(std::string& out, const mci::TreeNode& node, int depth,
                                std::string& path);

// A child's object: its name is PATH's last component, from NAMEBEGIN on.
void AppendChildNode(std::string& out, const mci::TreeNode& node, int depth, std::string& path,
                     std::size_t nameBegin)
{
    out += "{\"path\":\"";
    out += path;
    out += "\",\"name\":\"";
    out.append(path, nameBegin);
    out += '"';
    AppendNodeAfterName(out, node, depth, path);
}

ValueRead_e AppendNodeAfterName(std::string& out, const mci::TreeNode& node, int depth,
                                std::string& path)
{
    const int type = node.OnGetValueType(mci::c_noRelPath);
    out += ",\"flags\":";
    AppendNumber(out, static_cast<long long>(node.GetFlags()));
    out += node.IsWritable() ? ",\"writable\":true" : ",\"writable\":false";
    out += ",\"type\":";
    out += TypeName(type);
    const ValueRead_e read = AppendValue(out, node, type);
    out += ",\"children\":[";
    bool first = true;
    for (const auto& child : node.GetChildren())
    {
        if (!first)
        {
            out += ',';
        }
        first = false;
        if (depth > 0)
        {
            const std::size_t parent = path.size();
            if (!path.empty())
            {
                path += '/';
            }
            const std::size_t childName = path.size();
            AppendJsonStringContent(path, child->GetName());
            AppendChildNode(out, *child, depth - 1, path, childName);
            path.resize(parent);
        }
        else
        {
            AppendJsonString(out, child->GetName());
        }
    }
    out += "]}";
    return read;
}

} // namespace

void AppendJsonString(std::string& out, std::string_view text)
{
    out += '"';
    AppendJsonStringContent(out, text);
    out += '"';
}

void AppendJsonStringContent(std::string& out, std::string_view text)
{
    static const char c_hex[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size();)
    {
        // A run of characters that need no escape in one append: paths and names are all such.
        std::size_t end = i;
        while (end < text.size() && IsPlain(static_cast<unsigned char>(text[end])))
        {
            ++end;
        }
        if (end > i)
        {
            out.append(text.data() + i, end - i);
            i = end;
            continue;
        }
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80)
        {
            const std::size_t length = Utf8Length(text, i);
            if (length == 0)
            {
                out += "\\ufffd";
                ++i;
            }
            else
            {
                out.append(text.data() + i, length);
                i += length;
            }
            continue;
        }
        switch (c)
        {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default: // the other control characters
            out += "\\u00";
            out += c_hex[c >> 4];
            out += c_hex[c & 0xf];
        }
        ++i;
    }
}

ValueRead_e AppendNodeJson(std::string& out, const mci::TreeNode& node, int depth)
{
    // The top node's name is its own (the root's is no part of any path).
    std::string path;
    AppendJsonStringContent(path, node.GetPath());
    out += "{\"path\":\"";
    out += path;
    out += "\",\"name\":";
    AppendJsonString(out, node.GetName());
    return AppendNodeAfterName(out, node, depth, path);
}

void AppendNotificationJson(std::string& out, const mci::Notification& notification,
                            std::string_view timeText)
{
    out += "{\"path\":";
    AppendJsonString(out, notification.path);
    out += ",\"type\":";
    AppendNumber(out, static_cast<long long>(notification.type));
    if (notification.event != nullptr)
    {
        out += ",\"event\":";
        AppendJsonString(out, notification.event);
    }
    out += ",\"value\":";
    const istd::Any& value = notification.value;
    if (const double* d = boost::any_cast<double>(&value))
    {
        AppendNumber(out, *d);
    }
    else if (const int* i = boost::any_cast<int>(&value))
    {
        AppendNumber(out, static_cast<long long>(*i));
    }
    else if (const unsigned* u = boost::any_cast<unsigned>(&value))
    {
        AppendNumber(out, static_cast<long long>(*u));
    }
    else if (const std::string* s = boost::any_cast<std::string>(&value))
    {
        AppendJsonString(out, *s);
    }
    else
    {
        out += "null";
    }
    out += ",\"time\":\"";
    out += timeText;
    out += '"';
    out += '}';
}

} // namespace server
