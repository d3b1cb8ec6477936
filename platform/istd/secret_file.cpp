// The secret-file reader: the file's rules, then its first line.
#include "platform/istd/secret_file.hpp"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/istd/exception.hpp"
#include "platform/istd/file_read.hpp"

namespace istd
{

namespace
{
// A secret is one short line; a larger file is refused rather than cut.
constexpr std::size_t c_maxSecretBytes = 4096;

[[noreturn]] void Refuse(const std::string& what, const std::string& path,
                         const std::string& reason)
{
    throw Exception(what + " " + path + " " + reason, true);
}

std::string ReadFirstLine(int fd, const std::string& what, const std::string& path)
{
    std::string text;
    char buffer[512];
    for (;;)
    {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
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
            break;
        }
        if (text.size() + static_cast<std::size_t>(got) > c_maxSecretBytes)
        {
            Refuse(what, path, TooLargeText(c_maxSecretBytes));
        }
        text.append(buffer, static_cast<std::size_t>(got));
    }
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
    {
        text.pop_back();
    }
    return text;
}

// PATH opened once it keeps the secret-file rules.
FileDescriptor OpenSecretFile(const std::string& path, const std::string& what,
                              std::size_t maxBytes)
{
    FileDescriptor file = OpenRegularFile(path, what, maxBytes, false);
    struct stat info
    {
    };
    ::fstat(file.Get(), &info);
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        Refuse(what, path,
               "is accessible to group or others; make it readable by its owner only (chmod 600)");
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
    {
        Refuse(what, path, "must belong to root or to the daemon's user");
    }
    return file;
}
} // namespace

std::string ReadSecretFile(const std::string& path, const std::string& what)
{
    const FileDescriptor file = OpenSecretFile(path, what, c_maxSecretBytes);
    std::string secret = ReadFirstLine(file.Get(), what, path);
    if (secret.empty())
    {
        Refuse(what, path, "is empty; its first line must hold the secret");
    }
    return secret;
}

std::string ReadSecretFileWhole(const std::string& path, const std::string& what,
                                std::size_t maxBytes)
{
    const FileDescriptor file = OpenSecretFile(path, what, maxBytes);
    std::string secret;
    char buffer[4096];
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
            break;
        }
        if (secret.size() + static_cast<std::size_t>(got) > maxBytes)
        {
            Refuse(what, path, TooLargeText(maxBytes));
        }
        secret.append(buffer, static_cast<std::size_t>(got));
    }
    if (secret.empty())
    {
        Refuse(what, path, "is empty");
    }
    return secret;
}

} // namespace istd
