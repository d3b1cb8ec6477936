// The registry tree: structure, path lookup and the default (value-less) leaf behaviour.
#include "platform/mci/tree_node.hpp"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "platform/istd/exception.hpp"

namespace mci
{
namespace
{

// Serialises the first builds of paths; taken only when a path is not known yet.
std::mutex g_pathMutex;

// Every child list a node replaced once published: a reader may still walk an older one. Kept
// apart from the nodes, so a node that is never added to after the start pays nothing for it;
// never destroyed, so nodes that live until the process ends can still release theirs.
struct PublishedLists
{
    std::mutex mutex;
    std::map<const TreeNode*, std::vector<std::unique_ptr<TreeNode::Children>>> lists;
};
PublishedLists& Published()
{
    static auto* lists = new PublishedLists();
    return *lists;
}

// The names of the children of each node that has many, so that Add's check for a taken name
// does not walk all the others (which made building a large node quadratic). Kept apart from
// the nodes, so a node with few children pays nothing, and used by the adding side alone:
// readers walk the list as before.
class ChildNameTables
{
public:
    static constexpr std::size_t c_from = 16; // below this a walk is as fast

    // True when one of CHILDREN, the list of NODE, is named NAME (an interned node name, as
    // GetName gives). CHILDREN only grows at its end between calls, unless Forget(NODE) came.
    bool Has(const TreeNode* node, const TreeNode::Children& children, const std::string& name)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        Table& table = m_tables[node];
        for (; table.covered < children.size(); ++table.covered)
        {
            table.names.insert(&children[table.covered]->GetName());
        }
        return table.names.count(&name) != 0;
    }

    // NODE's list shrank or NODE goes.
    void Forget(const TreeNode* node)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_tables.erase(node);
    }

private:
    // Names are interned, so equal names are the same string: the table holds their addresses.
    struct Table
    {
        std::unordered_set<const std::string*> names;
        std::size_t covered = 0; // the children entered so far, the first ones of the list
    };

    std::mutex m_mutex;
    std::unordered_map<const TreeNode*, Table> m_tables;
};

ChildNameTables& ChildNames()
{
    static auto* tables = new ChildNameTables();
    return *tables;
}

// Node names, each kept once for the life of the process.
const std::string* Intern(std::string name)
{
    static std::mutex* mutex = new std::mutex();
    static auto* names = new std::unordered_set<std::string>();
    std::lock_guard<std::mutex> lock(*mutex);
    return &*names->insert(std::move(name)).first;
}

} // namespace

TreeNode::TreeNode(std::string name, unsigned flags)
    : m_name(Intern(std::move(name))), m_flags(flags)
{
}

TreeNode::~TreeNode()
{
    if (GetChildren().size() >= ChildNameTables::c_from)
    {
        ChildNames().Forget(this);
    }
    // A child kept alive elsewhere must not point at a freed parent.
    for (const auto& child : GetChildren())
    {
        child->m_parent = nullptr;
        child->ForgetPaths();
    }
    delete m_path.load(std::memory_order_acquire);
    // Released outside the lock: the lists may hold the last references to children that were
    // published on their own.
    std::unique_ptr<Children> current(m_children.load(std::memory_order_acquire));
    if (m_published)
    {
        std::vector<std::unique_ptr<Children>> lists;
        PublishedLists& published = Published();
        {
            std::lock_guard<std::mutex> lock(published.mutex);
            auto it = published.lists.find(this);
            if (it != published.lists.end())
            {
                lists = std::move(it->second);
                published.lists.erase(it);
            }
        }
    }
}

const TreeNode::Children& TreeNode::NoChildren()
{
    static const Children* none = new Children();
    return *none;
}

void TreeNode::ReserveChildren(std::size_t count)
{
    if (m_published)
    {
        return;
    }
    Children* children = m_children.load(std::memory_order_relaxed);
    if (children == nullptr)
    {
        children = new Children();
        m_children.store(children, std::memory_order_release);
    }
    children->reserve(count);
}

std::shared_ptr<TreeNode> TreeNode::Attach(std::shared_ptr<TreeNode> child)
{
    Add(std::move(child));
    return SharedSelf();
}

std::shared_ptr<TreeNode> TreeNode::SharedSelf()
{
    if (std::shared_ptr<TreeNode> self = weak_from_this().lock())
    {
        return self;
    }
    if (m_parent != nullptr)
    {
        for (const auto& child : m_parent->GetChildren())
        {
            if (child.get() == this)
            {
                return child;
            }
        }
    }
    return {};
}

std::shared_ptr<TreeNode> TreeNode::Add(std::shared_ptr<TreeNode> child)
{
    // The factory hands out an empty pointer for a node that refused Init: nothing to add.
    if (!child)
    {
        return child;
    }
    if (m_published)
    {
        return AddToPublished(std::move(child));
    }
    CheckNewChild(*child);
    child->m_parent = this;
    child->ForgetPaths();
    Children* children = m_children.load(std::memory_order_relaxed);
    if (children == nullptr)
    {
        children = new Children();
        m_children.store(children, std::memory_order_release);
    }
    children->push_back(child);
    return child;
}

std::shared_ptr<TreeNode> TreeNode::AddToPublished(std::shared_ptr<TreeNode> child)
{
    if (!child)
    {
        return child;
    }
    PublishedLists& published = Published();
    std::lock_guard<std::mutex> lock(published.mutex);
    CheckNewChild(*child);
    auto next = std::make_unique<Children>(GetChildren());
    next->push_back(child);
    child->m_parent = this;
    child->ForgetPaths();
    m_published = true;
    Children* before = m_children.exchange(next.release(), std::memory_order_acq_rel);
    if (before != nullptr)
    {
        published.lists[this].emplace_back(before);
    }
    return child;
}

std::shared_ptr<TreeNode> TreeNode::RemoveFromPublished(const std::string& name)
{
    PublishedLists& published = Published();
    std::lock_guard<std::mutex> lock(published.mutex);
    const Children& now = GetChildren();
    const auto found = std::find_if(
        now.begin(), now.end(), [&name](const auto& child) { return child->GetName() == name; });
    if (found == now.end())
    {
        return {};
    }
    std::shared_ptr<TreeNode> removed = *found;
    ChildNames().Forget(this);
    auto next = std::make_unique<Children>();
    next->reserve(now.size() - 1);
    for (const auto& child : now)
    {
        if (child != removed)
        {
            next->push_back(child);
        }
    }
    m_published = true;
    Children* before = m_children.exchange(next.release(), std::memory_order_acq_rel);
    published.lists[this].emplace_back(before);
    return removed;
}

void TreeNode::CheckNewChild(const TreeNode& child) const
{
    // Only the refusals name this node: building its path on every Add would cache paths that
    // the next Add of this node's own parent throws away again.
    const auto here = [this]
    {
        std::string path = GetPath();
        return path.empty() ? *m_name : path;
    };
    if (child.m_parent != nullptr)
    {
        throw istd::Exception("Node " + child.GetPath() + " cannot be added to " + here() +
                                  ": it already has a parent",
                              true);
    }
    if (child.m_name->empty() || child.m_name->find('/') != std::string::npos)
    {
        throw istd::Exception("Bad node name \"" + *child.m_name + "\" below " + here(), true);
    }
    const Children& children = GetChildren();
    const bool taken = children.size() >= ChildNameTables::c_from
                           ? ChildNames().Has(this, children, *child.m_name)
                           : GetChild(*child.m_name) != nullptr;
    if (taken)
    {
        throw istd::Exception("Node " + here() + " already has a child named " + *child.m_name,
                              true);
    }
}

std::shared_ptr<TreeNode> TreeNode::GetChild(const std::string& name) const
{
    for (const auto& child : GetChildren())
    {
        // Interned: equal names are the same string.
        if (child->m_name == &name || *child->m_name == name)
        {
            return child;
        }
    }
    return {};
}

const std::string& TreeNode::GetPath() const
{
    const std::string* path = m_path.load(std::memory_order_acquire);
    if (path == nullptr)
    {
        path = LearnPath();
    }
    return *path;
}

const std::string* TreeNode::LearnPath() const
{
    std::lock_guard<std::mutex> lock(g_pathMutex);
    // The nodes from this one up to the first with a known path (or the top), built top down so
    // each joins its parent's path with its own name.
    std::vector<const TreeNode*> chain;
    for (const TreeNode* node = this;
         node != nullptr && node->m_path.load(std::memory_order_relaxed) == nullptr;
         node = node->m_parent)
    {
        chain.push_back(node);
    }
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    {
        const TreeNode* node = *it;
        const TreeNode* parent = node->m_parent;
        auto path = std::make_unique<std::string>();
        if (parent != nullptr) // the top of a tree has no path of its own
        {
            const std::string& above = *parent->m_path.load(std::memory_order_relaxed);
            if (above.empty())
            {
                *path = *node->m_name;
            }
            else
            {
                path->reserve(above.size() + 1 + node->m_name->size());
                *path = above;
                *path += '/';
                *path += *node->m_name;
            }
        }
        node->m_path.store(path.release(), std::memory_order_release);
    }
    return m_path.load(std::memory_order_relaxed);
}

void TreeNode::ForgetPaths()
{
    const std::string* path = m_path.exchange(nullptr, std::memory_order_acq_rel);
    if (path == nullptr)
    {
        return;
    }
    delete path;
    for (const auto& child : GetChildren())
    {
        child->ForgetPaths();
    }
}

std::shared_ptr<TreeNode> TreeNode::Find(const std::string& relPath)
{
    std::shared_ptr<TreeNode> node = SharedSelf();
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
