// A registry server with one double leaf, "bench/value", for measuring the HTTP path alone.
// Usage: http_bench_server [--port N] [--threads N] [--listen ADDR]; stops on SIGTERM/SIGINT.
#include <charconv>
#include <csignal>
#include <cstring>
#include <iostream>
#include <string>

#include "platform/ireg/reg_node.hpp"
#include "platform/server/registry_server.hpp"

namespace
{

// The leaf answers with a constant, so a request's cost is that of the server and the registry
// lookup rather than of any device. The main function parses key and value pairs, blocks the stop
// signals, builds the small tree and starts the server on it. It then prints the bound port and
// sleeps in sigwait until a signal arrives, after which it stops the server in order.
class ValueLeaf : public ireg::RegNode
{
public:
    ValueLeaf() : ireg::RegNode("value", 2) {}
    using ireg::RegNode::OnGet;
    int OnGetValueType(const std::string&) const override { return mci::c_typeDouble; }
    std::size_t OnGetSize(const std::string&) const override { return 1; }
    std::size_t OnGet(double* value, std::size_t, std::size_t) const override
    {
        *value = 41.5;
        return 1;
    }
};

// The whole text must be digits: "80" is accepted, while "80x", "-1" and an empty text are
// refused.
bool ParseNumber(const char* text, unsigned long& value)
{
    const char* end = text + std::strlen(text);
    return std::from_chars(text, end, value).ptr == end && end != text;
}

} // namespace

int main(int argc, char** argv)
{
    server::ServerOptions options;
    options.listen = {"127.0.0.1"};
    // Port 0 lets the system pick a free port, which is why the bound port is printed after the
    // start.
    options.port = 0;
    options.threads = 1;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string key = argv[i];
        unsigned long number = 0;
        if (key == "--listen")
        {
            options.listen = {argv[i + 1]};
        }
        else if (key == "--port" && ParseNumber(argv[i + 1], number) && number < 65536)
        {
            // The range check above makes this narrowing lossless.
            options.port = static_cast<unsigned short>(number);
        }
        else if (key == "--threads" && ParseNumber(argv[i + 1], number) && number > 0 &&
                 number <= 256)
        {
            options.threads = number;
        }
        else
        {
            // Reached for an unknown key and also for a known key whose value was refused.
            std::cerr << "usage: http_bench_server [--port N] [--threads N] [--listen ADDR]\n";
            return 2;
        }
    }

    // sigwait needs its signals blocked, and blocking has to come before the server starts its
    // threads; otherwise a signal could be delivered to one of them and end the process.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr); // the server's threads inherit the mask

    auto root = std::make_shared<ireg::RegNode>("", 0);
    // Add's result is the new "bench" node, and the leaf is attached below it.
    root->Add(std::make_shared<ireg::RegNode>("bench", 0))->Attach(std::make_shared<ValueLeaf>());
    try
    {
        server::RegistryServer registry(root, options);
        registry.Bind();
        registry.Start();
        // endl flushes, so a script reading the output through a pipe sees the port at once.
        std::cout << "listening on " << registry.BoundPort() << std::endl;
        int received = 0;
        sigwait(&signals, &received);
        registry.Stop();
    }
    catch (const std::exception& e)
    {
        std::cerr << "http_bench_server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
