// Registry leaves of each value type that keep their value in memory, for tests of the layers
// that serve and walk the registry. Link platform_ireg.
//
// DoubleLeaf refuses negative writes and, with m_readError set, fails its reads with that text;
// TextLeaf refuses the text "bad".
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "platform/ireg/typed_leaf.hpp"

namespace fakes
{

class DoubleLeaf : public ireg::DoubleLeaf
{
public:
    DoubleLeaf(std::string name, unsigned flags, double value)
        : ireg::DoubleLeaf(std::move(name), flags), m_value(value)
    {
    }

    double m_value;
    std::string m_readError; // not empty: reads throw it

private:
    double Read() const override
    {
        if (!m_readError.empty())
        {
            throw std::runtime_error(m_readError);
        }
        return m_value;
    }
    void Write(const double& value) override
    {
        if (value < 0)
        {
            throw std::runtime_error("negative values are refused");
        }
        m_value = value;
    }
};

class IntLeaf : public ireg::IntLeaf
{
public:
    IntLeaf(std::string name, unsigned flags, int value)
        : ireg::IntLeaf(std::move(name), flags), m_value(value)
    {
    }

    int m_value;

private:
    int Read() const override { return m_value; }
    void Write(const int& value) override { m_value = value; }
};

class TextLeaf : public ireg::TextLeaf
{
public:
    TextLeaf(std::string name, unsigned flags, std::string value)
        : ireg::TextLeaf(std::move(name), flags), m_value(std::move(value))
    {
    }

    std::string m_value;

private:
    std::string Read() const override { return m_value; }
    void Write(const std::string& value) override
    {
        if (value == "bad")
        {
            throw std::runtime_error("invalid value");
        }
        m_value = value;
    }
};

} // namespace fakes
