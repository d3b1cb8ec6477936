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

// The first line of TEXT, without its line end.
std::string FirstLine(std::string text)
{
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
    std::string secret = FirstLine(ReadOpenedFile(file, path, what, c_maxSecretBytes));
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
    std::string secret = ReadOpenedFile(file, path, what, maxBytes);
    if (secret.empty())
    {
        Refuse(what, path, "is empty");
    }
    return secret;
}

} // namespace istd
