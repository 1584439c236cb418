/*
 * Collects the text of one named element and loads it into a symbol table when the element closes.
 * StartDocument selects the table, StartElement begins collecting, CharacterData appends, and
 * EndElement has the gathered text parsed. Parsing waits for the end because character data may
 * arrive in pieces that split an entry's line.
 */
#include "Engine/SymbolTableParser.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Engine/TextReader.h"

#include <cstring>

SymbolTableBlockParser::SymbolTableBlockParser()
{
    m_buffer.reserve(4096);
}

InstallerStatus SymbolTableBlockParser::Begin()
{
    m_collecting = true;
    return InstallerStatus();
}

bool SymbolTableBlockParser::AddData(const char* data, int length)
{
    if (!m_collecting)
        return false;
    if (length > 0)
        m_buffer.insert(m_buffer.end(), data, data + length);
    return true;
}

InstallerStatus SymbolTableBlockParser::End()
{
    InstallerStatus result;
    // Without a table the collected text is discarded and the default status is returned.
    if (m_table != nullptr)
    {
        TextReader reader;
        reader.Attach(m_buffer.data(), static_cast<Quorvane::uint32>(m_buffer.size()));
        result = m_table->ReadTable(reader);
        // The reader was given the buffer's own address, so it is released before the buffer is
        // cleared.
        reader.Release();
    }
    m_buffer.clear();
    m_collecting = false;
    return result;
}

SymbolTableParser::SymbolTableParser(SymbolTable& target, const char* element, bool clearFirst)
    : m_target(&target), m_element(element != nullptr ? element : ""), m_clearFirst(clearFirst)
{
}

InstallerStatus SymbolTableParser::StartDocument()
{
    if (m_clearFirst)
        m_target->Clear();
    SetTable(m_target);
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::StartElement(const char* name, const char**)
{
    if (std::strcmp(name, m_element) != 0)
        return InstallerStatus(FormatText("Unknown element \"%s\"! (SymbolTableParser::StartElement)", name));
    return Begin();
}

InstallerStatus SymbolTableParser::CharacterData(const char* text, int length)
{
    // The refusal is ignored on purpose: text outside the collected element is dropped without an
    // error.
    AddData(text, length);
    return InstallerStatus();
}

InstallerStatus SymbolTableParser::EndElement(const char* name)
{
    if (std::strcmp(name, m_element) != 0)
        return InstallerStatus(FormatText("Unknown element \"%s\"! (SymbolTableParser::EndElement)", name));
    return End();
}

InstallerStatus SymbolTableParser::EndDocument()
{
    return InstallerStatus();
}
