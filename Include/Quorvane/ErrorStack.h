// The per-thread error stack: a chain of the failures behind one failed call,
// newest first, and the canonical-path table that shortens source paths in
// diagnostic reports.
#pragma once

#include "Quorvane/Types.h"

#include <atomic>
#include <vector>

namespace Quorvane::Debug
{
struct ErrorStackRecord;

/// Callback of the search operations; its result is ignored.
using ErrorStackCallback = bool (*)(ErrorStackRecord* record, void* param);

/// Which subsystem pushed an error-stack record. Stored in files and compared
/// by callers, so the values are fixed.
enum ErrorCategory : int32
{
    k_categoryFile = 1,       ///< the file layers
    k_categoryKavra = 4,      ///< the archive library and the patch library
    k_categoryStreaming = 20, ///< streaming
    k_categoryHttp = 21,      ///< HTTP reads of streamed data
};

/// Most records a stack keeps; the oldest is dropped beyond this.
constexpr int k_errorStackMaxRecords = 16;
/// Longest stack text in characters.
constexpr int k_errorStackMaxText = 4095;

/// One entry of an error stack. The head record is the newest entry and keeps
/// its address for the life of the stack: a push writes the new entry into the
/// head and moves the former head entry into a new record directly behind it.
/// Records and their texts are owned by the chain and freed by FreeErrorStack.
struct ErrorStackRecord
{
    /// The next older record; null in the oldest.
    ErrorStackRecord* m_next;
    /// Pushes made onto this stack before this one (0 for the first); keeps
    /// counting after older records have been dropped.
    int32 m_depth;
    /// The whole stack, newest entry first, as it stood right after this push.
    char* m_stackText;
    /// Copy of the text given to the push.
    char* m_text;
    int32 m_code;
    /// Which subsystem pushed the record (an ErrorCategory).
    int32 m_category;

    /// Pushes onto the stack headed by this record (see the free function).
    ErrorStackRecord* AddErrorToStack(int code, const char* text, int category);

    /// Search from this record to the oldest, visiting every record, and
    /// return true when at least one matched. The callback forms call the
    /// callback (when not null) for each match; the vector forms append each
    /// match, newest first, without clearing the vector. For a stack that may
    /// be empty (null head) use the free functions of the same names.
    bool FindCode(int code);
    bool FindCategory(int category);
    bool FindCategoryCode(int category, int code);
    bool FindCode(int code, ErrorStackCallback callback, void* param);
    bool FindCategory(int category, ErrorStackCallback callback, void* param);
    bool FindCategoryCode(int category, int code, ErrorStackCallback callback, void* param);
    bool FindCode(int code, std::vector<ErrorStackRecord*>& found);
    bool FindCategory(int category, std::vector<ErrorStackRecord*>& found);
    bool FindCategoryCode(int category, int code, std::vector<ErrorStackRecord*>& found);
};

/// Recording switch for the whole process; starts on. While off, pushes do
/// nothing.
extern std::atomic<bool> g_ErrorStackEnabled;

/// Pushes one entry onto the stack whose head is given (null for an empty
/// stack). Returns null and changes nothing while recording is off; the new
/// record when head was null; otherwise head, which now holds the new entry.
/// The text is copied (null counts as empty). At most 16 records are kept and
/// the stack text is cut at 4095 characters.
ErrorStackRecord* AddErrorToStack(ErrorStackRecord* head, int code, const char* text, int category);
/// Frees every record from head on, with its texts; null does nothing.
void FreeErrorStack(ErrorStackRecord* head);
/// Switches recording on or off; records already on a stack stay.
void EnableErrorStack(bool on);
/// The head's stack text, or "" for null. The text stays owned by the record.
const char* ErrorStackAsText(const ErrorStackRecord* head);
/// Appends record to the std::vector<ErrorStackRecord*> that param points to.
bool FindCallback(ErrorStackRecord* record, void* param);

/// Searches on a stack given by its head; a null head matches nothing.
bool FindCode(ErrorStackRecord* head, int code);
bool FindCategory(ErrorStackRecord* head, int category);
bool FindCategoryCode(ErrorStackRecord* head, int category, int code);
bool FindCode(ErrorStackRecord* head, int code, ErrorStackCallback callback, void* param);
bool FindCategory(ErrorStackRecord* head, int category, ErrorStackCallback callback, void* param);
bool FindCategoryCode(ErrorStackRecord* head, int category, int code, ErrorStackCallback callback,
                      void* param);
bool FindCode(ErrorStackRecord* head, int code, std::vector<ErrorStackRecord*>& found);
bool FindCategory(ErrorStackRecord* head, int category, std::vector<ErrorStackRecord*>& found);
bool FindCategoryCode(ErrorStackRecord* head, int category, int code, std::vector<ErrorStackRecord*>& found);

/// Registers the folder that holds a source tree: path is made absolute and,
/// when it ends in suffix (compared without regard to case, "\" taken as "/"),
/// the part before suffix becomes a prefix that CanonicalStr removes. A prefix
/// that does not fit in the 1024-byte pool is silently not added.
void AddCanonicalBase(const char* suffix, const char* path);
/// Writes path into out (at most outSize - 1 characters, always terminated;
/// nothing when out is null or outSize is 0) with backslashes turned into "/"
/// and the first registered prefix it starts with (ignoring case) removed.
/// Returns out.
char* CanonicalStr(const char* path, char* out, unsigned int outSize);
} // namespace Quorvane::Debug

namespace Quorvane::File
{
/// Pushes onto the calling thread's error stack (a null text becomes "").
void AddToLastErrorStack(int code, const char* text, int category);
/// The calling thread's stack head; null when empty.
Quorvane::Debug::ErrorStackRecord* GetLastErrorStack();
/// Frees the thread's current chain unless it is head itself, then makes head
/// the thread's stack; null clears it. The thread's chain is freed when the
/// thread ends.
void SetLastErrorStack(Quorvane::Debug::ErrorStackRecord* head);
} // namespace Quorvane::File
