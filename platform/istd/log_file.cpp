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

void LogFile::WriteAll(const std::string& text)
{
    const char* data = text.data();
    std::size_t left = text.size();
    while (left > 0 && m_fd >= 0)
    {
        const ssize_t written = ::write(m_fd, data, left);
        if (written < 0)
        {
            if (errno == EINTR)
            {
                // The interrupted call wrote nothing, so the same bytes are tried again.
                continue;
            }
            m_lastError = errno;
            Error(m_lastError);
            return;
        }
        // write may take only part of the data: of 100 bytes with 60 written, the next pass sends
        // the remaining 40.
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

} // namespace istd
