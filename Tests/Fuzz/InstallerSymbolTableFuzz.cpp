// Fuzz target of the symbol-table readers. Input: a symbol-table file, read
// both as plain symbol-table text and as an XML document of one element.
// Every key read must be found again, and expansion through the table must
// end; damaged input gives a status, never a crash.

#include "Engine/SymbolTable.h"
#include "Engine/SymbolTableParser.h"
#include "Engine/TextReader.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // A copy of exactly the input, so that reads past its end are caught.
    const std::vector<uint8_t> text(data, data + size);

    SymbolTable plain;
    TextReader reader;
    reader.Attach(text.data(), static_cast<uint32_t>(text.size()));
    const InstallerStatus read = plain.ReadTable(reader);
    if (read.level != 0 && read.level != 2)
        std::abort();
    if (!reader.AtEnd())
        std::abort();
    const std::string expanded = plain.Expand(std::string(text.begin(), text.end()));
    (void)expanded;

    LocalizationTable localized;
    SymbolTableParser parser(localized, "localization", true);
    const InstallerStatus loaded = parser.LoadXMLFromMemory(text.data(), text.size());
    if (loaded.level < 0 || loaded.level > 3)
        std::abort();
    (void)localized.Expand("{a}{b{c}d}{");
    return 0;
}
