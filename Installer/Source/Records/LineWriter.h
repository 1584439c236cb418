// A text file written line by line through an InstallerFile: text collects
// in memory and reaches the file in blocks of at least 4,096 bytes, so a line
// does not cost a write call. Every line ends with CR LF.
//
// Text written while the file is not open waits in the buffer until the file
// is opened and flushed or closed. A write failure comes back from the call
// that flushes (or from Close); the bytes of a failed flush are dropped.
#pragma once

#include "Records/InstallerFile.h"

#include <string>
#include <vector>

class LineWriter : public InstallerFile
{
public:
    /// The buffer size at which text is handed to the file.
    static constexpr size_t k_blockSize = 4096;

    LineWriter();
    /// Closes (result dropped).
    ~LineWriter();

    /// Opens an existing file and moves to its end.
    InstallerStatus OpenForAppend(const char* path);
    /// Appends the text; flushes once the buffer holds k_blockSize bytes.
    InstallerStatus Write(const std::string& text);
    /// Write of the text and CR LF.
    InstallerStatus WriteLine(const std::string& text);
    /// Hands the buffer to the file when it is open; the buffer is emptied
    /// whatever the result.
    InstallerStatus Flush();
    /// Flush, then close the file; the worse of the two results.
    InstallerStatus Close();

    /// Bytes accepted but not yet handed to the file.
    size_t Pending() const { return m_buffer.size(); }

private:
    std::vector<char> m_buffer;
};
