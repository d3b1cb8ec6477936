// The registry's nodes: a tree of named nodes, each optionally a leaf with a typed value.
//
// Children are added with Add while the tree is built, before it is published; afterwards the
// tree may be read from any thread, and only AddToPublished may add to it (boards that answer
// after the start). A leaf's OnGet/OnSet run on the caller's thread
// (the registry server's request threads, the workers) and may throw: the caller gets the
// exception, and the server turns it into an error answer with what().
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace mci
{

// The relative path that names the node itself.
inline const std::string c_noRelPath;
// The width a dump gives a value before it cuts it.
inline constexpr std::size_t c_defMaxValueLen = 80;

// Node flags: 0 is a container.
inline constexpr unsigned c_flagReadable = 2;
inline constexpr unsigned c_flagWritable = 4;

// Value type codes of OnGetValueType.
inline constexpr int c_typeNone = 0;
inline constexpr int c_typeInt = 2;
inline constexpr int c_typeDouble = 6;
inline constexpr int c_typeText = 8;

class TreeNode : public std::enable_shared_from_this<TreeNode>
{
public:
    TreeNode(std::string name, unsigned flags);
    virtual ~TreeNode();
    TreeNode(const TreeNode&) = delete;
    TreeNode& operator=(const TreeNode&) = delete;

    const std::string& GetName() const { return *m_name; }
    unsigned GetFlags() const { return m_flags; }
    bool IsReadable() const { return (m_flags & c_flagReadable) != 0; }
    bool IsWritable() const { return (m_flags & c_flagWritable) != 0; }

    // Adds CHILD and returns this node, so calls chain.
    std::shared_ptr<TreeNode> Attach(std::shared_ptr<TreeNode> child);
    // This node as a shared pointer. For a node made with its siblings in one allocation
    // (factory::CreatePack), whose count it shares, that is its parent's entry for it: null for
    // such a node outside a tree. Use it rather than shared_from_this, which knows only nodes
    // made one by one.
    std::shared_ptr<TreeNode> SharedSelf();
    // Adds CHILD and returns it. A child whose name is taken replaces nothing: it is refused with
    // an istd::Exception naming both. Not while other threads read this node.
    std::shared_ptr<TreeNode> Add(std::shared_ptr<TreeNode> child);
    // Add for a node that other threads may be reading: they see the children before or after
    // the addition, never a list being changed. CHILD must be complete (its own subtree built).
    // Each such addition keeps a copy of the list until the node is destroyed, so it is meant for
    // the rare additions after the start, not for building.
    std::shared_ptr<TreeNode> AddToPublished(std::shared_ptr<TreeNode> child);
    // Takes the child NAME out (boards that leave at a reload), as AddToPublished adds: readers
    // see the list before or after. The child lives on at least as long as this node, with its
    // path, for a reader that still holds it. Returns it; null when there is none.
    std::shared_ptr<TreeNode> RemoveFromPublished(const std::string& name);

    using Children = std::vector<std::shared_ptr<TreeNode>>;
    std::shared_ptr<TreeNode> GetChild(const std::string& name) const; // null when none
    // Valid while this node lives, even across a concurrent AddToPublished or
    // RemoveFromPublished.
    const Children& GetChildren() const
    {
        const Children* children = m_children.load(std::memory_order_acquire);
        return children != nullptr ? *children : NoChildren();
    }
    // Makes room for COUNT children before they are added (a node of known shape).
    void ReserveChildren(std::size_t count);
    const TreeNode* GetParent() const { return m_parent; }
    // The path from the root, components joined by "/"; the root's own name is not part of it.
    // Built once and kept until the node or one above it is moved (Add, or a parent destroyed),
    // so notifying a node or answering a GET neither walks the tree nor copies the path; safe
    // from any thread once the tree is built. The reference lasts as long as the kept path: copy
    // it to hold it across an Add of this node or of one above it.
    const std::string& GetPath() const;
    // The node at RELPATH below this one ("a/b"; c_noRelPath is this node); null when none.
    std::shared_ptr<TreeNode> Find(const std::string& relPath);

    // Called by the factory right after construction; false drops the node.
    virtual bool Init() { return true; }
    // True when reading this node waits on no device, so a thread that must not block (the
    // server's I/O threads) may read it in place. Nodes that do not know say no.
    virtual bool AnswersAtOnce() const { return false; }

    virtual std::size_t OnGetSize(const std::string& relPath) const; // 0 for containers
    virtual int OnGetValueType(const std::string& relPath) const;    // c_typeNone
    // Non-zero when a value was written to the output. The defaults give no value.
    virtual std::size_t OnGet(int* value, std::size_t index, std::size_t count) const;
    virtual std::size_t OnGet(double* value, std::size_t index, std::size_t count) const;
    virtual std::size_t OnGet(std::string* value, std::size_t index, std::size_t count) const;
    // The defaults throw mci::NotWritable.
    virtual void OnSet(const int* value, std::size_t index, std::size_t count);
    virtual void OnSet(const double* value, std::size_t index, std::size_t count);
    virtual void OnSet(const std::string* value, std::size_t index, std::size_t count);

    // Sets the node at RELPATH below this one (c_noRelPath: this node) through its OnSet.
    // Throws istd::Exception when there is no such node.
    template <typename T> void Set(const T& value, std::size_t index, const std::string& relPath);

private:
    // Builds m_path for this node and every node above it that lacks one; returns this one's.
    const std::string* LearnPath() const;
    // Drops the kept path of this node and of every node below it.
    void ForgetPaths();
    // The refusals of Add; empty CHILD is for the caller to skip.
    void CheckNewChild(const TreeNode& child) const;

    static const Children& NoChildren();

    // Kept small: a large rack has a dozen nodes per sensor. The path is built on first use and
    // kept until the node or one above it moves (null: not known); a node whose path is known
    // has every node above it known too, so forgetting can stop at the first unknown node.
    mutable std::atomic<const std::string*> m_path{nullptr};
    const std::string* m_name; // interned: the same few names recur all over a rack
    TreeNode* m_parent = nullptr;
    // Null until the first child. Owned, and changed in place until the node is published; from
    // then on each addition replaces it and the lists before are kept until the node goes.
    std::atomic<Children*> m_children{nullptr};
    // Last, so a derived leaf can put a small member in the bytes after them.
    unsigned m_flags;
    bool m_published = false; // an AddToPublished happened: other threads may read the list
};

// Thrown by the default OnSet: the node takes no value.
class NotWritable : public std::exception
{
public:
    explicit NotWritable(std::string path);
    const char* what() const noexcept override { return m_text.c_str(); }

private:
    std::string m_text;
};

} // namespace mci
