// Registry leaves of each value type that keep their value in memory, for tests of the layers
// that serve and walk the registry. Link platform_ireg.
//
// DoubleLeaf refuses negative writes and, with m_readError set, fails its reads with that text;
// TextLeaf refuses the text "bad".
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ireg/reg_node.hpp"

namespace fakes
{

class DoubleLeaf : public ireg::RegNode
{
public:
    DoubleLeaf(std::string name, unsigned flags, double value)
        : ireg::RegNode(std::move(name), flags), m_value(value)
    {
    }
    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeDouble; }
    std::size_t OnGetSize(const std::string&) const override { return 1; }
    std::size_t OnGet(double* value, std::size_t, std::size_t) const override
    {
        if (!m_readError.empty())
        {
            throw std::runtime_error(m_readError);
        }
        *value = m_value;
        return 1;
    }
    void OnSet(const double* value, std::size_t, std::size_t) override
    {
        if (*value < 0)
        {
            throw std::runtime_error("negative values are refused");
        }
        m_value = *value;
    }

    double m_value;
    std::string m_readError; // not empty: reads throw it
};

class IntLeaf : public ireg::RegNode
{
public:
    IntLeaf(std::string name, unsigned flags, int value)
        : ireg::RegNode(std::move(name), flags), m_value(value)
    {
    }
    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeInt; }
    std::size_t OnGetSize(const std::string&) const override { return 1; }
    std::size_t OnGet(int* value, std::size_t, std::size_t) const override
    {
        *value = m_value;
        return 1;
    }
    void OnSet(const int* value, std::size_t, std::size_t) override { m_value = *value; }

    int m_value;
};

class TextLeaf : public ireg::RegNode
{
public:
    TextLeaf(std::string name, unsigned flags, std::string value)
        : ireg::RegNode(std::move(name), flags), m_value(std::move(value))
    {
    }
    using ireg::RegNode::OnGet;
    using ireg::RegNode::OnSet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeText; }
    std::size_t OnGetSize(const std::string&) const override { return 1; }
    std::size_t OnGet(std::string* value, std::size_t, std::size_t) const override
    {
        *value = m_value;
        return 1;
    }
    void OnSet(const std::string* value, std::size_t, std::size_t) override
    {
        if (*value == "bad")
        {
            throw std::runtime_error("invalid value");
        }
        m_value = *value;
    }

    std::string m_value;
};

} // namespace fakes
