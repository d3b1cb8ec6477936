// JSON text of registry nodes and notifications, written directly for the hot GET path.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/mci/notification.hpp"
#include "platform/mci/tree_node.hpp"

namespace server
{

// Appends TEXT as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
// The same without the quotes.
void AppendJsonStringContent(std::string& out, std::string_view text);

// How the read of a node's own value went.
enum class ValueRead_e
{
    eRead,       // read, or nothing to read
    eFailed,     // the read threw: the device refused or failed
    eUnreachable // the read threw istd::Unreachable
};

// {"path","name","flags","writable","type","value"[,"error"],"children"}: children are names,
// or with DEPTH > 0 node objects down to DEPTH levels. A leaf's read runs in Write, on the
// caller's thread; a read that throws gives "value": null and "error", a missing or non-finite
// value null.
//
// Written in steps, so a large listing can be sent while it is made: each Write goes on where
// the last one stopped. The nodes below the top stay alive with it (a subtree leaves the tree
// whole). Not thread-safe; one thread at a time.
class NodeJsonWriter
{
public:
    // For Write: the reads may wait on a device, and any number of nodes may be written.
    static constexpr std::size_t c_mayWait = static_cast<std::size_t>(-1);

    enum class Step_e
    {
        eDone,    // the whole node is written
        eMore,    // OUT reached UNTIL: the next Write goes on
        eMustWait // a node's read may wait, or the budget is spent: OUT holds a part to drop
    };

    // NODE lives as long as the writer (the caller's, or KEEP holds it).
    NodeJsonWriter(const mci::TreeNode& node, int depth,
                   std::shared_ptr<const mci::TreeNode> keep = nullptr);

    // Appends to OUT until it holds UNTIL bytes or more, or the node is written. QUICKBUDGET:
    // c_mayWait, or how many nodes this call may still visit if every read answers at once
    // (an I/O thread's, which must not wait).
    Step_e Write(std::string& out, std::size_t until, std::size_t quickBudget = c_mayWait);
    // How the top node's own read went (after the first Write that wrote anything).
    ValueRead_e TopRead() const { return m_topRead; }

    // Where a value goes in the text: OFFSET into it, the NODE that gives it, of TYPE.
    struct ValuePlace
    {
        std::size_t offset;
        const mci::TreeNode* node;
        int type;
    };
    // What a Write reads and lists: filled instead of reading the values.
    struct Shape
    {
        std::vector<ValuePlace> values;
        // Each node written with the children list it had.
        std::vector<std::pair<const mci::TreeNode*, const mci::TreeNode::Children*>> lists;
    };
    // From now on Write reads no value: it records where each goes in SHAPE, and the lists.
    void RecordShape(Shape& shape) { m_shape = &shape; }

private:
    void PushFrame(const mci::TreeNode& node, int depth, std::size_t pathSize);

    struct Frame
    {
        const mci::TreeNode* node;
        std::size_t next;     // the next child to write
        int depth;            // levels still to write below NODE
        std::size_t pathSize; // M_PATH's size before NODE's own name
    };

    const mci::TreeNode& m_top;
    std::shared_ptr<const mci::TreeNode> m_keep;
    int m_depth;
    bool m_begun = false;
    ValueRead_e m_topRead = ValueRead_e::eRead;
    std::string m_path; // the path of the node being written, as JSON string content
    std::vector<Frame> m_frames;
    Shape* m_shape = nullptr;
};

// A leaf's value as read, before it is written.
struct NodeValue
{
    ValueRead_e read = ValueRead_e::eRead;
    bool got = false; // the node gave a (finite) value of its type
    int whole = 0;
    double number = 0;
    std::string text;
    std::string error; // what the read threw
};
// Reads the value of NODE, a readable leaf of TYPE, on the caller's thread.
void ReadNodeValue(const mci::TreeNode& node, int type, NodeValue& value);
// Appends VALUE as the writer does: a number, a string or null, then ,"error":"..." when the
// read threw.
void AppendNodeValue(std::string& out, const NodeValue& value, int type);

// {"path","type","value","time"}: the value a number, a string or null; TIMETEXT is the
// notification's time as Time::ToRfc3339 gives it (digits and separators, nothing to escape),
// which a batch formats once. Appended to OUT, so a batch of them is written into one buffer.
void AppendNotificationJson(std::string& out, const mci::Notification& notification,
                            std::string_view timeText);

} // namespace server
