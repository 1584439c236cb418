// Log files. A caller names a log class (an integer that selects settings)
// and a file name, and the module appends the line to that file: stamped with
// the time of day, after a preamble block the first time a slot opens a file
// and a day header when it creates one. At most 16 files are open at once;
// a new one takes the slot written least recently. A background thread,
// "Quorvane Log Thread", closes files that have been open or idle too long;
// at process exit everything is closed. Logging never fails loudly: a line
// whose file cannot be opened is dropped. Files are written through the core
// file interface, so paths may use either separator and ignore case as the
// rest of the core does.
#pragma once

#include "Quorvane/Types.h"

#include <cstdarg>

namespace Quorvane::Log
{
/// Highest class number plus one.
constexpr int k_maxClass = 64;
/// Files open at once.
constexpr int k_maxOpen = 16;

/// Predefined classes: 0 the defaults; 1 and 2 close their files at the next
/// flush; 3 is disabled. NewClass hands out 4 and up.
constexpr int k_classDefault = 0;
constexpr int k_classDisabled = 3;

/// Makes a text written at the head of a file; it must come from the core
/// allocator (Quorvane::Memory::Allocate), and the log frees it.
using TextFunction = char* (*)();

/// Preferences of SetPref.
enum Pref : int
{
    k_prefMode = 0,        ///< text: the open mode of text writes ("a" appends, "w" empties the file)
    k_prefPreamble = 1,    ///< TextFunction: the block at the head of a slot's first file
    k_prefDayHeader = 2,   ///< TextFunction: the block at the head of each new file
    k_prefDisabled = 3,    ///< flag
    k_prefNoTimestamp = 4, ///< flag
    k_prefKeepOpen = 5,    ///< milliseconds a file may stay open
    k_prefKeepActive = 6,  ///< milliseconds a file may stay open without a write
    k_prefLogDir = 7,      ///< text ending in a separator; relative folders are taken below class 0's
};

/// One preference value, of whichever kind the preference needs.
struct PrefValue
{
    const char* text = nullptr;
    TextFunction function = nullptr;
    bool flag = false;
    uint32 milliseconds = 0;

    static PrefValue Text(const char* value)
    {
        PrefValue v;
        v.text = value;
        return v;
    }
    static PrefValue Function(TextFunction value)
    {
        PrefValue v;
        v.function = value;
        return v;
    }
    static PrefValue Flag(bool value)
    {
        PrefValue v;
        v.flag = value;
        return v;
    }
    static PrefValue Milliseconds(uint32 value)
    {
        PrefValue v;
        v.milliseconds = value;
        return v;
    }
};

/// Appends the formatted text (no line end added) to the file, after the
/// timestamp "hh:mm:ss.tttt " unless the class turns timestamps off.
/// Returns 1 when the line was taken, 0 when the log refused it (disabled
/// class, file that cannot be opened, or the log has shut down).
int Printf(int logClass, const char* name, const char* format, ...) __attribute__((format(printf, 3, 4)));
int VPrintf(int logClass, const char* name, const char* format, va_list args);
/// As Printf with the bytes written as they are, the file opened in binary mode.
int Write(int logClass, const char* name, const void* bytes, int length);
/// Closes every open file.
void Flush(int logClass);
/// Closes overdue files, as the log thread does every 5 seconds.
void Service();
/// A new class (4 the first time, then 5, ...) whose settings fall back to class 0's.
int NewClass();
/// Sets one preference of a class (see Pref). Texts of k_prefMode and the
/// functions are kept by pointer; the directory is copied.
void SetPref(int logClass, int pref, PrefValue value);
/// The path that name stands for in the class: its directory, the folder
/// part of name, and the file part with "%T" (start date and time,
/// yymmdd-hhmmss), "%Y" (start date, yymmdd) and "%%" replaced. With
/// createFolders the folders are made. False when it cannot be expanded.
bool Expand(int logClass, const char* name, char* out, int outSize, bool createFolders);
} // namespace Quorvane::Log

namespace System_Log
{
/// The shutdown procedure of "Quorvane::Log": ends the log thread, closes
/// every file and frees the log's state. Every later call is refused.
void ShutdownProc();
/// Registers "Quorvane::Log" when the static registrar has not; called by
/// the first log call.
void EnsureModuleRegistered();
} // namespace System_Log
