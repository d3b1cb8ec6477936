// Entry point of talvor-platformd.
#include <memory>

#include "daemon/platform_daemon.hpp"

int main(int argc, char** argv)
{
    auto daemon = std::make_shared<PlatformDaemon>();
    // 1: the start failed; 3 (PlatformDaemon::c_exitFansNotSet): the stop left a fan unset.
    return daemon->Run(argc, argv) ? daemon->StopStatus() : 1;
}
