// What the start, a reload and --check-config share in reading a configuration: the rules of
// its elements, a refusal as a problem, an element as comparable text. Private to platform/iapp.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "platform/icfg/configuration.hpp"
#include "platform/icfg/settings_rule.hpp"

namespace iapp
{

class TalvorApplication;

// The framework's own elements (<bmc>, <registry>, <corba>: each read by its own reader, a second
// one refused) followed by the application's OnSettingsRules.
std::vector<icfg::ElementRule> AllSettingsRules(const TalvorApplication& application);

// A refusal thrown as "FILE:LINE: reason" (or without a place) as a refused problem.
icfg::ConfigProblem ProblemOf(const std::exception& e);

// True when one of PROBLEMS stops the start or the reload.
bool HasRefusal(const std::vector<icfg::ConfigProblem>& problems);

// ELEMENT and everything in it as one text (attributes sorted), to tell whether it changed.
std::string ElementText(const icfg::Element& element);

// The first <bmc> of CONFIG, or null (the backend's default).
std::shared_ptr<icfg::Element> BmcElement(const icfg::Configuration& config);

} // namespace iapp
