// Registry nodes and values in the IDL's types, and the one exception the interface raises.
#pragma once

#include <string>

#include "idl/talvor_registry.hh"
#include "platform/mci/notification.hpp"
#include "platform/mci/tree_node.hpp"

namespace corba
{

namespace reg = Talvor::Registry;

// The interface's exception: CODE is the HTTP status of the same case.
reg::Error RegistryError(unsigned short code, const std::string& path, const std::string& message);

reg::ValueKind KindOf(int type);

// NODE as the interface gives it; a leaf's read runs here, on the calling thread, and a read
// that throws gives no value and the reason in error.
reg::NodeInfo ReadNodeInfo(const mci::TreeNode& node);

// A notification's value (a double, an int or a text; anything else none).
reg::NodeValue ValueOfAny(const istd::Any& value);

// VALUE as the write record shows it: a number's text, a quoted text, null.
std::string RecordedValue(const reg::NodeValue& value);

// Hands VALUE to NODE's OnSet in the node's kind, as the HTTP API does with a JSON value: a
// whole number to an int leaf, any number to a double leaf, a number's text to a text leaf, a
// text as it is (the leaf parses it). Throws std::invalid_argument for a value the kind cannot
// take; the leaf's own exceptions pass.
void ApplyValue(mci::TreeNode& node, const reg::NodeValue& value);

} // namespace corba
