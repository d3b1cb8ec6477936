// Reading a secret (a password, a bearer token) from a file that only its owner may read.
#pragma once

#include <cstddef>
#include <string>

namespace istd
{

// The first line of PATH, without its line end ("\n" or "\r\n"). WHAT names the file in
// errors ("token file", "password-file"). Throws istd::Exception naming the file and the rule it
// breaks when PATH is missing or unreadable, a symbolic link, not a regular file, readable or
// writable by group or others, owned by neither root nor the effective user, larger than
// 4096 bytes (never cut), or its first line is empty. Error texts never contain the file's content.
// The file is checked as opened, so it cannot be swapped between the check and the read.
std::string ReadSecretFile(const std::string& path, const std::string& what);
// The whole of PATH (a private key), by the same rules; refused when empty or larger than
// MAXBYTES.
std::string ReadSecretFileWhole(const std::string& path, const std::string& what,
                                std::size_t maxBytes);

} // namespace istd
