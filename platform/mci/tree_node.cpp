// The registry tree: structure, path lookup and the default (value-less) leaf behaviour.
#include "platform/mci/tree_node.hpp"

#include "platform/istd/exception.hpp"

namespace mci
{

TreeNode::TreeNode(std::string name, unsigned flags) : m_name(std::move(name)), m_flags(flags) {}

TreeNode::~TreeNode()
{
    // A child kept alive elsewhere must not point at a freed parent.
    for (const auto& child : m_children)
    {
        child->m_parent = nullptr;
    }
}

std::shared_ptr<TreeNode> TreeNode::Attach(std::shared_ptr<TreeNode> child)
{
    Add(std::move(child));
    return shared_from_this();
}

std::shared_ptr<TreeNode> TreeNode::Add(std::shared_ptr<TreeNode> child)
{
    // The factory hands out an empty pointer for a node that refused Init: nothing to add.
    if (!child)
    {
        return child;
    }
    const std::string here = GetPath().empty() ? m_name : GetPath();
    if (child->m_parent != nullptr)
    {
        throw istd::Exception("Node " + child->GetPath() + " cannot be added to " + here +
                                  ": it already has a parent",
                              true);
    }
    if (child->m_name.empty() || child->m_name.find('/') != std::string::npos)
    {
        throw istd::Exception("Bad node name \"" + child->m_name + "\" below " + here, true);
    }
    if (GetChild(child->m_name))
    {
        throw istd::Exception("Node " + here + " already has a child named " + child->m_name, true);
    }
    child->m_parent = this;
    m_children.push_back(child);
    return child;
}

std::shared_ptr<TreeNode> TreeNode::GetChild(const std::string& name) const
{
    for (const auto& child : m_children)
    {
        if (child->m_name == name)
        {
            return child;
        }
    }
    return {};
}

std::string TreeNode::GetPath() const
{
    if (m_parent == nullptr)
    {
        return {};
    }
    std::vector<const TreeNode*> chain;
    for (const TreeNode* node = this; node->m_parent != nullptr; node = node->m_parent)
    {
        chain.push_back(node);
    }
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        if (!path.empty())
        {
            path += '/';
        }
        path += (*it)->m_name;
    }
    return path;
}

std::shared_ptr<TreeNode> TreeNode::Find(const std::string& relPath)
{
    std::shared_ptr<TreeNode> node = shared_from_this();
    std::size_t pos = 0;
    while (node && pos <= relPath.size())
    {
        std::size_t end = relPath.find('/', pos);
        if (end == std::string::npos)
        {
            end = relPath.size();
        }
        // Empty components ("a//b", a leading or trailing "/") name nothing and are skipped.
        if (end > pos)
        {
            node = node->GetChild(relPath.substr(pos, end - pos));
        }
        pos = end + 1;
    }
    return node;
}

std::size_t TreeNode::OnGetSize(const std::string& /*relPath*/) const
{
    return 0;
}

int TreeNode::OnGetValueType(const std::string& /*relPath*/) const
{
    return c_typeNone;
}

std::size_t TreeNode::OnGet(int* /*value*/, std::size_t /*index*/, std::size_t /*count*/) const
{
    return 0;
}

std::size_t TreeNode::OnGet(double* /*value*/, std::size_t /*index*/, std::size_t /*count*/) const
{
    return 0;
}

std::size_t TreeNode::OnGet(std::string* /*value*/, std::size_t /*index*/,
                            std::size_t /*count*/) const
{
    return 0;
}

void TreeNode::OnSet(const int* /*value*/, std::size_t /*index*/, std::size_t /*count*/)
{
    throw NotWritable(GetPath());
}

void TreeNode::OnSet(const double* /*value*/, std::size_t /*index*/, std::size_t /*count*/)
{
    throw NotWritable(GetPath());
}

void TreeNode::OnSet(const std::string* /*value*/, std::size_t /*index*/, std::size_t /*count*/)
{
    throw NotWritable(GetPath());
}

template <typename T>
void TreeNode::Set(const T& value, std::size_t index, const std::string& relPath)
{
    std::shared_ptr<TreeNode> node = Find(relPath);
    if (!node)
    {
        const std::string here = GetPath();
        throw istd::Exception("No such node: " + (here.empty() ? relPath : here + "/" + relPath),
                              true);
    }
    node->OnSet(&value, index, 1);
}

template void TreeNode::Set<int>(const int&, std::size_t, const std::string&);
template void TreeNode::Set<double>(const double&, std::size_t, const std::string&);
template void TreeNode::Set<std::string>(const std::string&, std::size_t, const std::string&);

NotWritable::NotWritable(std::string path) : m_text("Node is not writable: " + std::move(path)) {}

} // namespace mci
