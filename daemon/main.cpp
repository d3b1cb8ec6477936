// Entry point of talvor-platformd.
#include <memory>

#include "daemon/platform_daemon.hpp"

// Runs the daemon; the exit code is 0 when Run succeeds.
int main(int argc, char** argv)
{
    auto daemon = std::make_shared<PlatformDaemon>();
    return daemon->Run(argc, argv) ? 0 : 1;
}
