// The installer's build: committing a file written at the end of its archive
// to the archive's write reservation.
#include "SFileLargeArchivePriv.h"

#include "Quorvane/Kavra.h"

namespace System_SFile
{
bool CommitWriteReservation(HSFILERecord* file)
{
    Quorvane::Kavra::KvaHandleRecord* record = file != nullptr ? file->Get() : nullptr;
    if (record == nullptr || record->m_archive == nullptr)
        return false;
    // The flush runs down the file's whole stack, so that bytes a layer above
    // still holds reach the file's handler before it completes the file: a
    // compressed file writes its sector offset table, stores its entry
    // (stored size, exists flag), moves the archive's write position past
    // its bytes and their block digests, gives back the space SFileCreateFile
    // set aside and ends its placement; a file written under a reservation
    // gives back what it did not use. A file whose write failed has already
    // given back its place and left the tables: its commit fails.
    return System_Kavra::FlushFile(*file);
}
} // namespace System_SFile
