/*
 * Feeds documents to expat and turns its C callbacks into virtual calls on the subclass. The file
 * and archive loads open their source and hand it to InternalLoad, while the memory load has a
 * loop of its own; both loops run Bind, the blocks and then EndDocument. Results gather in
 * m_status, which Bind does not clear, so a failure kept there makes a later LoadXMLFromFile or
 * LoadXMLFromArchive on the same object return before it parses.
 */
#include "Engine/XMLParser.h"

#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Operations/InstallCDFiles.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Records/InstallerFile.h"
#include "Repack/KVAFile.h"

#include <string>

namespace
{
std::string ExpatError(XML_Parser parser)
{
    const XML_LChar* text = XML_ErrorString(XML_GetErrorCode(parser));
    return text != nullptr ? text : "unknown error";
}
} // namespace

// expat returns null when it cannot allocate a parser. The constructor has no way to report that,
// so both parse loops test m_parser before they call Bind.
XMLParser::XMLParser() : m_parser(XML_ParserCreate(nullptr)) {}

XMLParser::~XMLParser()
{
    if (m_parser != nullptr)
        XML_ParserFree(m_parser);
}

void XMLParser::Bind()
{
    // The reset allows one parser to read several documents. It also drops the handlers and the
    // user data, so these must be set again after it.
    XML_ParserReset(m_parser, nullptr);
    XML_SetUserData(m_parser, this);
    XML_SetElementHandler(m_parser, OnStartElement, OnEndElement);
    XML_SetCharacterDataHandler(m_parser, OnCharacterData);
    // No external-entity handler: a document never makes the parser read
    // another file or address.
    InstallerStatus::KeepWorst(m_status, StartDocument());
}

void XMLParser::OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes)
{
    // The user pointer is the object that Bind registered.
    auto* self = static_cast<XMLParser*>(user);
    InstallerStatus::KeepWorst(self->m_status, self->StartElement(name, attributes));
}

void XMLParser::OnEndElement(void* user, const XML_Char* name)
{
    auto* self = static_cast<XMLParser*>(user);
    InstallerStatus::KeepWorst(self->m_status, self->EndElement(name));
}

void XMLParser::OnCharacterData(void* user, const XML_Char* text, int length)
{
    auto* self = static_cast<XMLParser*>(user);
    InstallerStatus::KeepWorst(self->m_status, self->CharacterData(text, length));
}

unsigned long XMLParser::GetLineNumber() const
{
    return static_cast<unsigned long>(XML_GetCurrentLineNumber(m_parser));
}

InstallerStatus XMLParser::LoadXMLFromMemory(const void* data, size_t size)
{
    if (m_parser == nullptr)
        return InstallerStatus("Expat: out of memory. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)");
    Bind();
    const char* bytes = static_cast<const char*>(data);
    // In blocks, so that no length exceeds what expat's int takes.
    size_t offset = 0;
    // The body runs once even for size 0, so expat gets an empty final block and reports the
    // missing root element.
    do
    {
        // For 300000 bytes the blocks are 131072, 131072 and 37856 bytes; the third reaches the
        // end and is marked final.
        const size_t count = size - offset > k_blockSize ? k_blockSize : size - offset;
        const bool final = offset + count == size;
        if (XML_Parse(m_parser, bytes + offset, static_cast<int>(count), final) == XML_STATUS_ERROR)
        {
            // A syntax error goes straight to the caller: it is not merged into m_status, and
            // EndDocument does not run.
            return InstallerStatus(
                FormatMessage("Expat: %s at line %u. {ContactTechSupport} (XMLParser::LoadXMLFromMemory)",
                              ExpatError(m_parser).c_str(), static_cast<unsigned>(GetLineNumber())));
        }
        offset += count;
    } while (offset < size);
    InstallerStatus::KeepWorst(m_status, EndDocument());
    return m_status;
}

// The handle stays open; closing it is left to the caller.
InstallerStatus XMLParser::InternalLoad(HSFILERecord* handle, const char* name)
{
    const std::string native = ToNativePath(name != nullptr ? name : "");
    // A null handle takes the same error path as a failed size query.
    const Quorvane::int64 size = handle != nullptr ? SFileGetFileSize(handle) : -1;
    if (size < 0)
    {
        return InstallerStatus(FormatMessage("{Error%dGettingSizeOf%s} (XMLParser::InternalLoad)",
                                             Quorvane::File::GetLastError(), native.c_str()));
    }
    if (m_parser == nullptr)
        return InstallerStatus("Expat: out of memory. {ContactTechSupport} (XMLParser::InternalLoad)");
    Bind();
    auto parseError = [this, &native]()
    {
        return InstallerStatus(FormatMessage(
            "Expat: %s at line %u of \"%s\". {ContactTechSupport} (XMLParser::InternalLoad)",
            ExpatError(m_parser).c_str(), static_cast<unsigned>(GetLineNumber()), native.c_str()));
    };
    Quorvane::int64 remaining = size;
    for (;;)
    {
        // With <= a size that is an exact multiple ends on a full block: 262144 bytes give two
        // blocks, the second one final. A count of 0 therefore arises for an empty file and in no
        // other case.
        const bool final = remaining <= k_blockSize;
        const int count = static_cast<int>(final ? remaining : k_blockSize);
        if (count == 0)
        {
            // An empty file goes to expat all the same, which reports it as a
            // document without an element, with line and name.
            if (XML_Parse(m_parser, nullptr, 0, XML_TRUE) == XML_STATUS_ERROR)
                return parseError();
            break;
        }
        {
            void* buffer = XML_GetBuffer(m_parser, count);
            if (buffer == nullptr)
                return parseError(); // expat reports its own lack of memory
            Quorvane::uint32 read = 0;
            // A file that shrank under the reader hands back fewer bytes:
            // never parse the rest of expat's buffer as if it were read.
            if (!SFileReadFile(handle, buffer, static_cast<Quorvane::uint32>(count), &read) ||
                read != static_cast<Quorvane::uint32>(count))
            {
                return InstallerStatus(FormatMessage(
                    "{MediaError%dReading%sonDisk%s} {ContactTechSupport} (XMLParser::InternalLoad)",
                    Quorvane::File::GetLastError(), native.c_str(), GetPathRoot(native).c_str()));
            }
        }
        if (XML_ParseBuffer(m_parser, count, final) == XML_STATUS_ERROR)
            return parseError();
        if (final)
            break;
        remaining -= k_blockSize;
    }
    InstallerStatus::KeepWorst(m_status, EndDocument());
    return m_status;
}

InstallerStatus XMLParser::LoadXMLFromFile(const char* path)
{
    InstallerFile file;
    InstallerStatus::KeepWorst(m_status, file.Open(path));
    if (m_status.Failed())
        return m_status;
    return InternalLoad(file.GetHandle(), path);
}

InstallerStatus XMLParser::LoadXMLFromArchive(HSARCHIVE archive, const char* name)
{
    KVAFile file;
    InstallerStatus::KeepWorst(m_status, file.Open(name, archive));
    if (m_status.Failed())
        return m_status;
    return InternalLoad(file.GetHandle(), name);
}

InstallerStatus XMLParser::LoadXMLFromInstallSources(HSARCHIVE archive, const char* name, bool optional)
{
    std::string path = FindInstallCDFile(archive, name);
    if (path.empty())
    {
        if (optional)
            return InstallerStatus();
        // A required file found in none of the folders is tried under its plain name, so that the
        // open below decides the result.
        path = name != nullptr ? name : "";
    }
    KVAFile file;
    m_status = file.Open(path.c_str(), archive);
    if (m_status.Failed())
        return m_status;
    // InternalLoad returns syntax errors without storing them; merging its result here puts them
    // into m_status as well.
    InstallerStatus::KeepWorst(m_status, InternalLoad(file.GetHandle(), path.c_str()));
    return m_status;
}
