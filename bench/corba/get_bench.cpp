// Sequential reads of one leaf, one call after the other, and their latencies: over CORBA
// (GetDouble) or over HTTP on one kept-alive connection. Optionally with connections that stall
// in the middle of a request held open meanwhile.
// Usage: corba_get_bench (--corba URL | --http HOST:PORT) --path PATH [--calls N]
//                        [--stalled N --stall-at HOST:PORT]
// Prints: calls_per_second p50_us p99_us max_us
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "idl/talvor_registry.hh"

namespace
{

using Clock = std::chrono::steady_clock;

// Makes CALLS calls one after the other and prints their rate and latencies.
template <typename Call> void TimeCalls(int calls, Call call)
{
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(calls));
    const auto start = Clock::now();
    for (int i = 0; i < calls; ++i)
    {
        const auto before = Clock::now();
        call();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - before).count());
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    std::sort(micros.begin(), micros.end());
    std::printf("%.0f %.1f %.1f %.1f\n", calls / seconds, micros[micros.size() / 2],
                micros[micros.size() * 99 / 100], micros.back());
}

int Connect(const std::string& hostPort)
{
    const std::size_t colon = hostPort.rfind(':');
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::stoi(hostPort.substr(colon + 1))));
    inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &address.sin_addr);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    {
        std::perror("connect");
        std::exit(1);
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// One GET on FD, kept alive; the answer read to its Content-Length.
void HttpGet(int fd, const std::string& request, std::string& buffer)
{
    if (::write(fd, request.data(), request.size()) != static_cast<ssize_t>(request.size()))
    {
        std::exit(1);
    }
    buffer.clear();
    char chunk[4096];
    for (;;)
    {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got <= 0)
        {
            std::exit(1);
        }
        buffer.append(chunk, static_cast<std::size_t>(got));
        const std::size_t end = buffer.find("\r\n\r\n");
        if (end == std::string::npos)
        {
            continue;
        }
        const char* field = strcasestr(buffer.c_str(), "content-length:");
        const std::size_t length = field != nullptr ? std::strtoul(field + 15, nullptr, 10) : 0;
        if (buffer.size() >= end + 4 + length)
        {
            return;
        }
    }
}

} // namespace

int main(int argc, char** argv)
{
    std::string corbaUrl;
    std::string http;
    std::string path;
    std::string stallAt;
    int calls = 20000;
    int stalled = 0;
    for (int i = 1; i + 1 < argc; i += 2)
    {
        const std::string option = argv[i];
        const std::string value = argv[i + 1];
        if (option == "--corba")
            corbaUrl = value;
        else if (option == "--http")
            http = value;
        else if (option == "--path")
            path = value;
        else if (option == "--calls")
            calls = std::stoi(value);
        else if (option == "--stalled")
            stalled = std::stoi(value);
        else if (option == "--stall-at")
            stallAt = value;
    }
    if ((corbaUrl.empty() == http.empty()) || path.empty() || calls <= 0)
    {
        std::fprintf(stderr, "usage: corba_get_bench (--corba URL | --http HOST:PORT) --path P "
                             "[--calls N] [--stalled N --stall-at HOST:PORT]\n");
        return 2;
    }
    std::vector<int> stalls;
    for (int i = 0; i < stalled; ++i)
    {
        // A GIOP header that announces a body which never comes.
        static const char c_half[] = "GIOP\x01\x02\x01\x00\x00\x01\x00\x00";
        const int fd = Connect(stallAt);
        if (::write(fd, c_half, sizeof c_half - 1) < 0)
        {
            return 1;
        }
        stalls.push_back(fd);
    }

    if (!corbaUrl.empty())
    {
        int orbArgc = 1;
        const char* options[][2] = {{"clientCallTimeOutPeriod", "5000"}, {nullptr, nullptr}};
        CORBA::ORB_var orb = CORBA::ORB_init(orbArgc, argv, "omniORB4", options);
        CORBA::Object_var object = orb->string_to_object(corbaUrl.c_str());
        Talvor::Registry::RegistryV1_var registry = Talvor::Registry::RegistryV1::_narrow(object);
        registry->GetDouble(path.c_str()); // the connection is open before the clock runs
        TimeCalls(calls, [&] { registry->GetDouble(path.c_str()); });
        orb->destroy();
    }
    else
    {
        const int fd = Connect(http);
        const std::string request =
            "GET /api/v1/nodes/" + path +
            " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n";
        std::string buffer;
        HttpGet(fd, request, buffer);
        TimeCalls(calls, [&] { HttpGet(fd, request, buffer); });
        ::close(fd);
    }
    for (int fd : stalls)
    {
        ::close(fd);
    }
    return 0;
}
