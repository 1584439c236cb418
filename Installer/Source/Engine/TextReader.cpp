/*
 * Moves a cursor over bytes that stay with the caller: Attach keeps the pointer without copying,
 * so the memory must outlive the reads. Every step tests the position against the size, so a text
 * without an end mark is no problem.
 */
#include "Engine/TextReader.h"

namespace
{
// CR and LF are not blanks, so ReadToken stops in front of a line end; called again there, it
// returns an empty token and does not move.
bool IsBlank(Quorvane::uint8 c)
{
    return c == ' ' || c == '\t' || c == '\0';
}

// The C library's isspace in the C locale, without its locale dependence.
bool IsSpace(Quorvane::uint8 c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}
} // namespace

InstallerStatus TextReader::Attach(const void* data, Quorvane::uint32 size)
{
    m_data = static_cast<const Quorvane::uint8*>(data);
    // Null data counts as an empty text, whatever size came with it.
    m_size = data != nullptr ? size : 0;
    m_position = 0;
    return InstallerStatus();
}

void TextReader::SkipBlanks()
{
    while (m_position < m_size && IsBlank(m_data[m_position]))
        ++m_position;
}

std::string TextReader::ReadToken()
{
    const Quorvane::uint32 start = m_position;
    while (m_position < m_size && m_data[m_position] != '\0' && !IsSpace(m_data[m_position]))
        ++m_position;
    std::string token(reinterpret_cast<const char*>(m_data) + start, m_position - start);
    SkipBlanks();
    return token;
}

std::string TextReader::ReadLine()
{
    const Quorvane::uint32 start = m_position;
    while (m_position < m_size && m_data[m_position] != '\r' && m_data[m_position] != '\n')
        ++m_position;
    std::string line(reinterpret_cast<const char*>(m_data) + start, m_position - start);
    if (m_position < m_size)
    {
        const bool carriageReturn = m_data[m_position] == '\r';
        ++m_position;
        if (carriageReturn && m_position < m_size && m_data[m_position] == '\n')
            ++m_position;
    }
    return line;
}
