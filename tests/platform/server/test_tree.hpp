// A small registry tree of typed leaves for the server and tool tests.
#pragma once

#include <cmath>
#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ireg/reg_node.hpp"

namespace testtree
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
        if (m_failRead)
        {
            throw std::runtime_error("Problem accessing sensor id: 7 on board cpu1");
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
    bool m_failRead = false;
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

// boards/cpu1/sensors/ID_1/{value, valid, broken, nan}, boards/cpu1/label, boards/cpu10/count
struct Tree
{
    std::shared_ptr<mci::TreeNode> root = std::make_shared<ireg::RegNode>("", 0);
    std::shared_ptr<DoubleLeaf> value = std::make_shared<DoubleLeaf>("value", 6, 41.5);
    std::shared_ptr<IntLeaf> valid = std::make_shared<IntLeaf>("valid", 2, 1);
    std::shared_ptr<DoubleLeaf> broken = std::make_shared<DoubleLeaf>("broken", 2, 0);
    std::shared_ptr<DoubleLeaf> nan = std::make_shared<DoubleLeaf>("nan", 2, std::nan(""));
    std::shared_ptr<TextLeaf> label = std::make_shared<TextLeaf>("label", 6, "CPU \"one\"");
    std::shared_ptr<IntLeaf> count = std::make_shared<IntLeaf>("count", 6, 3);

    Tree()
    {
        broken->m_failRead = true;
        auto boards = root->Add(std::make_shared<ireg::RegNode>("boards", 0));
        auto cpu1 = boards->Add(std::make_shared<ireg::RegNode>("cpu1", 0));
        cpu1->Add(std::make_shared<ireg::RegNode>("sensors", 0))
            ->Add(std::make_shared<ireg::RegNode>("ID_1", 0))
            ->Attach(value)
            ->Attach(valid)
            ->Attach(broken)
            ->Attach(nan);
        cpu1->Attach(label);
        boards->Add(std::make_shared<ireg::RegNode>("cpu10", 0))->Attach(count);
    }
};

} // namespace testtree
