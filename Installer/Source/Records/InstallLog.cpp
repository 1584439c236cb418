#include "Records/InstallLog.h"

InstallLog& InstallLog::Get()
{
    static InstallLog s_log;
    return s_log;
}

void InstallLog::AddLine(const std::string& line)
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.push_back(line);
}

std::vector<std::string> InstallLog::Lines() const
{
    std::lock_guard<std::mutex> hold(m_mutex);
    return m_lines;
}

void InstallLog::Clear()
{
    std::lock_guard<std::mutex> hold(m_mutex);
    m_lines.clear();
}
