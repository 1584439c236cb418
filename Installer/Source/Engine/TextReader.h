// A cursor over a byte buffer that reads tokens and lines: symbol-table
// texts and the installer patch list. The text need not end with a NUL
// byte; a NUL inside it ends a token as white space does.
#pragma once

#include "Engine/ByteBuffer.h"
#include "Engine/InstallerStatus.h"
#include "Quorvane/Types.h"

#include <string>

class TextReader
{
public:
    TextReader() = default;
    TextReader(const TextReader&) = delete;
    TextReader& operator=(const TextReader&) = delete;

    /// Reads size bytes at data (not owned) from their start.
    InstallerStatus Attach(const void* data, Quorvane::uint32 size);
    bool AtEnd() const { return m_position >= m_size; }
    /// Moves past spaces, tabs and NUL bytes.
    void SkipBlanks();
    /// The bytes up to the first white space (isspace), NUL or the end; then
    /// moves past them and the spaces, tabs and NUL bytes after them.
    std::string ReadToken();
    /// The bytes up to the first CR or LF or the end; moves past them and past
    /// the line end: CR LF, a single CR or a single LF (LF CR is two ends).
    std::string ReadLine();
    /// Frees the owned buffer.
    void Release() { m_owned.Release(); }

    /// A buffer the reader owns until Release; empty unless a caller fills it.
    ByteBuffer& OwnedBuffer() { return m_owned; }
    Quorvane::uint32 Position() const { return m_position; }

private:
    const Quorvane::uint8* m_data = nullptr;
    Quorvane::uint32 m_size = 0;
    Quorvane::uint32 m_position = 0;
    ByteBuffer m_owned;
};
