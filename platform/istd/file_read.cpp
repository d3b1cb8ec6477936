// The bounded, non-blocking reader of the daemon's input files.
#include "platform/istd/file_read.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"

namespace istd
{

namespace
{

[[noreturn]] void Refuse(const std::string& what, const std::string& path,
                         const std::string& reason)
{
    throw Exception(what + " " + path + " " + reason, true);
}

} // namespace

FileDescriptor::FileDescriptor(FileDescriptor&& other) noexcept : m_fd(other.m_fd)
{
    other.m_fd = -1;
}

FileDescriptor::~FileDescriptor()
{
    if (m_fd >= 0)
    {
        ::close(m_fd);
    }
}

std::string SizeText(std::size_t bytes)
{
    constexpr std::size_t c_mebibyte = 1024 * 1024;
    if (bytes >= c_mebibyte && bytes % c_mebibyte == 0)
    {
        return std::to_string(bytes / c_mebibyte) + " MiB";
    }
    return std::to_string(bytes) + " bytes";
}

std::string TooLargeText(std::size_t maxBytes)
{
    return "is larger than " + SizeText(maxBytes) + ", the most it may hold";
}

FileDescriptor OpenRegularFile(const std::string& path, const std::string& what,
                               std::size_t maxBytes, bool follow)
{
    // O_NONBLOCK: a FIFO in the file's place is refused below instead of waiting for a writer.
    const int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW);
    FileDescriptor file(::open(path.c_str(), flags));
    if (file.Get() < 0)
    {
        const int error = errno;
        if (error == ELOOP && !follow)
        {
            Refuse(what, path, "is a symbolic link; give the regular file itself");
        }
        Refuse(what, path, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat info
    {
    };
    if (::fstat(file.Get(), &info) != 0)
    {
        Refuse(what, path, std::string("cannot be read: ") + std::strerror(errno));
    }
    if (S_ISDIR(info.st_mode))
    {
        Refuse(what, path, "is not a regular file (it is a directory)");
    }
    if (!S_ISREG(info.st_mode))
    {
        Refuse(what, path, "is not a regular file");
    }
    if (static_cast<unsigned long long>(info.st_size) > maxBytes)
    {
        Refuse(what, path, TooLargeText(maxBytes));
    }
    return file;
}

std::string ReadOpenedFile(const FileDescriptor& file, const std::string& path,
                           const std::string& what, std::size_t maxBytes)
{
    std::string text;
    char buffer[65536];
    for (;;)
    {
        const ssize_t got = ::read(file.Get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
        {
            continue;
        }
        if (got < 0)
        {
            Refuse(what, path, std::string("cannot be read: ") + std::strerror(errno));
        }
        if (got == 0)
        {
            return text;
        }
        if (text.size() + static_cast<std::size_t>(got) > maxBytes)
        {
            Refuse(what, path, TooLargeText(maxBytes));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

std::string ReadRegularFile(const std::string& path, const std::string& what, std::size_t maxBytes)
{
    return ReadOpenedFile(OpenRegularFile(path, what, maxBytes, true), path, what, maxBytes);
}

} // namespace istd
