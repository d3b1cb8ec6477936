// What the HTTP server shares with another transport of the registry (the CORBA module), so
// both follow the same rules: the tree, the board-call pool, who may write, whether writes are
// still taken.
#pragma once

#include <atomic>

#include "platform/mci/tree_node.hpp"
#include "platform/server/access.hpp"
#include "platform/server/blocking_pool.hpp"
#include "platform/server/event_log.hpp"
#include "platform/server/serial_key.hpp"
#include "platform/server/write_records.hpp"

namespace server
{

// Valid from RegistryServer::Start until its Stop; the other transport must stop before.
struct RegistryAccess
{
    mci::TreeNode& root;
    // Leaf reads and writes, keyed by SERIALKEY: a full pool is the caller's 503.
    BlockingPool& pool;
    const SerialKeyRule& serialKey;
    const AccessPolicy& access;
    // Set once the daemon is stopping: writes are refused with 503.
    const std::atomic<bool>& refuseWrites;
    // The budget of refused writes each address may log, shared by every transport.
    WriteRecords& writeRecords;
    // The recent notifications, as the event streams read them.
    EventLog& events;
};

} // namespace server
