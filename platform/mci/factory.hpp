// Creates registry nodes: construct, then Init; a node that refuses Init is not created.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include "platform/mci/tree_node.hpp"

namespace mci
{

// The structure of nodes that live in this process (the only kind there is here).
struct LocalNodeStructure
{
};

namespace factory
{

// Constructor exceptions go to the caller. Returns an empty pointer when Init returns false.
template <typename T, typename Structure = LocalNodeStructure, typename... Args>
std::shared_ptr<TreeNode> Create(Args&&... args)
{
    std::shared_ptr<TreeNode> node = std::make_shared<T>(std::forward<Args>(args)...);
    if (!node->Init())
    {
        return {};
    }
    return node;
}

namespace detail
{

template <typename T, std::size_t N> struct NodePack
{
    template <typename Make, std::size_t... I>
    NodePack(Make& make, std::index_sequence<I...> /*indices*/) : nodes{make(I)...}
    {
    }
    std::array<T, N> nodes;
};

} // namespace detail

// N nodes of type T in one allocation with one count, for the many leaves of a node of fixed
// shape (a sensor's attributes), which live and die together anyway: no count block, heap
// header or rounding per leaf. MAKE(i) returns the i-th node by value; it is built in place.
// Each node that accepts Init comes back, in order, as a pointer that keeps the whole pack.
template <typename T, std::size_t N, typename Make>
std::vector<std::shared_ptr<TreeNode>> CreatePack(Make make)
{
    auto pack = std::make_shared<detail::NodePack<T, N>>(make, std::make_index_sequence<N>());
    std::vector<std::shared_ptr<TreeNode>> created;
    created.reserve(N);
    for (T& node : pack->nodes)
    {
        if (node.Init())
        {
            created.emplace_back(pack, &node);
        }
    }
    return created;
}

} // namespace factory
} // namespace mci
