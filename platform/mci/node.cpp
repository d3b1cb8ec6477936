// Node handles: typed reads and writes, notifications and the text dump of a subtree.
#include "platform/mci/node.hpp"

#include <sstream>

#include "platform/istd/exception.hpp"
#include "platform/mci/notification.hpp"

namespace mci
{
namespace
{

// Gives callers typed access to registry nodes, sends their notifications and writes subtrees as
// text. A Node resolves its path once, in the constructor, and throws rather than hold a null
// pointer, so its other methods use m_node unchecked. Emit pairs the node's path with the value
// and passes both to NotificationHub. SubTreeDump walks depth first with its own stack instead of
// recursion, which lets it stop between lines and resume: Write adds a line and pushes a frame for
// the children, Next works on the top frame. DumpSubTree is the same walk run to its end in one
// call.
std::string JoinPath(const std::string& base, const std::string& rel)
{
    if (base.empty())
    {
        return rel;
    }
    if (rel.empty())
    {
        return base;
    }
    return base + "/" + rel;
}

// The value of a leaf as dump text; a read that throws shows as its message.
std::string LeafText(const TreeNode& node)
{
    try
    {
        // The stream keeps its default precision of six significant digits, so 1234.5678 shows as
        // 1234.57.
        std::ostringstream out;
        // The node's own type picks the variable, so the matching OnGet overload is called; a
        // return of 0 means there was no value.
        switch (node.OnGetValueType(c_noRelPath))
        {
        case c_typeInt:
        {
            int value = 0;
            if (node.OnGet(&value, 0, 1) == 0)
            {
                return "<no value>";
            }
            out << value;
            break;
        }
        case c_typeDouble:
        {
            double value = 0;
            if (node.OnGet(&value, 0, 1) == 0)
            {
                return "<no value>";
            }
            out << value;
            break;
        }
        case c_typeText:
        {
            std::string value;
            if (node.OnGet(&value, 0, 1) == 0)
            {
                return "<no value>";
            }
            return value;
        }
        default:
            return "<no value>";
        }
        return out.str();
    }
    catch (const std::exception& e)
    {
        return std::string("<error: ") + e.what() + ">";
    }
    catch (...)
    {
        return "<error: Unknown exception>";
    }
}

// A node that is not readable counts as a container even if it has a value type: the dump then
// shows its name without a value, and the flags do not hide it.
bool IsLeaf(const TreeNode& node)
{
    return node.IsReadable() && node.OnGetValueType(c_noRelPath) != c_typeNone;
}

} // namespace

Node::Node(std::shared_ptr<TreeNode> node, const std::string& relPath)
{
    if (!node)
    {
        throw istd::Exception("No such node: " + relPath, true);
    }
    // The node itself needs no walk (and no reference-count traffic of one): the monitor makes
    // a handle per notification.
    if (relPath.empty())
    {
        m_node = std::move(node);
        return;
    }
    m_node = node->Find(relPath);
    if (!m_node)
    {
        // NODE is still held here, since only the branch for an empty path moves from it.
        throw istd::Exception("No such node: " + JoinPath(node->GetPath(), relPath), true);
    }
}

Node Node::operator[](const std::string& name) const
{
    std::shared_ptr<TreeNode> child = m_node->GetChild(name);
    if (!child)
    {
        throw istd::Exception("No such node: " + JoinPath(m_node->GetPath(), name), true);
    }
    return Node(child, c_noRelPath);
}

template <typename T> bool Node::GetValue(T& value, std::size_t index) const
{
    return m_node->OnGet(&value, index, 1) != 0;
}

template <typename T> void Node::Set(const T& value, std::size_t index)
{
    m_node->OnSet(&value, index, 1);
}

// The template bodies are in this source file, so callers elsewhere can link only against the
// types instantiated here. A new value type needs its own pair of lines.
template bool Node::GetValue<int>(int&, std::size_t) const;
template bool Node::GetValue<double>(double&, std::size_t) const;
template bool Node::GetValue<std::string>(std::string&, std::size_t) const;
template void Node::Set<int>(const int&, std::size_t);
template void Node::Set<double>(const double&, std::size_t);
template void Node::Set<std::string>(const std::string&, std::size_t);

void Node::Emit(int type, const istd::Any& value) const
{
    // The monitor emits thousands of these per pass; skip the copy when nobody listens.
    if (!NotificationHub::Instance().HasSubscribers())
    {
        return;
    }
    Emit(type, istd::Any(value));
}

void Node::Emit(int type, istd::Any&& value) const
{
    NotificationHub& hub = NotificationHub::Instance();
    // Callers can come straight to this overload, so it tests for itself before building the path.
    if (!hub.HasSubscribers())
    {
        return;
    }
    Notification notification;
    notification.path = m_node->GetPath();
    notification.type = type;
    notification.value = std::move(value);
    // Subscribers run on this thread before Publish returns, so the local notification outlives
    // their use of the reference.
    hub.Publish(notification);
}

std::string Node::DumpSubTree(int depth, unsigned flags, std::size_t width) const
{
    std::string out;
    // No string reaches npos bytes, so one call finishes the dump and the result needs no check.
    SubTreeDump(m_node, depth, flags, width).Next(out, std::string::npos);
    return out;
}

SubTreeDump::SubTreeDump(std::shared_ptr<const TreeNode> node, int depth, unsigned flags,
                         std::size_t width)
    : m_node(std::move(node)), m_depth(depth), m_flags(flags), m_width(width)
{
}

bool SubTreeDump::Next(std::string& out, std::size_t until)
{
    if (!m_begun)
    {
        // The starting line is written once, on the first call, whatever UNTIL says. For a
        // nameless root the children take level 0 and use up one step of depth, so depth 1 lists
        // just them.
        m_begun = true;
        if (!m_node->GetName().empty())
        {
            Write(*m_node, 0, m_depth, out);
        }
        else if (m_depth != 0)
        {
            // The root has no name of its own: its children are the top lines.
            m_frames.push_back({m_node.get(), 0, 0, m_depth < 0 ? m_depth : m_depth - 1});
        }
    }
    while (!m_frames.empty())
    {
        Frame& frame = m_frames.back();
        const TreeNode::Children& children = frame.node->GetChildren();
        // Finished frames go before the length test, so a call whose last line fills OUT returns
        // false at once instead of asking for another, empty call.
        if (frame.next == children.size())
        {
            m_frames.pop_back();
            continue;
        }
        // Tested between lines only: a line is never split, and OUT may end up longer than UNTIL.
        if (out.size() >= until)
        {
            return true;
        }
        // next must advance before Write, which may push a frame and reallocate the vector,
        // leaving the frame reference dangling. Level and depth are passed by value, so they are
        // copied in time.
        const TreeNode& child = *children[frame.next++];
        Write(child, frame.level, frame.depth, out);
    }
    return false;
}

void SubTreeDump::Write(const TreeNode& node, int level, int depth, std::string& out)
{
    // With m_flags 6, a leaf with flags 7 is listed and one with flags 2 is not.
    const bool leaf = IsLeaf(node);
    // Containers always show, they carry the structure; leaves only when they have every flag.
    if (!leaf || m_flags == 0 || (node.GetFlags() & m_flags) == m_flags)
    {
        out.append(static_cast<std::size_t>(level) * 2, ' ');
        out += node.GetName();
        if (leaf)
        {
            std::string value = LeafText(node);
            if (value.size() > m_width)
            {
                value.resize(m_width);
            }
            out += " = ";
            out += value;
        }
        out += '\n';
    }
    // Done for a leaf the flags hid as well, so its children are still visited. Depth 2 counts
    // down to 1 and 0, where the descent stops; a negative depth is passed on unchanged and never
    // stops it.
    if (depth != 0)
    {
        m_frames.push_back({&node, 0, level + 1, depth < 0 ? depth : depth - 1});
    }
}

} // namespace mci
