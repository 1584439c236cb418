/*
 * Text moves from Write into the buffer, then through Flush and Overwrite into the open file.
 */
#include "Records/LineWriter.h"

LineWriter::LineWriter()
{
    m_buffer.reserve(k_blockSize);
}

LineWriter::~LineWriter()
{
    Close();
}

InstallerStatus LineWriter::OpenForAppend(const char* path)
{
    InstallerStatus result = Open(path);
    if (result.Failed())
        return result;
    SeekToEnd();
    return result;
}

InstallerStatus LineWriter::Write(const std::string& text)
{
    m_buffer.insert(m_buffer.end(), text.begin(), text.end());
    // The whole buffer goes out, not one block: 4,000 bytes held plus 200 more are written as
    // 4,200.
    if (m_buffer.size() >= k_blockSize)
        return Flush();
    return InstallerStatus();
}

InstallerStatus LineWriter::WriteLine(const std::string& text)
{
    return Write(text + "\r\n");
}

InstallerStatus LineWriter::Flush()
{
    if (!IsOpen() || m_buffer.empty())
        return InstallerStatus();
    const InstallerStatus result = Overwrite(static_cast<Quorvane::uint32>(m_buffer.size()), m_buffer.data());
    m_buffer.clear();
    return result;
}

InstallerStatus LineWriter::Close()
{
    // Flushing must come first: after closing, Flush would report success and leave the text in
    // the buffer.
    InstallerStatus result = Flush();
    InstallerStatus::KeepWorst(result, InstallerFile::Close());
    return result;
}
