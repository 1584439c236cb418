// The base of the installer's XML readers over expat. A subclass gets five
// callbacks; every result they return is merged into one running status
// (KeepWorst), which the load operations return. A callback's error does not
// stop the parse: the rest of the document is still read.
//
// Documents come from memory, disk files, files inside an archive or the
// installer's data sources, and are fed to expat in blocks of k_blockSize
// bytes read straight into expat's buffer. Documents are outside input:
// external entities are never loaded and expat's limits on entity
// amplification stay in force.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Types.h"

#include <expat.h>

class XMLParser
{
public:
    /// Bytes handed to expat per block of a file.
    static constexpr Quorvane::uint32 k_blockSize = 131072;

    XMLParser();
    virtual ~XMLParser();
    XMLParser(const XMLParser&) = delete;
    XMLParser& operator=(const XMLParser&) = delete;

    InstallerStatus LoadXMLFromMemory(const void* data, size_t size);
    /// A disk file (script or native path form).
    InstallerStatus LoadXMLFromFile(const char* path);
    /// A file inside the archive.
    InstallerStatus LoadXMLFromArchive(HSARCHIVE archive, const char* name);
    /// A file of the install-disc folders of the archive (FindInstallCDFile);
    /// an optional file that is not there gives OK and runs no callback. The
    /// open result replaces the stored status, so an earlier failure of this
    /// object does not block this load.
    InstallerStatus LoadXMLFromInstallSources(HSARCHIVE archive, const char* name, bool optional);
    /// Parses the open file in blocks; name is used in messages.
    InstallerStatus InternalLoad(HSFILERecord* handle, const char* name);

    /// The line (from 1) of the current expat event.
    unsigned long GetLineNumber() const;
    /// The running status.
    const InstallerStatus& GetStatus() const { return m_status; }

protected:
    virtual InstallerStatus StartDocument() = 0;
    /// attributes: name, value, ..., null.
    virtual InstallerStatus StartElement(const char* name, const char** attributes) = 0;
    virtual InstallerStatus CharacterData(const char* text, int length) = 0;
    virtual InstallerStatus EndElement(const char* name) = 0;
    virtual InstallerStatus EndDocument() = 0;

private:
    void Bind();
    static void OnStartElement(void* user, const XML_Char* name, const XML_Char** attributes);
    static void OnEndElement(void* user, const XML_Char* name);
    static void OnCharacterData(void* user, const XML_Char* text, int length);

    InstallerStatus m_status;
    XML_Parser m_parser;
};
