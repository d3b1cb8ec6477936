// Reading a whole file the daemon was told to read (configuration, rack file, secrets), safely:
// without blocking on a FIFO or a device, only a regular file, and never more than a limit.
#pragma once

#include <cstddef>
#include <string>

namespace istd
{

// An open file, closed on destruction.
class FileDescriptor
{
public:
    explicit FileDescriptor(int fd) : m_fd(fd) {}
    ~FileDescriptor();
    FileDescriptor(FileDescriptor&& other) noexcept;
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&&) = delete;
    int Get() const { return m_fd; }

private:
    int m_fd;
};

// "4 MiB", "4096 bytes": a limit as the messages give it.
std::string SizeText(std::size_t bytes);
// "is larger than LIMIT, the most it may hold": the size rule's refusal.
std::string TooLargeText(std::size_t maxBytes);

// Opens PATH for reading without blocking (a FIFO with no writer, a device), FOLLOW false also
// refusing a symbolic link, and checks that it is a regular file of at most MAXBYTES. Throws
// istd::Exception WHAT + " " + PATH + " " + the rule it breaks. The checks are made on the file
// as opened, so it cannot be swapped between the check and the read.
FileDescriptor OpenRegularFile(const std::string& path, const std::string& what,
                               std::size_t maxBytes, bool follow);

// The whole content of FILE (opened from PATH), refused as WHAT + " " + PATH + ... when it cannot
// be read or holds more than MAXBYTES (a file that grows while it is read too).
std::string ReadOpenedFile(const FileDescriptor& file, const std::string& path,
                           const std::string& what, std::size_t maxBytes);

// The whole content of PATH, opened by OpenRegularFile (links followed). A file that grows past
// MAXBYTES while it is read is refused too.
std::string ReadRegularFile(const std::string& path, const std::string& what, std::size_t maxBytes);

} // namespace istd
