// The process's version record: four numbers and five build texts.
#pragma once

#include <string>

namespace istd
{

class VerInfo
{
public:
    // Called once, before every other static initialiser of the program.
    static void Init(int major, int minor, int release, int build, std::string extra,
                     std::string toolchain, std::string buildTime, std::string buildSystem,
                     std::string buildUser);
    static const VerInfo& Get();

    // "2.8.167.20437 (built 2026/12/18 12:00:00 by user on <system>, <toolchain>)"
    std::string ToString() const;
    std::string Numbers() const; // "2.8.167.20437"

    int m_major = 0;
    int m_minor = 0;
    int m_release = 0;
    int m_build = 0;
    std::string m_extra;
    std::string m_toolchain;
    std::string m_buildTime;
    std::string m_buildSystem;
    std::string m_buildUser;
};

} // namespace istd
