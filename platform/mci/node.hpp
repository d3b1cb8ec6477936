// A handle on a registry node, the form in which callers read, write and notify.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "platform/istd/util.hpp"
#include "platform/mci/tree_node.hpp"

namespace mci
{

class Node
{
public:
    // The node at RELPATH below NODE (c_noRelPath: NODE itself); throws istd::Exception when
    // there is none.
    Node(std::shared_ptr<TreeNode> node, const std::string& relPath);

    // The child NAME; throws istd::Exception("No such node: <path>/<name>") when missing.
    Node operator[](const std::string& name) const;

    // Reads the value through OnGet; true when the node gave one. T: int, double, std::string.
    template <typename T> bool GetValue(T& value, std::size_t index) const;
    // Writes through OnSet. T: int, double, std::string.
    template <typename T> void Set(const T& value, std::size_t index);

    // Delivers a notification of TYPE with VALUE to the subscribers of this node and of every
    // node above it. Never blocks: see NotificationHub.
    void Emit(int type, const istd::Any& value) const;
    // The same, taking VALUE over instead of copying it.
    void Emit(int type, istd::Any&& value) const;

    // A text dump: one line per node, indented two blanks per level, "name = value" for leaves.
    // depth -1 is unlimited; flags 0 lists every node; values longer than WIDTH are cut.
    std::string DumpSubTree(int depth, unsigned flags, std::size_t width) const;

    const std::shared_ptr<TreeNode>& GetTreeNode() const { return m_node; }
    std::string GetPath() const { return m_node->GetPath(); }

private:
    std::shared_ptr<TreeNode> m_node;
};

// DumpSubTree's text made in steps, so a large one can be sent while it is made. Keeps its node
// alive (and with it the nodes below). Not thread-safe.
class SubTreeDump
{
public:
    SubTreeDump(std::shared_ptr<const TreeNode> node, int depth, unsigned flags, std::size_t width);
    // Appends lines until OUT holds UNTIL bytes or more, or the dump is done; false when done.
    bool Next(std::string& out, std::size_t until);

private:
    // A node whose children are being written, at LEVEL, to DEPTH below them.
    struct Frame
    {
        const TreeNode* node;
        std::size_t next;
        int level;
        int depth;
    };
    // NODE's line at LEVEL, and its children to come when DEPTH allows.
    void Write(const TreeNode& node, int level, int depth, std::string& out);

    std::shared_ptr<const TreeNode> m_node;
    int m_depth;
    unsigned m_flags;
    std::size_t m_width;
    bool m_begun = false;
    std::vector<Frame> m_frames;
};

} // namespace mci
