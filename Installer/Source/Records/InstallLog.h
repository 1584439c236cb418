// The process-wide install log: lines and statuses any part of the
// installer adds; appends from several threads are serialised.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class InstallLog
{
public:
    static InstallLog& Get();
    void AddLine(const std::string& line);
    /// A copy of the lines so far.
    std::vector<std::string> Lines() const;
    void Clear();

private:
    mutable std::mutex m_mutex;
    std::vector<std::string> m_lines;
};
