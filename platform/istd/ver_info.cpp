// The process's version record.
#include "platform/istd/ver_info.hpp"

#include <utility>

namespace istd
{

namespace
{
// A function-local static, so Init may run before any other static initialiser.
VerInfo& Record()
{
    static VerInfo record;
    return record;
}
} // namespace

// Overwrites the one shared record field by field without a lock, so it must finish before another
// thread reads through Get. The texts arrive by value and are moved in, which spares a second
// copy.
void VerInfo::Init(int major, int minor, int release, int build, std::string extra,
                   std::string toolchain, std::string buildTime, std::string buildSystem,
                   std::string buildUser)
{
    VerInfo& record = Record();
    record.m_major = major;
    record.m_minor = minor;
    record.m_release = release;
    record.m_build = build;
    record.m_extra = std::move(extra);
    record.m_toolchain = std::move(toolchain);
    record.m_buildTime = std::move(buildTime);
    record.m_buildSystem = std::move(buildSystem);
    record.m_buildUser = std::move(buildUser);
}

// Refers to the record itself, so a later Init shows through it. Before Init the numbers are 0 and
// the texts empty.
const VerInfo& VerInfo::Get()
{
    return Record();
}

std::string VerInfo::Numbers() const
{
    return std::to_string(m_major) + "." + std::to_string(m_minor) + "." +
           std::to_string(m_release) + "." + std::to_string(m_build);
}

std::string VerInfo::ToString() const
{
    std::string text = Numbers();
    // An empty extra text must not leave a double blank: "rc1" gives "2.8.167.20437 rc1 (built
    // ...", none gives "2.8.167.20437 (built ...".
    if (!m_extra.empty())
    {
        text += " " + m_extra;
    }
    text += " (built " + m_buildTime + " by " + m_buildUser + " on " + m_buildSystem + ", " +
            m_toolchain + ")";
    return text;
}

} // namespace istd
