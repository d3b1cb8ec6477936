// Listings answered from their shape: the text of a listing that does not change (every node's
// path, name, flags and type, and the structure) is made once per listed node and depth, and
// each request only reads the values into it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/mci/tree_node.hpp"
#include "platform/server/node_json.hpp"

namespace server
{

// Not thread-safe: a shape is one thread's (it keeps what it last wrote).
class ListingShape
{
public:
    // The shape of NODE's listing to DEPTH (as NodeJsonWriter writes it); null when a read in it
    // may wait on a device or it has more than MAXNODES nodes. Keeps NODE alive.
    static std::unique_ptr<ListingShape> Make(std::shared_ptr<const mci::TreeNode> node, int depth,
                                              std::size_t maxNodes);

    // False once a node of it has other children than when it was made.
    bool Current() const;
    // Appends the listing with its values read now. False when a read may wait now: OUT then
    // holds a part to drop.
    bool Fill(std::string& out) const;
    // What it holds: its text, and per value its place and what it last wrote.
    std::size_t Bytes() const { return m_bytes; }

private:
    ListingShape() = default;

    // The last number read at a place and its text: a reading mostly stays the same for many
    // requests, and writing a double costs more than comparing it.
    struct Written
    {
        bool number = false; // BITS and TEXT are of the last read
        std::uint64_t bits = 0;
        std::string text;
    };

    std::shared_ptr<const mci::TreeNode> m_node;
    std::string m_text; // the listing without its values
    NodeJsonWriter::Shape m_shape;
    mutable std::vector<Written> m_written; // by value place
    mutable NodeValue m_read;               // the read of the place being filled
    std::size_t m_bytes = 0;
};

// The shapes of the listings one thread answered (each io thread has its own), kept up to a
// bound of text.
class ListingShapes
{
public:
    // NODE's listing to DEPTH appended to OUT from its shape, made now when there is none or it
    // is stale. False when it cannot be answered without waiting (see ListingShape::Make): OUT
    // may then hold a part to drop.
    static bool Append(std::string& out, mci::TreeNode& node, int depth, std::size_t maxNodes);
};

} // namespace server
