// A listing's shape is its text with the values cut out: filling it is a copy and a read per leaf.
#include "platform/server/listing_shape.hpp"

#include <bit>
#include <cstdint>
#include <limits>
#include <map>

namespace server
{

std::unique_ptr<ListingShape> ListingShape::Make(std::shared_ptr<const mci::TreeNode> node,
                                                 int depth, std::size_t maxNodes)
{
    std::unique_ptr<ListingShape> shape(new ListingShape());
    NodeJsonWriter writer(*node, depth);
    writer.RecordShape(shape->m_shape);
    if (writer.Write(shape->m_text, std::numeric_limits<std::size_t>::max(), maxNodes) !=
        NodeJsonWriter::Step_e::eDone)
    {
        return nullptr;
    }
    shape->m_text.shrink_to_fit();
    shape->m_written.resize(shape->m_shape.values.size());
    // Values of more than a string's own room (a long text, an error) add theirs.
    shape->m_bytes = shape->m_text.capacity() +
                     shape->m_shape.lists.capacity() * sizeof shape->m_shape.lists[0] +
                     shape->m_shape.values.capacity() * sizeof shape->m_shape.values[0] +
                     shape->m_written.capacity() * sizeof(Written);
    shape->m_node = std::move(node);
    return shape;
}

bool ListingShape::Current() const
{
    for (const auto& [node, children] : m_shape.lists)
    {
        // A list, once replaced, is kept while its node lives: a new one has another address.
        if (&node->GetChildren() != children || children->size() != node->GetChildren().size())
        {
            return false;
        }
    }
    return true;
}

bool ListingShape::Fill(std::string& out) const
{
    // The values' text is mostly a number each.
    out.reserve(out.size() + m_text.size() + m_shape.values.size() * 24);
    std::size_t at = 0;
    for (std::size_t i = 0; i < m_shape.values.size(); ++i)
    {
        const NodeJsonWriter::ValuePlace& place = m_shape.values[i];
        if (!place.node->AnswersAtOnce())
        {
            return false;
        }
        out.append(m_text, at, place.offset - at);
        at = place.offset;
        ReadNodeValue(*place.node, place.type, m_read);
        Written& written = m_written[i];
        const bool number = m_read.read == ValueRead_e::eRead && m_read.got &&
                            (place.type == mci::c_typeDouble || place.type == mci::c_typeInt);
        const std::uint64_t bits = place.type == mci::c_typeDouble
                                       ? std::bit_cast<std::uint64_t>(m_read.number)
                                       : static_cast<std::uint64_t>(m_read.whole);
        if (!number)
        {
            // Texts and failed reads are written anew; they are few in a listing.
            AppendNodeValue(out, m_read, place.type);
            written.number = false;
            continue;
        }
        // By bits: -0 and 0 write differently.
        if (!written.number || written.bits != bits)
        {
            written.text.clear();
            AppendNodeValue(written.text, m_read, place.type);
            written.number = true;
            written.bits = bits;
        }
        out += written.text;
    }
    out.append(m_text, at);
    return true;
}

bool ListingShapes::Append(std::string& out, mci::TreeNode& node, int depth, std::size_t maxNodes)
{
    // Each io thread its own, so no lock; the nodes are kept alive by their shapes, so a key's
    // address cannot come back as another node's.
    constexpr std::size_t c_maxBytes = 4 * 1024 * 1024;
    thread_local std::map<std::pair<const mci::TreeNode*, int>, std::unique_ptr<ListingShape>>
        shapes;
    thread_local std::size_t bytes = 0;
    std::unique_ptr<ListingShape>& shape = shapes[{&node, depth}];
    if (shape && !shape->Current())
    {
        bytes -= shape->Bytes();
        shape.reset();
    }
    if (!shape)
    {
        std::shared_ptr<const mci::TreeNode> self = node.SharedSelf();
        std::unique_ptr<ListingShape> made =
            self ? ListingShape::Make(std::move(self), depth, maxNodes) : nullptr;
        if (!made)
        {
            shapes.erase({&node, depth});
            return false;
        }
        if (bytes + made->Bytes() > c_maxBytes)
        {
            // Rarely more than a few listings are asked: starting over is simpler than an order
            // of use.
            shapes.clear();
            bytes = 0;
        }
        bytes += made->Bytes();
        std::unique_ptr<ListingShape>& slot = shapes[{&node, depth}];
        slot = std::move(made);
        return slot->Fill(out);
    }
    return shape->Fill(out);
}

} // namespace server
