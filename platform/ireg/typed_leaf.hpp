// Registry leaves of one value of one type: int, double or text. The leaf gives Read and, when it
// takes values, Write; its type code, its size and the registry calls of its own type come from
// here. A leaf that also takes or gives its value in another form (a number written as text)
// adds those calls itself.
#pragma once

#include <cstddef>
#include <string>

#include "platform/ireg/reg_node.hpp"

namespace ireg
{

template <typename T> struct ValueTypeOf;
template <> struct ValueTypeOf<int>
{
    static constexpr int c_code = mci::c_typeInt;
};
template <> struct ValueTypeOf<double>
{
    static constexpr int c_code = mci::c_typeDouble;
};
template <> struct ValueTypeOf<std::string>
{
    static constexpr int c_code = mci::c_typeText;
};

template <typename T> class TypedLeaf : public RegNode
{
public:
    using RegNode::OnGet;
    using RegNode::OnSet;
    using RegNode::RegNode;

    int OnGetValueType(const std::string& /*relPath*/) const final
    {
        return ValueTypeOf<T>::c_code;
    }
    std::size_t OnGetSize(const std::string& /*relPath*/) const final { return 1; }
    std::size_t OnGet(T* value, std::size_t /*index*/, std::size_t /*count*/) const final
    {
        *value = Read();
        return 1;
    }
    void OnSet(const T* value, std::size_t /*index*/, std::size_t /*count*/) final
    {
        Write(*value);
    }

protected:
    // The value; what it throws goes to the caller.
    virtual T Read() const = 0;
    // Takes VALUE or throws why not; by default the leaf takes none (mci::NotWritable).
    virtual void Write(const T& /*value*/) { throw mci::NotWritable(GetPath()); }
};

using IntLeaf = TypedLeaf<int>;
using DoubleLeaf = TypedLeaf<double>;
using TextLeaf = TypedLeaf<std::string>;

} // namespace ireg
