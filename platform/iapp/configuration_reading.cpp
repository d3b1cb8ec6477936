// The configuration readers' common ground: element rules, problems, element text.
#include "platform/iapp/configuration_reading.hpp"

#include <algorithm>

#include "platform/iapp/talvor_application.hpp"

namespace iapp
{

// The order of the result is fixed: the framework's three rules, then the application's as its
// hook gave them. The start, a reload and --check-config build their rules here, so an element is
// judged alike in each.
std::vector<icfg::ElementRule> AllSettingsRules(const TalvorApplication& application)
{
    // Both must be right for the daemon to start: a second one is refused.
    icfg::ElementRule bmc{"bmc"};
    bmc.ownReader = true;
    bmc.strict = true;
    icfg::ElementRule registry{"registry"};
    registry.ownReader = true;
    registry.strict = true;
    icfg::ElementRule corba{"corba"};
    corba.ownReader = true;
    corba.strict = true;
    std::vector<icfg::ElementRule> rules{bmc, registry, corba};
    for (icfg::ElementRule& rule : application.OnSettingsRules())
    {
        rules.push_back(std::move(rule));
    }
    return rules;
}

// "/etc/t.xml:12: port: bad" splits at its first ": ", since "12" lies between that and the colon
// before it: the place is "/etc/t.xml:12", the reason "port: bad".
icfg::ConfigProblem ProblemOf(const std::exception& e)
{
    const std::string text = e.what();
    // The place ends at the first ": " that follows ":DIGITS".
    for (std::size_t at = text.find(": "); at != std::string::npos; at = text.find(": ", at + 1))
    {
        // With AT at 0 the position wraps to npos and the whole text is searched, but the test
        // below then fails, as colon + 1 is never below 0.
        const std::size_t colon = text.rfind(':', at - 1);
        // At least one digit is needed, and the first character that is no digit must be the colon
        // at AT.
        if (colon != std::string::npos && colon + 1 < at &&
            text.find_first_not_of("0123456789", colon + 1) == at)
        {
            return {text.substr(0, at), text.substr(at + 2), true};
        }
    }
    return {"", text, true};
}

bool HasRefusal(const std::vector<icfg::ConfigProblem>& problems)
{
    return std::any_of(problems.begin(), problems.end(),
                       [](const icfg::ConfigProblem& problem) { return problem.refused; });
}

// Children are written by recursion in the order they are held. Sorting the attributes makes b="2"
// a="1" and a="1" b="2" the same text, so a reload does not take a mere reordering for a change of
// <bmc>.
std::string ElementText(const icfg::Element& element)
{
    std::vector<std::string> names = element.GetAttributeNames();
    std::sort(names.begin(), names.end());
    std::string text = "<" + element.GetName();
    for (const std::string& name : names)
    {
        icfg::Attribute attribute;
        element.FindAttr(name, attribute);
        text += " " + name + "=\"" + attribute.GetValue() + "\"";
    }
    text += ">" + element.GetValue();
    for (const auto& child : element.GetChildren())
    {
        text += ElementText(*child);
    }
    return text + "</" + element.GetName() + ">";
}

std::shared_ptr<icfg::Element> BmcElement(const icfg::Configuration& config)
{
    const auto elements = config.FindElements("bmc");
    // --check-config goes on to the boards even after a refusal, so one element is picked here
    // although a second <bmc> is refused elsewhere.
    return elements.empty() ? nullptr : elements.front();
}

} // namespace iapp
