// Hand-written JSON for nodes: a GET of one leaf should cost little beyond the leaf's own read.
#include "platform/server/node_json.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "platform/istd/exception.hpp"

namespace server
{
namespace
{

// The length of the valid UTF-8 sequence at TEXT[I], 0 when it is not valid.
std::size_t Utf8Length(std::string_view text, std::size_t i)
{
    // A plain char may be signed; as unsigned bytes the range checks and masks below hold for
    // values from 0x80 up.
    const auto byte = [&](std::size_t k)
    {
        return static_cast<unsigned char>(text[k]);
    };
    const unsigned char lead = byte(i);
    std::size_t length = 0;
    unsigned min = 0;
    unsigned code = 0;
    // 0xc0 and 0xc1 could only encode values below 0x80 and leads above 0xf4 only values past
    // 0x10ffff, so they end in the last branch, as a stray continuation byte does.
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
    // A sequence cut off by the end of the text is not valid; this has to come before the loop,
    // which reads up to LENGTH bytes.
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
        // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82 and then
        // 0x20ac.
        code = (code << 6) | (byte(i + k) & 0x3fu);
    }
    // MIN refuses a value written in more bytes than it needs (e0 80 80 gives 0, below 0x800).
    // Surrogates are no characters, and f4 90 80 80 would be 0x110000.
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
    // JSON has no form for NaN or an infinity.
    if (!std::isfinite(value))
    {
        out += "null";
        return;
    }
    // Without a precision to_chars writes the shortest text that reads back as the same double, at
    // most 24 characters, so its error code needs no check.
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

bool IsPlainText(std::string_view text)
{
    return std::all_of(text.begin(), text.end(),
                       [](char c) { return IsPlain(static_cast<unsigned char>(c)); });
}

// The quotes are part of the result, so that the null of a node without a value can stay bare;
// callers put it in as it is.
std::string_view TypeName(int type)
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

// A node's text is many short pieces: gathered here and appended to OUT in one go, instead of
// one append (with its own check for room) per piece.
class Gather
{
public:
    // OUT lacks the waiting text until a Flush, so nobody else may append to it meanwhile. The
    // destructor's Flush covers every return of the function that owns the Gather.
    explicit Gather(std::string& out) : m_out(out) {}
    ~Gather() { Flush(); }
    Gather(const Gather&) = delete;
    Gather& operator=(const Gather&) = delete;

    // A literal: its length known here, so the copy is a few moves.
    template <std::size_t N> void Put(const char (&text)[N])
    {
        // N counts the literal's terminating zero, which must not get into the JSON.
        constexpr std::size_t c_length = N - 1;
        static_assert(c_length <= c_room);
        if (m_size + c_length > sizeof m_buffer)
        {
            Flush();
        }
        std::memcpy(m_buffer + m_size, text, c_length);
        m_size += c_length;
    }
    void Put(std::string_view text)
    {
        // With 2000 bytes waiting, a text of 100 flushes them and is then copied to the start of
        // the buffer; one of 3000 goes straight to OUT, after the flush so that the order holds.
        if (m_size + text.size() > sizeof m_buffer)
        {
            Flush();
            if (text.size() > c_room)
            {
                m_out.append(text);
                return;
            }
        }
        std::memcpy(m_buffer + m_size, text.data(), text.size());
        m_size += text.size();
    }
    void Put(char c)
    {
        if (m_size == sizeof m_buffer)
        {
            Flush();
        }
        m_buffer[m_size++] = c;
    }
    template <typename Number> void PutNumber(Number value)
    {
        // Room for the longest number is made first, so to_chars cannot run out of buffer and its
        // end pointer gives the new size.
        if (m_size + c_maxNumber > sizeof m_buffer)
        {
            Flush();
        }
        m_size = static_cast<std::size_t>(
            std::to_chars(m_buffer + m_size, m_buffer + sizeof m_buffer, value).ptr - m_buffer);
    }
    // JSON string content of TEXT.
    void PutEscaped(std::string_view text)
    {
        if (IsPlainText(text))
        {
            Put(text);
            return;
        }
        // The escaping writes to OUT directly, so what waits here has to go out before it.
        Flush();
        AppendJsonStringContent(m_out, text);
    }
    void PutString(std::string_view text)
    {
        Put('"');
        PutEscaped(text);
        Put('"');
    }
    // What OUT holds with what waits here.
    std::size_t Size() const { return m_out.size() + m_size; }
    void Flush()
    {
        m_out.append(m_buffer, m_size);
        m_size = 0;
    }

private:
    static constexpr std::size_t c_room = 2048;
    static constexpr std::size_t c_maxNumber = 32; // a double's shortest form, a long long
    std::string& m_out;
    char m_buffer[c_room];
    std::size_t m_size = 0;
};

// Writes what follows "value":. A read that gave nothing is a plain null; a failed one is
// null,"error":"...", which makes the error a member of the node's object beside the value.
void PutValue(Gather& out, const NodeValue& value, int type)
{
    if (value.read != ValueRead_e::eRead || !value.got)
    {
        out.Put("null");
    }
    else if (type == mci::c_typeInt)
    {
        out.PutNumber(value.whole);
    }
    else if (type == mci::c_typeDouble)
    {
        out.PutNumber(value.number);
    }
    else
    {
        out.PutString(value.text);
    }
    if (value.read != ValueRead_e::eRead)
    {
        out.Put(",\"error\":");
        out.PutString(value.error);
    }
}

// Puts the node's value (a number, a string or null) and, when the read throws, ,"error":"...".
ValueRead_e PutValue(Gather& out, const mci::TreeNode& node, int type)
{
    if (!node.IsReadable() || type == mci::c_typeNone)
    {
        out.Put("null");
        return ValueRead_e::eRead;
    }
    // Read first, written after: a read that throws leaves nothing to take back.
    NodeValue value;
    ReadNodeValue(node, type, value);
    PutValue(out, value, type);
    return value.read;
}

// False when NODE's read may wait on a device and QUICKBUDGET is not c_mayWait, or when the
// budget of nodes is spent; takes one node of it.
bool MayReadHere(const mci::TreeNode& node, std::size_t& quickBudget)
{
    // The unlimited budget is a marker, not a count: it must not be decremented, or the next node
    // would be held to a limit.
    if (quickBudget == NodeJsonWriter::c_mayWait)
    {
        return true;
    }
    if (quickBudget == 0)
    {
        return false;
    }
    // The node is paid for even when it is then refused. With a budget of 3, three nodes pass and
    // the fourth gets false.
    --quickBudget;
    // A node without a value to read cannot wait on a device, whatever AnswersAtOnce says.
    return !node.IsReadable() || node.AnswersAtOnce() ||
           node.OnGetValueType(mci::c_noRelPath) == mci::c_typeNone;
}

// A node's object from its flags to the opening of its children; how its own read went. With
// SHAPE the value is not read: its place is recorded.
ValueRead_e PutNodeRest(Gather& out, const mci::TreeNode& node, NodeJsonWriter::Shape* shape)
{
    const int type = node.OnGetValueType(mci::c_noRelPath);
    out.Put(",\"flags\":");
    out.PutNumber(node.GetFlags());
    if (node.IsWritable())
    {
        out.Put(",\"writable\":true,\"type\":");
    }
    else
    {
        out.Put(",\"writable\":false,\"type\":");
    }
    out.Put(TypeName(type));
    out.Put(",\"value\":");
    ValueRead_e read = ValueRead_e::eRead;
    if (shape != nullptr && node.IsReadable() && type != mci::c_typeNone)
    {
        // Size() includes the text still waiting in the Gather, so the offset is the value's place
        // in the finished text. Nothing is written there: the text runs from "value": straight to
        // ,"children" and ListingShape::Fill puts the value between. A node without a readable
        // value has its null in the text for good.
        shape->values.push_back({out.Size(), &node, type});
    }
    else
    {
        read = PutValue(out, node, type);
    }
    // The array and the object stay open; Write closes both once the node's children are done.
    out.Put(",\"children\":[");
    return read;
}

} // namespace

// The frames and a recorded shape hold plain pointers to nodes, so without KEEP the caller must
// keep the tree alive, as ListingShape does with its own pointer.
NodeJsonWriter::NodeJsonWriter(const mci::TreeNode& node, int depth,
                               std::shared_ptr<const mci::TreeNode> keep)
    : m_top(node), m_keep(std::move(keep)), m_depth(depth)
{
}

// Walks the tree depth first with a stack of its own instead of recursion, so it can return in the
// middle and go on at the next call from m_frames and m_path. UNTIL is compared with the whole
// size of OUT, not with what this call added; the budget is counted anew in each call.
NodeJsonWriter::Step_e NodeJsonWriter::Write(std::string& out, std::size_t until,
                                             std::size_t quickBudget)
{
    Gather gather(out);
    if (!m_begun)
    {
        // Refused before m_begun is set: nothing is written, and a later call starts from the top.
        if (!MayReadHere(m_top, quickBudget))
        {
            return Step_e::eMustWait;
        }
        m_begun = true;
        m_frames.reserve(16);
        // The top node's name is its own (the root's is no part of any path).
        AppendJsonStringContent(m_path, m_top.GetPath());
        gather.Put("{\"path\":\"");
        gather.Put(m_path);
        gather.Put("\",\"name\":");
        gather.PutString(m_top.GetName());
        // Only the top node's outcome is kept; a child's failed read shows just in its own "error"
        // member.
        m_topRead = PutNodeRest(gather, m_top, m_shape);
        PushFrame(m_top, m_depth, 0);
    }
    while (!m_frames.empty())
    {
        Frame& frame = m_frames.back();
        const mci::TreeNode::Children& children = frame.node->GetChildren();
        if (frame.next == children.size())
        {
            gather.Put("]}");
            // Back to the length before this node's name was added: after "a/b" the path is "a"
            // again, ready for the next sibling.
            m_path.resize(frame.pathSize);
            m_frames.pop_back();
            continue;
        }
        // Tested between children, before the comma, so a piece ends where the next call can go
        // on. It may pass UNTIL by the last node written.
        if (gather.Size() >= until)
        {
            return Step_e::eMore;
        }
        const mci::TreeNode& child = *children[frame.next];
        // At the last level the children are bare names: not read, not entered and not taken from
        // the budget. With a depth of 1 the top's children are objects and their children names.
        if (frame.depth == 0)
        {
            if (frame.next != 0)
            {
                gather.Put(',');
            }
            ++frame.next;
            gather.PutString(child.GetName());
            continue;
        }
        // Before the comma and the step of frame.next, so a refused child is still the next one if
        // Write is called again.
        if (!MayReadHere(child, quickBudget))
        {
            return Step_e::eMustWait;
        }
        if (frame.next != 0)
        {
            gather.Put(',');
        }
        // Stepped before the child's frame goes on top, so that the walk returns to the next
        // sibling.
        ++frame.next;
        // The child's path is its parent's, already escaped, and its own escaped name.
        const std::size_t parentPath = m_path.size();
        // Below a node with an empty path the child's path gets no leading slash.
        if (!m_path.empty())
        {
            m_path += '/';
        }
        const std::size_t nameBegin = m_path.size();
        AppendJsonStringContent(m_path, child.GetName());
        gather.Put("{\"path\":\"");
        gather.Put(m_path);
        gather.Put("\",\"name\":\"");
        // The name is cut from the path just built, which spares escaping it a second time.
        gather.Put(std::string_view(m_path).substr(nameBegin));
        gather.Put('"');
        PutNodeRest(gather, child, m_shape);
        // The push may move the frames and leave FRAME dangling; it must not be used after this,
        // and the loop fetches it again.
        PushFrame(child, frame.depth - 1, parentPath);
    }
    return Step_e::eDone;
}

void NodeJsonWriter::PushFrame(const mci::TreeNode& node, int depth, std::size_t pathSize)
{
    if (m_shape != nullptr)
    {
        // Recorded for every node whose children are listed, even by name only:
        // ListingShape::Current compares these addresses to see whether the text still fits the
        // tree.
        m_shape->lists.emplace_back(&node, &node.GetChildren());
    }
    m_frames.push_back({&node, 0, depth, pathSize});
}

void ReadNodeValue(const mci::TreeNode& node, int type, NodeValue& value)
{
    // VALUE may be reused from an earlier read, so the outcome is reset. The number, whole and
    // text fields keep their old content, which is why GOT has to be checked before they are used.
    value.read = ValueRead_e::eRead;
    value.got = false;
    value.error.clear();
    try
    {
        if (type == mci::c_typeInt)
        {
            value.got = node.OnGet(&value.whole, 0, 1) != 0;
        }
        else if (type == mci::c_typeDouble)
        {
            // A NaN or an infinity counts as no value and becomes null; PutNumber has no check of
            // its own and would write it as a word.
            value.got = node.OnGet(&value.number, 0, 1) != 0 && std::isfinite(value.number);
        }
        else if (type == mci::c_typeText)
        {
            value.got = node.OnGet(&value.text, 0, 1) != 0;
        }
    }
    catch (const istd::Unreachable& e)
    {
        // Written like any other failure, but kept apart in value.read so that a caller can tell
        // an unreachable node from a failed read.
        value.error = e.what();
        value.read = ValueRead_e::eUnreachable;
    }
    catch (const std::exception& e)
    {
        value.error = e.what();
        value.read = ValueRead_e::eFailed;
    }
    catch (...)
    {
        value.error = "Unknown exception";
        value.read = ValueRead_e::eFailed;
    }
}

void AppendNodeValue(std::string& out, const NodeValue& value, int type)
{
    Gather gather(out);
    PutValue(gather, value, type);
}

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
            // The run ends at a character that is not plain, so the next round goes to the cases
            // below.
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
                // Only one byte is replaced and the scan resumes right after it: e2 82 followed by
                // the letter a gives two replacement characters and the a.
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

void AppendNotificationJson(std::string& out, const mci::Notification& notification,
                            std::string_view timeText)
{
    out += "{\"path\":";
    AppendJsonString(out, notification.path);
    out += ",\"type\":";
    AppendNumber(out, static_cast<long long>(notification.type));
    // Without an event the member is left out, not written as null; a string_view must not be made
    // from a null pointer.
    if (notification.event != nullptr)
    {
        out += ",\"event\":";
        AppendJsonString(out, notification.event);
    }
    out += ",\"value\":";
    const istd::Any& value = notification.value;
    // The pointer form of any_cast gives null for another type instead of throwing. It matches the
    // exact type only, so a value of a type not tried here, such as a bool or a float, is written
    // as null.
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
        // Through long long an unsigned above the int range stays positive, such as 4000000000.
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
    // Goes in unescaped, so TIMETEXT must hold nothing that JSON needs escaped.
    out += timeText;
    out += '"';
    out += '}';
}

} // namespace server
