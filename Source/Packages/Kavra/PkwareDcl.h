// Private to the archive library: the PKWARE Data Compression Library decoder.
// The library reads data in this format but never writes it.
#pragma once

#include "Quorvane/Types.h"

namespace System_SComp
{
/// Hands the decoder its next piece of input through *piece and returns its
/// length; 0 means there is no more input.
using PkwareInFunction = unsigned int (*)(void* how, const unsigned char** piece);
/// Receives count decoded bytes; returns 0 to go on, anything else to stop.
using PkwareOutFunction = int (*)(void* how, unsigned char* bytes, unsigned int count);

/// Results of blast.
enum PkwareResult : int
{
    k_pkwareOk = 0,                ///< the end code was read and all output delivered
    k_pkwareOutputStopped = 1,     ///< the output function asked to stop
    k_pkwareInputEnded = 2,        ///< the input ran out before the end code
    k_pkwareBadLiteralCoding = -1, ///< literal coding byte not 0 or 1
    k_pkwareBadDictionary = -2,    ///< dictionary bits not 4, 5 or 6
    k_pkwareDistanceTooFar = -3,   ///< a copy reaches before the start of the output
};

/// Decodes one stream from the input function into the output function, in
/// pieces of at most 4096 bytes. Never allocates; its state lives on the stack.
int blast(PkwareInFunction infun, void* inhow, PkwareOutFunction outfun, void* outhow);

/// The memory record of PkwareBufferRead and PkwareBufferWrite.
struct PkwareBufferInfo
{
    unsigned char* m_dest;
    /// Bytes written so far.
    Quorvane::uint32 m_destpos;
    /// Output capacity.
    Quorvane::uint32 m_destsize;
    const unsigned char* m_source;
    Quorvane::uint32 m_sourcesize;
    /// Set once the source has been handed over; the next read reports the end.
    bool m_sourceTaken;
};

/// Hands over the record's whole input once, then reports the end of input.
unsigned int PkwareBufferRead(void* info, const unsigned char** piece);
/// Appends to the record's output buffer; refuses (returns 1 and writes
/// nothing) when the bytes would not fit in the capacity.
int PkwareBufferWrite(void* info, unsigned char* bytes, unsigned int count);
} // namespace System_SComp
