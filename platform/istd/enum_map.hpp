// Name tables of enumerations: value to name, name to value and integer to name.
#pragma once

#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "platform/istd/exception.hpp"

namespace istd
{

struct BimapStrCmp
{
    bool operator()(const std::string& a, const std::string& b) const { return a < b; }
};

template <typename E> class BiMap
{
public:
    // Throws istd::Exception("invalid enum description table") when two values share a name.
    BiMap(std::initializer_list<std::pair<E, const char*>> pairs)
    {
        for (const auto& [value, name] : pairs)
        {
            m_valueToName.emplace(value, name);
        }
        for (const auto& [value, name] : pairs)
        {
            m_nameToValue.emplace(name, value);
            m_intToName.emplace(static_cast<long long>(value), name);
        }
        if (m_nameToValue.size() != m_valueToName.size())
        {
            throw Exception("invalid enum description table", true);
        }
    }

    // The name of VALUE; throws istd::Exception("invalid value") when it has none.
    const std::string& ToString(E value) const
    {
        auto it = m_valueToName.find(value);
        if (it == m_valueToName.end())
        {
            throw Exception("invalid value", true);
        }
        return it->second;
    }
    std::optional<E> FromName(const std::string& name) const
    {
        auto it = m_nameToValue.find(name);
        return it == m_nameToValue.end() ? std::nullopt : std::optional<E>(it->second);
    }
    // The value whose integer is NUMBER, checked before it becomes an enumeration value.
    std::optional<E> FromInteger(long long number) const
    {
        return m_intToName.count(number) != 0 ? std::optional<E>(static_cast<E>(number))
                                              : std::nullopt;
    }

    const std::map<E, std::string>& ValueToName() const { return m_valueToName; }
    const std::map<long long, std::string>& IntToName() const { return m_intToName; }

private:
    std::map<E, std::string> m_valueToName;
    std::map<std::string, E, BimapStrCmp> m_nameToValue;
    std::map<long long, std::string> m_intToName;
};

// Each enumeration with names defines its table in one .cpp file:
//   template <> const istd::BiMap<X_e> istd::EnumMap<X_e>::items{{...}};
// and declares it in its header:
//   template <> const istd::BiMap<X_e> istd::EnumMap<X_e>::items;
template <typename E> struct EnumMap
{
    static const BiMap<E> items;
};

} // namespace istd
