// The secret-file reader: the file's rules, then its first line.
#include "platform/istd/secret_file.hpp"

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
// A secret is one short line; reading stops here, so a huge file cannot exhaust memory.
constexpr std::size_t c_maxReadBytes = 4096;

// Owns the descriptor so that it is closed on every way out, including the exceptions Refuse
// throws. Copying is deleted because two owners would close the same number twice.
class Descriptor
{
public:
    explicit Descriptor(int fd) : m_fd(fd) {}
    ~Descriptor()
    {
        if (m_fd >= 0)
        {
            ::close(m_fd);
        }
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

[[noreturn]] void Refuse(const std::string& what, const std::string& path,
                         const std::string& reason)
{
    throw Exception(what + " " + path + " " + reason, true);
}

std::string ReadFirstLine(int fd, const std::string& what, const std::string& path)
{
    std::string text;
    char buffer[512];
    // The size is tested before each read, so the text can pass the limit by at most 511 bytes.
    // The loop also ends at the first newline or at the end of the file.
    while (text.size() < c_maxReadBytes && text.find('\n') == std::string::npos)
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
        text.append(buffer, static_cast<std::size_t>(got));
    }
    // Without a newline find gives npos and the whole text is kept. "abc\r\nrest" becomes "abc\r"
    // here and "abc" below; other blanks stay part of the secret.
    text = text.substr(0, text.find('\n'));
    if (!text.empty() && text.back() == '\r')
    {
        text.pop_back();
    }
    return text;
}
} // namespace

std::string ReadSecretFile(const std::string& path, const std::string& what)
{
    // O_NONBLOCK: a FIFO in its place must be refused, not wait for a writer.
    const Descriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (file.Get() < 0)
    {
        // Saved at once, because building the message strings may change errno.
        const int error = errno;
        // O_NOFOLLOW makes open fail with ELOOP when the last path component is a link; links
        // among the directories before it are still followed.
        if (error == ELOOP)
        {
            Refuse(what, path, "is a symbolic link; give the regular file itself");
        }
        Refuse(what, path, std::string("cannot be read: ") + std::strerror(error));
    }
    struct stat info
    {
    };
    // The test order matters: info is only meaningful when fstat succeeded.
    if (::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode))
    {
        Refuse(what, path, "is not a regular file");
    }
    // Any group or other bit refuses the file, execute included: 0640 leaves 040 under the mask,
    // while 0600 and 0400 leave nothing.
    if ((info.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    {
        Refuse(what, path,
               "is accessible to group or others; make it readable by its owner only (chmod 600)");
    }
    if (info.st_uid != 0 && info.st_uid != ::geteuid())
    {
        Refuse(what, path, "must belong to root or to the daemon's user");
    }
    std::string secret = ReadFirstLine(file.Get(), what, path);
    // Only the first line counts, so a file that starts with a blank line is refused even if text
    // follows.
    if (secret.empty())
    {
        Refuse(what, path, "is empty; its first line must hold the secret");
    }
    return secret;
}

} // namespace istd
