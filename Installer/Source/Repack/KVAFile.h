// One file inside an archive (or on disk, for a null archive), closed when
// the object goes.
#pragma once

#include "Engine/InstallerStatus.h"
#include "Quorvane/Kavra.h"

class KVAFile
{
public:
    KVAFile() = default;
    /// Closes the file, dropping the result.
    ~KVAFile();
    KVAFile(const KVAFile&) = delete;
    KVAFile& operator=(const KVAFile&) = delete;

    /// Opens name in archive; a null archive searches the disk first, then
    /// every open archive.
    InstallerStatus Open(const char* name, HSARCHIVE archive);
    HSFILERecord* GetHandle() const { return m_file; }
    void Close();

private:
    HSFILERecord* m_file = nullptr;
};
