// JSON text of registry nodes and notifications, written directly for the hot GET path.
#pragma once

#include <string>
#include <string_view>

#include "platform/mci/notification.hpp"
#include "platform/mci/tree_node.hpp"

namespace server
{

// Appends TEXT as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
void AppendJsonString(std::string& out, std::string_view text);
// The same without the quotes.
void AppendJsonStringContent(std::string& out, std::string_view text);

// How the read of a node's own value went.
enum class ValueRead_e
{
    eRead,       // read, or nothing to read
    eFailed,     // the read threw: the device refused or failed
    eUnreachable // the read threw istd::Unreachable
};

// {"path","name","flags","writable","type","value"[,"error"],"children"}: children are names,
// or with DEPTH > 0 node objects down to DEPTH levels. A leaf's read runs here, on the caller's
// thread; a read that throws gives "value": null and "error", a missing or non-finite value
// null. Returns how NODE's own read went.
ValueRead_e AppendNodeJson(std::string& out, const mci::TreeNode& node, int depth);

// {"path","type","value","time"}: the value a number, a string or null; TIMETEXT is the
// notification's time as Time::ToRfc3339 gives it (digits and separators, nothing to escape),
// which a batch formats once. Appended to OUT, so a batch of them is written into one buffer.
void AppendNotificationJson(std::string& out, const mci::Notification& notification,
                            std::string_view timeText);

} // namespace server
