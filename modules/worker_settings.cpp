// The workers' shared settings rule.
#include "modules/worker_settings.hpp"

// Builds the rule from the shared settings first and the worker's own elements last, moving those
// out of the by-value argument so the caller's copy stays intact.
icfg::ElementRule WorkerSettingsRule(const std::string& name, WorkerSettings settings)
{
    using icfg::ValueKind_e;
    icfg::ElementRule rule{name, ValueKind_e::eText, {{"enabled", ValueKind_e::eBool}}, {}};
    rule.children.push_back({"frequency", ValueKind_e::eInteger});
    rule.children.push_back({"deadline", ValueKind_e::eDouble});
    if (settings.selectsSensors)
    {
        icfg::ElementRule item{"include", ValueKind_e::eText, {{"board"}, {"boardType"}}};
        item.repeatable = true;
        icfg::ElementRule sensors{"sensors"};
        sensors.children.push_back(item);
        // The first push stored a copy, so renaming the item leaves "include" as it was and
        // "exclude" inherits its attributes and repeatability.
        item.name = "exclude";
        sensors.children.push_back(item);
        rule.children.push_back(sensors);
    }
    for (icfg::ElementRule& own : settings.own)
    {
        rule.children.push_back(std::move(own));
    }
    return rule;
}
