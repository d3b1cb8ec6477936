// The per-board sensor log file.
#include "modules/sensor_log.hpp"

#include <atomic>
#include <filesystem>

#include "platform/istd/log.hpp"
#include "platform/istd/util.hpp"
#include "platform/istd/ver_info.hpp"

namespace
{

const std::string c_rule(79, '-');

// Counts ReopenAll calls; each log compares it with the count it last saw.
std::atomic<unsigned> g_reopenGeneration{0};

} // namespace

// The generation is read before the file is opened, so a ReopenAll that falls in between still
// causes a reopen at the first write.
SensorLog::SensorLog(const std::string& path, const std::string& name, const std::string& header)
    : m_name(name), m_header(header), m_reopenGeneration(g_reopenGeneration.load()), m_path(path)
{
    if (!Open(m_path, false))
    {
        istd::LogWarning("Cannot open log file for sensor: " + m_path);
    }
}

SensorLog::~SensorLog() = default;

void SensorLog::ReopenAll()
{
    // Touches no file: each log notices the new count in its own WriteMessage, and several calls
    // between two writes cost one reopen.
    g_reopenGeneration.fetch_add(1);
}

void SensorLog::WriteMessage(const std::string& line)
{
    if (const unsigned generation = g_reopenGeneration.load(); generation != m_reopenGeneration)
    {
        m_reopenGeneration = generation;
        // Without closing, writes would keep going to the old open file even after a rotation
        // renamed it.
        Close();
        std::error_code missing;
        // For an absent file file_size reports an error instead of 0, hence the second test. A
        // file with content leaves m_first as it was, so a header still due stays due.
        if (std::filesystem::file_size(m_path, missing) == 0 || missing)
        {
            m_first = true;
        }
    }
    if (!IsOpen() && !Open(m_path, false))
    {
        istd::LogWarning("Cannot open log file for sensor: " + m_path);
        return;
    }
    if (m_first)
    {
        WriteHeader(Header());
        // A failed write closes the file: the header stays due, and the line is not written
        // without it.
        if (!IsOpen())
        {
            istd::LogWarning("Cannot write log file for sensor: " + m_path);
            return;
        }
        m_first = false;
    }
    Write(line.data(), line.size());
    // The failed line is not retried. As m_first is already false, the next call reopens the file
    // and appends without a second header.
    if (!IsOpen())
    {
        istd::LogWarning("Cannot write log file for sensor: " + m_path);
    }
}

std::string SensorLog::Header()
{
    std::string text;
    text.reserve(512 + m_header.size());
    text += c_rule + "\n";
    text += "* ***** Sensor logging started *****\n";
    text += "\n";
    text += "* Version       : " + istd::VerInfo::Get().ToString() + "\n";
    text += "* Start time    : " + istd::Time(7).ToString() + "\n";
    text += "* Process name  : " + istd::GetProgName() + "\n";
    text += "* Board id      : " + m_name + "\n";
    text += c_rule + "\n";
    text += "\n";
    text += m_header + "\n";
    return text;
}

std::string SensorLog::LineHeader() const
{
    // Without this the prefix would repeat the previous time; m_time is mutable because this
    // override is const.
    m_time.Refresh();
    return "[" + m_time.ToString() + "] ";
}

std::string SensorLog::FileHeader() const
{
    // The header block goes out through WriteHeader in WriteMessage instead, where m_first tracks
    // whether it is due.
    return {};
}
