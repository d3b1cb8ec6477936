// A text file appended line by line, framed by its hooks.
#include "platform/istd/log_file.hpp"

#include <cerrno>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace istd
{

// Only the error number is copied. m_fd keeps its default of -1, so two objects never own, and
// later close, the same descriptor.
LogFile::LogFile(const LogFile& other) : m_lastError(other.m_lastError) {}

LogFile& LogFile::operator=(const LogFile& other)
{
    // Without this test, assigning an object to itself would close its own file. Close comes
    // before the copy because a failed trailer write sets m_lastError too.
    if (this != &other)
    {
        Close();
        m_lastError = other.m_lastError;
    }
    return *this;
}

LogFile::~LogFile()
{
    // Derived hooks are gone by now: release the descriptor without a trailer.
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

void LogFile::Error(int errorNumber)
{
    m_lastError = errorNumber;
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool LogFile::Open(const std::string& path, bool withBanner)
{
    if (m_fd >= 0)
    {
        Close();
    }
    const std::filesystem::path parent = std::filesystem::path(path).parent_path();
    if (!parent.empty())
    {
        std::error_code ignored; // a failure shows in open() below
        std::filesystem::create_directories(parent, ignored);
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
    {
        m_lastError = errno;
        return false;
    }
    m_fd = fd;
    m_lastError = 0;
    if (withBanner)
    {
        struct stat status
        {
        };
        // When fstat fails the file counts as not empty, so it gets AppendBanner.
        const bool empty = ::fstat(fd, &status) == 0 && status.st_size == 0;
        WriteAll(empty ? FileHeader() : AppendBanner());
    }
    // Not simply true: a failed banner write runs the Error hook, which by default has closed the
    // file again.
    return IsOpen();
}

void LogFile::WriteHeader(const std::string& text)
{
    if (m_fd < 0)
    {
        m_lastError = EBADF;
        return;
    }
    WriteAll(text);
}

void LogFile::Write(const char* data, std::size_t length)
{
    if (m_fd < 0)
    {
        m_lastError = EBADF;
        return;
    }
    std::string line = LineHeader();
    line.append(data, length);
    line += LineTrailer();
    line += '\n';
    WriteAll(line);
}

void LogFile::Close()
{
    if (m_fd < 0)
    {
        return;
    }
    WriteAll(FileTrailer());
    // Tested a second time because a failed trailer write may already have closed the descriptor
    // through Error, and closing it twice could hit a descriptor opened since.
    if (m_fd >= 0)
    {
        ::close(m_fd);
        m_fd = -1;
    }
}

bool LogFile::IsStillAt(const std::string& path) const
{
    struct stat open
    {
    };
    struct stat named
    {
    };
    if (m_fd < 0 || ::fstat(m_fd, &open) != 0 || open.st_nlink == 0)
    {
        return false;
    }
    return ::stat(path.c_str(), &named) == 0 && named.st_ino == open.st_ino &&
           named.st_dev == open.st_dev;
}

void LogFile::WriteAll(const std::string& text)
{
    if (m_fd < 0)
    {
        return;
    }
    if (const int error = AppendWhole(m_fd, text); error != 0)
    {
        m_lastError = error;
        Error(error);
    }
}

int AppendWhole(int fd, const std::string& text)
{
    if (text.empty())
    {
        return 0;
    }
    // Where the text starts in a file opened for appending: a failed write is cut back to it.
    // Anything else (a pipe, a terminal, a stderr file shared with others) is left as it is.
    const int flags = ::fcntl(fd, F_GETFL);
    const off_t start = flags >= 0 && (flags & O_APPEND) != 0 ? ::lseek(fd, 0, SEEK_END) : -1;
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0)
    {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                continue;
            }
            const int error = errno;
            if (start >= 0 && left < text.size())
            {
                // Should it fail too, the line stays torn: nothing better can be done.
                [[maybe_unused]] const int cut = ::ftruncate(fd, start);
            }
            return error;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    return 0;
}

} // namespace istd
