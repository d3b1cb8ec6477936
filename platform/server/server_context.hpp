// What the listener and the sessions of one server share: tree, options, routes, access rules,
// counters.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>
#include <vector>

#include "platform/mci/tree_node.hpp"
#include "platform/server/access.hpp"
#include "platform/server/blocking_pool.hpp"
#include "platform/server/event_log.hpp"
#include "platform/server/io_outbox.hpp"
#include "platform/server/peer_table.hpp"
#include "platform/server/registry_server.hpp"
#include "platform/server/router.hpp"
#include "platform/server/tls_context.hpp"
#include "platform/server/write_records.hpp"

namespace server
{

struct ServerContext
{
    ServerContext(std::shared_ptr<mci::TreeNode> treeRoot, ServerOptions serverOptions)
        : root(std::move(treeRoot)), options(std::move(serverOptions)), peers(options.limits)
    {
    }

    std::shared_ptr<mci::TreeNode> root;
    ServerOptions options;
    AccessPolicy access;
    std::unique_ptr<TlsContext> tls;    // made by Bind when TLS is on
    Router router;                      // filled before Start, read-only afterwards
    std::unique_ptr<BlockingPool> pool; // made by Start, stopped before the io_contexts go
    // One per serving io_context, made by Bind; emptied before the io_contexts go.
    std::unordered_map<const boost::asio::io_context*, std::unique_ptr<IoOutbox>> outboxes;
    std::atomic<bool> refuseWrites{false};
    PeerTable peers;
    std::atomic<std::size_t> refusals{0}; // refused connections still being answered
    WriteRecords writeRecords;            // how many refused writes each address may log

    std::mutex healthMutex;
    std::function<nlohmann::json()> healthProvider;

    // What the event streams read; stopped before the io_contexts go, so no emitter posts to
    // one of them afterwards.
    std::shared_ptr<EventLog> eventLog =
        std::make_shared<EventLog>(options.eventLogLength, options.eventLatestPaths);
};

} // namespace server
