// Symbol tables shipped as XML: one element whose text is a symbol-table
// text (see SymbolTable::ReadTable). The parser accepts only its one element
// name; any other element is an error (level 3) that does not stop the
// parse, and text outside the element is dropped.
#pragma once

#include "Engine/XMLParser.h"

#include <vector>

class SymbolTable;

/// Collects the text of one element and reads it into a table at its end.
class SymbolTableBlockParser
{
public:
    SymbolTableBlockParser();

    void SetTable(SymbolTable* table) { m_table = table; }
    InstallerStatus Begin();
    /// Appends while collecting; false otherwise.
    bool AddData(const char* data, int length);
    /// Reads the collected text into the table and empties the buffer.
    InstallerStatus End();

private:
    SymbolTable* m_table = nullptr;
    bool m_collecting = false;
    std::vector<char> m_buffer;
};

class SymbolTableParser : public XMLParser, private SymbolTableBlockParser
{
public:
    /// element is the one accepted element name (a literal: not copied);
    /// with clearFirst the table is emptied when a document starts.
    SymbolTableParser(SymbolTable& target, const char* element, bool clearFirst);

protected:
    InstallerStatus StartDocument() override;
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char* text, int length) override;
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override;

private:
    SymbolTable* m_target;
    const char* m_element;
    bool m_clearFirst;
};
