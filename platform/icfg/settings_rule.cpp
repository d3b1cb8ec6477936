// The check of a configuration against the rules its consumers declare.
#include "platform/icfg/settings_rule.hpp"

#include <map>

#include "platform/icfg/strict_element.hpp"

namespace icfg
{
namespace
{

// Compares a configuration's elements with the declared rules and gathers problems in a list
// instead of stopping at the first. CheckConfiguration builds a Checker, whose constructor indexes
// which parents may hold each nested name before the walk starts. CheckChildren then matches
// children to rules, and CheckElement looks at text and attributes before calling CheckChildren
// again, so the two recurse down the tree. Strictness is handed downwards and decides whether a
// problem refuses the start or only warns. Take hands out the list once the walk is over.
std::vector<std::string> Names(const std::vector<ElementRule>& rules)
{
    std::vector<std::string> names;
    for (const ElementRule& rule : rules)
    {
        names.push_back(rule.name);
    }
    return names;
}

std::vector<std::string> Names(const std::vector<AttributeRule>& rules)
{
    std::vector<std::string> names;
    for (const AttributeRule& rule : rules)
    {
        names.push_back(rule.name);
    }
    return names;
}

// Whether TEXT converts by the value rule of KIND; the rules themselves live in element.hpp.
bool Converts(const Element& element, const std::string& attribute, ValueKind_e kind)
{
    // eInteger and eDouble read the element's own text and ignore the attribute name, while eBool
    // and eUnsigned look up the named attribute. An empty value gives false for these four kinds,
    // so callers must sort out empty values themselves.
    switch (kind)
    {
    case ValueKind_e::eText:
        return true;
    case ValueKind_e::eInteger:
    {
        int value = 0;
        return element.GetValue<int>(value);
    }
    case ValueKind_e::eDouble:
    {
        double value = 0.0;
        return element.GetValue<double>(value);
    }
    case ValueKind_e::eBool:
    {
        bool value = false;
        return element.GetAttrValue<bool>(attribute, value);
    }
    case ValueKind_e::eUnsigned:
    {
        Attribute found;
        unsigned int value = 0;
        // FindAttr has to succeed first, because it fills the attribute that is then converted.
        return element.FindAttr(attribute, found) && found.GetValue(value);
    }
    }
    return true;
}

// The phrase completes a message such as "abc" is not a whole number. eText cannot fail in
// Converts, so its phrase serves only as the fallback.
std::string KindText(ValueKind_e kind)
{
    switch (kind)
    {
    case ValueKind_e::eInteger:
        return "a whole number";
    case ValueKind_e::eDouble:
        return "a number";
    case ValueKind_e::eBool:
        return "true or false";
    case ValueKind_e::eUnsigned:
        return "a whole number from 0 to 4294967295";
    case ValueKind_e::eText:
        break;
    }
    return "a text";
}

class Checker
{
public:
    explicit Checker(const std::vector<ElementRule>& rootChildren)
    {
        // Root children get no parent entry here, only what is nested below them. A root name met
        // in the wrong place is therefore reported as unknown unless it is also nested somewhere.
        for (const ElementRule& rule : rootChildren)
        {
            CollectParents(rule);
        }
    }

    // Among the root's children only a strict rule's element refuses the start when it stands
    // twice; an unknown one is ignored like any other.
    void CheckChildren(const Element& parent, const std::vector<ElementRule>& rules, bool strict,
                       bool rootLevel)
    {
        std::map<std::string, int> firstLines;
        for (const auto& child : parent.GetChildren())
        {
            const std::string name = child->GetName();
            const ElementRule* rule = Find(rules, name);
            if (rule == nullptr)
            {
                Add(*child,
                    UnknownChildText(name, parent.GetName(), rules) + (strict ? "" : "; ignored"),
                    strict);
                continue;
            }
            const auto [first, fresh] = firstLines.emplace(name, child->Line());
            if (!fresh && !rule->repeatable)
            {
                const bool refused = strict || (rootLevel && rule->strict);
                std::string what = "second <" + name + "> in <" + parent.GetName() +
                                   "> (the first is at line " + std::to_string(first->second) + ")";
                if (!refused)
                {
                    what += rootLevel ? "; neither is used: <" + name + "> runs on its defaults"
                                      : "; only the first is used";
                }
                Add(*child, what, refused);
                continue;
            }
            CheckElement(*child, *rule, strict || rule->strict);
        }
    }

    // The element's own name; a wrong one refuses the start, since nothing in it would be found.
    void CheckRootName(const Element& root, const std::string& expected)
    {
        if (root.GetName() != expected)
        {
            Add(root,
                "the root element is <" + root.GetName() + ">, not <" + expected + ">" +
                    DidYouMean(root.GetName(), {expected}) + "; nothing in it would be found",
                true);
        }
    }

    // Moves the list out, so it is called once, after the checks.
    std::vector<ConfigProblem> Take() { return std::move(m_problems); }

private:
    void CollectParents(const ElementRule& rule)
    {
        for (const ElementRule& child : rule.children)
        {
            // A name allowed in several places collects several parents, and the same parent name
            // may be stored more than once.
            m_parents[child.name].push_back(rule.name);
            CollectParents(child);
        }
    }

    static const ElementRule* Find(const std::vector<ElementRule>& rules, const std::string& name)
    {
        for (const ElementRule& rule : rules)
        {
            if (rule.name == name)
            {
                return &rule;
            }
        }
        return nullptr;
    }

    std::string UnknownChildText(const std::string& name, const std::string& parent,
                                 const std::vector<ElementRule>& rules) const
    {
        const auto parents = m_parents.find(name);
        if (parents == m_parents.end())
        {
            // No rule nests this name anywhere, so a typo is likely and the names allowed here
            // serve as suggestions.
            return UnknownElementText(name, parent, Names(rules));
        }
        std::string places;
        for (const std::string& place : parents->second)
        {
            // The search includes the brackets so that a parent whose name is part of a longer one
            // is still listed: <ab> is not found in "<abc>".
            if (places.find("<" + place + ">") == std::string::npos)
            {
                places += (places.empty() ? "<" : ", <") + place + ">";
            }
        }
        return "<" + name + "> does not belong in <" + parent + ">; it goes in " + places;
    }

    void CheckElement(const Element& element, const ElementRule& rule, bool strict)
    {
        if (rule.ownReader)
        {
            return;
        }
        if (!element.GetValue().empty() && !Converts(element, "", rule.text))
        {
            Add(element,
                "<" + rule.name + "> \"" + element.GetValue() + "\" is not " + KindText(rule.text) +
                    (strict ? "" : "; the default stays"),
                strict);
        }
        for (const std::string& name : element.GetAttributeNames())
        {
            const AttributeRule* attribute = nullptr;
            for (const AttributeRule& candidate : rule.attributes)
            {
                attribute = candidate.name == name ? &candidate : attribute;
            }
            if (attribute == nullptr)
            {
                Add(element,
                    UnknownAttributeText(name, rule.name, Names(rule.attributes)) +
                        (strict ? "" : "; ignored"),
                    strict);
            }
            else if (!Converts(element, name, attribute->kind))
            {
                Attribute found;
                element.FindAttr(name, found);
                if (!found.GetValue().empty())
                {
                    Add(element,
                        name + "=\"" + found.GetValue() + "\" is not " + KindText(attribute->kind) +
                            (strict ? "" : "; " + attribute->fallback),
                        strict);
                }
            }
        }
        CheckChildren(element, rule.children, strict, false);
    }

    void Add(const Element& element, std::string text, bool refused)
    {
        m_problems.push_back({element.Where(), std::move(text), refused});
    }

    // Child name to the names of the parents that may hold it; filled by the constructor and only
    // read afterwards.
    std::map<std::string, std::vector<std::string>> m_parents;
    std::vector<ConfigProblem> m_problems;
};

} // namespace

std::string ConfigProblem::Message() const
{
    return (where.empty() ? "" : where + ": ") + text;
}

std::string ConfigProblem::Report() const
{
    return (where.empty() ? "" : where + ": ") + (refused ? "error: " : "warning: ") + text;
}

std::vector<ConfigProblem> CheckConfiguration(const Configuration& configuration,
                                              const std::string& rootName,
                                              const std::vector<ElementRule>& rootChildren)
{
    const std::shared_ptr<Element> root = configuration.Root();
    if (!root)
    {
        return {};
    }
    Checker checker(rootChildren);
    checker.CheckRootName(*root, rootName);
    checker.CheckChildren(*root, rootChildren, false, true);
    return checker.Take();
}

} // namespace icfg
