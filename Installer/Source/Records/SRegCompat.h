// Registry-style values (a root, a key path, a value name) kept in text
// preference files.
//
// Conventions:
// - flags choose the root: bit 2 "Halcyra", else bit 4 "Local Machine",
//   else "Current User". Current User values live in the Preferences folder
//   ($XDG_CONFIG_HOME); the other two in sub-folders "Halcyra" and
//   "Quorvane" of the user's shared data folder ($XDG_DATA_HOME), which
//   belongs to the user alone: folders made 0700, files written 0600, and a
//   file owned by someone else or writable by others is never read.
// - All values whose key paths share root and first component (the text up
//   to the first '\') live in "com.quorvane.<first component>.prefs". An
//   empty first component, or one holding '/', is refused, as is a key path
//   or value name holding a line feed (it would split the file's lines).
// - Values are read from their file the first time one of them is asked for
//   and held in one process-wide table until SRegSaveAll writes them back.
// - Every call is safe from any thread (one lock).
#pragma once

#include "Quorvane/Types.h"

#include <cstddef>
#include <string>

namespace SReg
{
/// Flag bits selecting the root.
constexpr unsigned k_halcyra = 2;
constexpr unsigned k_localMachine = 4;

/// The value line of a string or binary value, line feed included: bytes
/// outside 0x20..0x7F and '%' travel in '%'-delimited hexadecimal runs.
std::string EscapeValue(const void* data, size_t size);
/// The bytes of a value line (up to a line feed or the end); consumed
/// receives the characters read, the line feed included.
std::string UnescapeValue(const char* text, size_t size, size_t* consumed = nullptr);
} // namespace SReg

/// Stores a number; false for an empty or refused key path or value name.
bool SRegSetValueNumber(const char* keyPath, const char* valueName, Quorvane::int32 number, unsigned flags);
/// Stores a copy of the text.
bool SRegSetValueString(const char* keyPath, const char* valueName, const char* text, unsigned flags);
/// Stores a copy of the bytes as a binary value.
bool SRegSaveData(const char* keyPath, const char* valueName, const void* data, Quorvane::uint32 size,
                  unsigned flags);
/// Stores an alias record of an existing path as a binary value.
bool SRegSetValueAlias(const char* keyPath, const char* valueName, const char* path, unsigned flags);

/// True and the number when the value is a number; number untouched otherwise.
bool SRegQueryValueNumber(const char* keyPath, const char* valueName, Quorvane::int32& number,
                          unsigned flags);
/// True when the value is a string: copies at most size - 1 characters and a NUL.
bool SRegQueryValueStringCopy(const char* keyPath, const char* valueName, char* buffer, Quorvane::uint32 size,
                              unsigned flags);
/// True when the value is binary: copies min(size, stored) bytes when a
/// buffer and a size are given; outSize (may be null) receives the bytes
/// copied, or the stored size when nothing was copied.
bool SRegQueryValueBinary(const char* keyPath, const char* valueName, void* buffer, Quorvane::uint32 size,
                          Quorvane::uint32* outSize, unsigned flags);
/// True when the value holds an alias record that resolves to an existing
/// absolute path: copies the path, cut to fit with a NUL.
bool SRegQueryValueAlias(const char* keyPath, const char* valueName, char* buffer, Quorvane::uint32 size,
                         unsigned flags);
/// Deletes the value (its file is read first, so a value not yet loaded is
/// deleted from the file by the next save); false only for a refused name.
bool SRegDeleteValue(const char* keyPath, const char* valueName, unsigned flags);
/// Writes every file that holds loaded values (each through a temporary
/// file renamed over it) and forgets the values written. A file whose values
/// are all deleted is removed. A file that cannot be written keeps its old
/// contents and its values stay in memory; the result is then false.
bool SRegSaveAll();
