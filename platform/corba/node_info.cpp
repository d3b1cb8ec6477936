// Conversions between the tree and the IDL's types.
#include "platform/corba/node_info.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <stdexcept>

#include "platform/server/write_record.hpp"

namespace corba
{
namespace
{

// Carries leaf values between the tree's untyped OnGet and OnSet calls and the IDL's tagged union.
// Outward, ReadNodeInfo asks a node for its type, reads it through ReadValue and adds the names of
// its children, while ValueOfAny does the same for values that arrive in notifications. Inward,
// ApplyValue converts a client's value to what the leaf's type expects before it calls OnSet, and
// RecordedValue gives that value as text. The union's default state stands for "no value"
// throughout.
std::string NumberText(double number)
{
    // The shortest text that reads back as the same double needs at most 24 characters
    // ("-2.2250738585072014e-308"), so the result needs no error check. It is not null-terminated,
    // hence the end pointer.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, number);
    return std::string(buffer, result.ptr);
}

// The value of a readable leaf of TYPE, or the reason its read failed in ERROR.
reg::NodeValue ReadValue(const mci::TreeNode& node, int type, std::string& error)
{
    reg::NodeValue value;
    // Set first, so an OnGet that returns 0 leaves no value and an empty error.
    value._default();
    try
    {
        if (type == mci::c_typeInt)
        {
            int number = 0;
            if (node.OnGet(&number, 0, 1) != 0)
            {
                value.asInt(number);
            }
        }
        else if (type == mci::c_typeDouble)
        {
            double number = 0;
            // NaN and infinity are given as no value, also without an error text.
            if (node.OnGet(&number, 0, 1) != 0 && std::isfinite(number))
            {
                value.asDouble(number);
            }
        }
        else if (type == mci::c_typeText)
        {
            std::string text;
            if (node.OnGet(&text, 0, 1) != 0)
            {
                value.asText(text.c_str());
            }
        }
    }
    catch (const std::exception& e)
    {
        value._default();
        error = e.what();
    }
    catch (...)
    {
        // Whatever the leaf throws ends here, so one failing sensor does not fail the whole node's
        // description.
        value._default();
        error = "Unknown exception";
    }
    return value;
}

} // namespace

// Builds the exception but does not throw it; that is left to the caller.
reg::Error RegistryError(unsigned short code, const std::string& path, const std::string& message)
{
    return reg::Error(code, path.c_str(), message.c_str());
}

reg::ValueKind KindOf(int type)
{
    switch (type)
    {
    case mci::c_typeInt:
        return reg::KIND_INT;
    case mci::c_typeDouble:
        return reg::KIND_DOUBLE;
    case mci::c_typeText:
        return reg::KIND_TEXT;
    default:
        return reg::KIND_NONE;
    }
}

reg::NodeInfo ReadNodeInfo(const mci::TreeNode& node)
{
    const int type = node.OnGetValueType(mci::c_noRelPath);
    reg::NodeInfo info;
    info.name = node.GetName().c_str();
    info.path = node.GetPath().c_str();
    info.flags = node.GetFlags();
    info.kind = KindOf(type);
    std::string error;
    // A branch or an unreadable leaf is not read: it gets no value and an empty error, so only a
    // read that threw fills the error.
    if (node.IsReadable() && info.kind != reg::KIND_NONE)
    {
        info.value = ReadValue(node, type, error);
    }
    else
    {
        info.value._default();
    }
    info.error = error.c_str();
    const mci::TreeNode::Children& children = node.GetChildren();
    // The sequence must be sized before its elements are assigned. Only names go in, so a client
    // asks for each child separately.
    info.children.length(static_cast<CORBA::ULong>(children.size()));
    for (std::size_t i = 0; i < children.size(); ++i)
    {
        info.children[static_cast<CORBA::ULong>(i)] = children[i]->GetName().c_str();
    }
    return info;
}

reg::NodeValue ValueOfAny(const istd::Any& any)
{
    reg::NodeValue value;
    // The casts match the exact stored type and convert nothing, so a float or a long ends as no
    // value. A NaN double fails this test and the later casts too.
    if (const double* d = boost::any_cast<double>(&any); d != nullptr && std::isfinite(*d))
    {
        value.asDouble(*d);
    }
    else if (const int* i = boost::any_cast<int>(&any))
    {
        value.asInt(*i);
    }
    else if (const unsigned* u = boost::any_cast<unsigned>(&any); u != nullptr && *u <= INT_MAX)
    {
        value.asInt(static_cast<CORBA::Long>(*u));
    }
    else if (const std::string* s = boost::any_cast<std::string>(&any))
    {
        value.asText(s->c_str());
    }
    else
    {
        value._default();
    }
    return value;
}

// Goes by the value's own kind, not the leaf's: the double 3.0 sent to an int leaf is recorded as
// "3".
std::string RecordedValue(const reg::NodeValue& value)
{
    switch (value._d())
    {
    case reg::KIND_INT:
        return std::to_string(value.asInt());
    case reg::KIND_DOUBLE:
        return NumberText(value.asDouble());
    case reg::KIND_TEXT:
        return server::LoggedText(value.asText());
    default:
        return "null";
    }
}

void ApplyValue(mci::TreeNode& node, const reg::NodeValue& value)
{
    const int type = node.OnGetValueType(mci::c_noRelPath);
    switch (value._d())
    {
    case reg::KIND_TEXT:
    {
        const std::string text(value.asText());
        node.OnSet(&text, 0, 1);
        return;
    }
    case reg::KIND_INT:
    case reg::KIND_DOUBLE:
        break;
    default:
        throw std::invalid_argument("a value is needed (int, double or text)");
    }
    const bool isInt = value._d() == reg::KIND_INT;
    // A double holds each 32-bit integer exactly, so both kinds can share the checks below.
    const double number = isInt ? value.asInt() : value.asDouble();
    if (type == mci::c_typeInt)
    {
        // 3.0 passes and 3.5 does not. Infinity equals its own floor, so it needs the separate
        // test.
        if (!isInt && (!std::isfinite(number) || std::floor(number) != number))
        {
            throw std::invalid_argument("value must be a whole number");
        }
        // Must precede the cast, which is undefined for a double outside the range of int.
        if (number > INT_MAX || number < INT_MIN)
        {
            throw std::invalid_argument("value out of range");
        }
        const int whole = static_cast<int>(number);
        node.OnSet(&whole, 0, 1);
        return;
    }
    if (type == mci::c_typeText)
    {
        const std::string text = isInt ? std::to_string(value.asInt()) : NumberText(number);
        node.OnSet(&text, 0, 1);
        return;
    }
    // An integer for a double leaf arrives here already widened, since OnSet is handed a pointer
    // to the leaf's own type.
    if (!std::isfinite(number))
    {
        throw std::invalid_argument("value must be a finite number");
    }
    node.OnSet(&number, 0, 1);
}

} // namespace corba
