// The registry's network server: HTTP/1.1 + JSON, Server-Sent Events for notifications.
//
// Routes: GET/PUT /api/v1/nodes/<path>, GET /api/v1/dump, GET /api/v1/events, GET /healthz, and
// those added with AddRoute. HEAD is answered like GET without the body.
// One io_context per thread; every thread accepts on each listening socket and serves what it
// accepted, the least loaded threads first, so their shares stay even. A process confined to
// exactly as many CPUs as threads runs one thread on each of them. Thread-safe: Bind, Start,
// RefuseWrites and Stop are called by the framework's main thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "platform/mci/tree_node.hpp"
#include "platform/server/peer_table.hpp"
#include "platform/server/registry_access.hpp"
#include "platform/server/route.hpp"
#include "platform/server/serial_key.hpp"

namespace server
{

struct Dispatch;

// The files of HTTPS (tls_context.hpp).
struct TlsFiles
{
    std::string certificate; // PEM chain, the server's own first; "" = TLS off
    std::string key;         // PEM private key of that certificate
    std::string clientCa;    // PEM CA: its client certificates write as trusted; "" = none asked

    bool IsOn() const { return !certificate.empty(); }
};

struct ServerOptions
{
    std::vector<std::string> listen{"0.0.0.0", "::"}; // addresses to bind
    unsigned short port = 5678;
    std::vector<std::string> trusted{"127.0.0.0/8", "::1/128"}; // may write without a token
    std::string tokenFile; // bearer token for writers outside TRUSTED; "" = none
    // Names besides addresses, "localhost" and the machine's own by which a browser page on a
    // trusted address may write without the token.
    std::vector<std::string> hostNames;
    std::size_t threads = 0; // 0: min(CPUs of the process's affinity mask, 4)
    // Connections (event streams included) beyond a limit are answered 503 with Retry-After.
    ConnectionLimits limits;
    std::size_t maxHeaderBytes = 8 * 1024;
    std::size_t maxBodyBytes = 64 * 1024;
    unsigned firstRequestTimeoutSeconds = 10; // from the connection to its first request
    unsigned idleTimeoutSeconds = 60;
    // The notifications all event streams share (104 bytes each, their paths in them): more
    // than a pass of a 100 x 100 rack whose readings all changed, which the monitor emits in
    // one burst.
    std::size_t eventLogLength = 65536;
    // Paths whose latest value is kept for streams that fell behind the log, while they lag
    // (some 150 bytes each and the path): a stream that misses one of those values is closed
    // with an overflow event. Every reading and limit of a 100 x 100 rack fits.
    std::size_t eventLatestPaths = 65536;
    // An event stream whose client takes no data for this long is closed.
    unsigned eventStallSeconds = 30;
    std::size_t eventSendBufferBytes = 32 * 1024; // the stream socket's kernel send buffer
    // Board calls (leaf reads and writes, listings, dumps, routes that may block) run on these
    // threads, one job at a time per board; a request that finds its queue full gets a 503.
    std::size_t blockingThreads = 8;
    std::size_t blockingQueue = 1024;      // jobs waiting in all
    std::size_t blockingQueuePerKey = 128; // jobs waiting for one board
    // Which board calls wait for one another: the application's tree gives one key per board.
    SerialKeyRule serialKey = TopLevelKey;
    // HTTPS on the same ports: a connection whose first byte opens a TLS handshake speaks TLS.
    // Once it is on, plain HTTP from an untrusted address may not carry a token.
    TlsFiles tls;
};

class RegistryServer
{
public:
    RegistryServer(std::shared_ptr<mci::TreeNode> root, ServerOptions options);
    ~RegistryServer(); // Stop

    // Binds every listen address; throws std::runtime_error ("cannot listen on ADDR:PORT: why")
    // when one cannot be bound. Reads the token file (throws when it is unreadable).
    void Bind();
    // Before Start; throws std::logic_error afterwards or for a path taken. MAYBLOCK: the handler
    // runs on the blocking pool, never on an I/O thread (it may read files or take long locks).
    void AddRoute(std::string path, RouteMatch match, RouteHandler handler, bool mayBlock = false);
    // The same for a route that plans its requests itself (router.hpp).
    void AddRoute(std::string path, RouteMatch match,
                  std::function<Dispatch(RouteRequest&&)> planner);
    void Start(); // accepts and serves on the server's threads
    // From now on writes answer 503 (the daemon is stopping); reads go on.
    void RefuseWrites();
    // Reads the TLS certificate and key again (SIGHUP); a refused pair keeps the one in use,
    // logged. True when the new one is in use or TLS is off. After Bind.
    bool ReloadTls();
    void Stop(); // closes every connection and joins the threads; idempotent
    // What another transport shares with this server; after Start (throws std::logic_error
    // before it).
    RegistryAccess Access();

    // The body of /healthz beyond {"status": ...}; called on a request thread.
    void SetHealthProvider(std::function<nlohmann::json()> provider);
    // A reload's new trusted networks, host names, token file and connection limits of OPTIONS,
    // in force for the requests and connections from now on; any thread. Throws as Bind does
    // for them, and then changes nothing. The other options keep what Bind used.
    void UpdateAccess(const ServerOptions& options);
    unsigned short BoundPort() const; // the port actually bound (useful with port 0)

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

// Parses "ADDR/BITS" (IPv4 or IPv6); throws std::invalid_argument with the text on error.
bool AddressInCidr(const std::string& address, const std::string& cidr);

} // namespace server
