// Error stacks: pushing, freeing, searching and the text form.

#include "Quorvane/ErrorStack.h"
#include "Quorvane/Memory.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <utility>

namespace Quorvane::Debug
{
// Keeps errors as a singly linked list, newest first, where each record also carries the
// ready-made text of itself and the errors before it. Adding an error builds that text from the
// head's, puts the new entry at the head's existing address and trims the oldest records. The
// searches share one list walk, combined with a small matcher and an action that does nothing,
// calls back or collects. The member functions pass their own record as the head, so they see that
// record and older ones only. The list takes no lock; only the on/off flag is atomic.
std::atomic<bool> g_ErrorStackEnabled{true};

namespace
{
constexpr std::size_t k_inlineText = 2048;

char* CopyText(const char* text, std::size_t length)
{
    char* copy = static_cast<char*>(Memory::Allocate(length + 1));
    std::memcpy(copy, text, length);
    copy[length] = '\0';
    return copy;
}

// Frees one record and its two texts without following m_next, so the caller must have saved that
// link.
void FreeRecord(ErrorStackRecord* record)
{
    if (record->m_stackText != nullptr)
        Memory::Free(record->m_stackText);
    if (record->m_text != nullptr)
        Memory::Free(record->m_text);
    Memory::Free(record);
}

// Visits every record from head to the oldest; returns true when any matched.
template <typename Match, typename OnMatch> bool Visit(ErrorStackRecord* head, Match match, OnMatch onMatch)
{
    bool found = false;
    // m_next is read after onMatch has run, so a callback must not free the record it is given.
    // The walk goes on after a match.
    for (ErrorStackRecord* record = head; record != nullptr; record = record->m_next)
    {
        if (!match(*record))
            continue;
        found = true;
        onMatch(record);
    }
    return found;
}

auto ByCode(int code)
{
    return [code](const ErrorStackRecord& r) { return r.m_code == code; };
}

auto ByCategory(int category)
{
    return [category](const ErrorStackRecord& r) { return r.m_category == category; };
}

auto ByCategoryCode(int category, int code)
{
    return [category, code](const ErrorStackRecord& r)
    { return r.m_category == category && r.m_code == code; };
}

auto Calling(ErrorStackCallback callback, void* param)
{
    return [callback, param](ErrorStackRecord* r)
    {
        // A null callback still lets the search report a match. The callback's result is ignored,
        // so it cannot stop the walk.
        if (callback != nullptr)
            callback(r, param);
    };
}

auto Collecting(std::vector<ErrorStackRecord*>& found)
{
    // Appends without clearing the vector. The pointers stay owned by the stack and dangle once
    // their records are trimmed or freed.
    return [&found](ErrorStackRecord* r) { found.push_back(r); };
}

void Nothing(ErrorStackRecord*) {}
} // namespace

ErrorStackRecord* AddErrorToStack(ErrorStackRecord* head, int code, const char* text, int category)
{
    // Null here means nothing was added and the old stack is untouched; a caller must keep its
    // head, as AddToLastErrorStack does.
    if (!g_ErrorStackEnabled.load(std::memory_order_relaxed))
        return nullptr;
    if (text == nullptr)
        text = "";

    const std::size_t textLength = std::strlen(text);
    // Depth counts on from the head, 0 for the first error, and stops at INT32_MAX instead of
    // overflowing. Trimming does not renumber it.
    const int32 depth = head == nullptr ? 0 : (head->m_depth < INT32_MAX ? head->m_depth + 1 : INT32_MAX);
    const char* previous = head != nullptr && head->m_stackText != nullptr ? head->m_stackText : "";

    // The new line goes first; once the text passes its limit the oldest
    // lines at the end are cut off.
    std::size_t size = std::strlen(previous) + textLength + 1 + 100;
    if (size > k_errorStackMaxText + 1)
        size = k_errorStackMaxText + 1;
    char inlineText[k_inlineText];
    char* stackText = size <= sizeof(inlineText) ? inlineText : static_cast<char*>(Memory::Allocate(size));
    // Adding code 7 "load" after code 5 "open" gives "[1] err=7 text=load", then "[0] err=5
    // text=open" on the next line.
    if (std::snprintf(stackText, size, "[%d] err=%d text=%s\n%s", depth, code, text, previous) < 0)
        stackText[0] = '\0';

    // Raw memory with no constructor run, so a field added to the record must be set here too.
    auto* record = static_cast<ErrorStackRecord*>(Memory::Allocate(sizeof(ErrorStackRecord)));
    record->m_next = head;
    record->m_depth = depth;
    record->m_code = code;
    record->m_category = category;
    record->m_text = CopyText(text, textLength);
    // Measured again because snprintf may have cut the text. m_text above keeps the full message
    // even then.
    record->m_stackText = CopyText(stackText, std::strlen(stackText));
    if (stackText != inlineText)
        Memory::Free(stackText);

    ErrorStackRecord* result = record;
    if (head != nullptr)
    {
        // Keep the head's address: it takes the new entry and the former
        // head entry moves into the new record directly behind it.
        std::swap(*head, *record);
        // After the swap the head holds the new entry, whose m_next is the head itself; without
        // this line the list would loop and lose the older records.
        head->m_next = record;
        result = head;
    }

    // Drop whatever lies beyond the newest k_errorStackMaxRecords records.
    ErrorStackRecord* last = result;
    // Stops on the last record to keep, counting the head as 1, or at the end of a shorter list.
    for (int count = 1; count < k_errorStackMaxRecords && last->m_next != nullptr; ++count)
        last = last->m_next;
    if (last->m_next != nullptr)
    {
        FreeErrorStack(last->m_next);
        last->m_next = nullptr;
    }
    return result;
}

// Accepts null. When given the middle of a list, the caller must clear the link leading to it.
void FreeErrorStack(ErrorStackRecord* head)
{
    while (head != nullptr)
    {
        ErrorStackRecord* next = head->m_next;
        FreeRecord(head);
        head = next;
    }
}

// Affects later additions on all threads; existing records stay readable and searchable.
void EnableErrorStack(bool on)
{
    g_ErrorStackEnabled.store(on, std::memory_order_relaxed);
}

// Never returns null. The text belongs to the record and is freed with it.
const char* ErrorStackAsText(const ErrorStackRecord* head)
{
    return head != nullptr && head->m_stackText != nullptr ? head->m_stackText : "";
}

// A ready-made callback for the searches: param must point to a vector of record pointers, which
// receives each match.
bool FindCallback(ErrorStackRecord* record, void* param)
{
    static_cast<std::vector<ErrorStackRecord*>*>(param)->push_back(record);
    return true;
}

bool FindCode(ErrorStackRecord* head, int code)
{
    return Visit(head, ByCode(code), Nothing);
}

bool FindCategory(ErrorStackRecord* head, int category)
{
    return Visit(head, ByCategory(category), Nothing);
}

bool FindCategoryCode(ErrorStackRecord* head, int category, int code)
{
    return Visit(head, ByCategoryCode(category, code), Nothing);
}

bool FindCode(ErrorStackRecord* head, int code, ErrorStackCallback callback, void* param)
{
    return Visit(head, ByCode(code), Calling(callback, param));
}

bool FindCategory(ErrorStackRecord* head, int category, ErrorStackCallback callback, void* param)
{
    return Visit(head, ByCategory(category), Calling(callback, param));
}

bool FindCategoryCode(ErrorStackRecord* head, int category, int code, ErrorStackCallback callback,
                      void* param)
{
    return Visit(head, ByCategoryCode(category, code), Calling(callback, param));
}

bool FindCode(ErrorStackRecord* head, int code, std::vector<ErrorStackRecord*>& found)
{
    return Visit(head, ByCode(code), Collecting(found));
}

bool FindCategory(ErrorStackRecord* head, int category, std::vector<ErrorStackRecord*>& found)
{
    return Visit(head, ByCategory(category), Collecting(found));
}

bool FindCategoryCode(ErrorStackRecord* head, int category, int code, std::vector<ErrorStackRecord*>& found)
{
    return Visit(head, ByCategoryCode(category, code), Collecting(found));
}

ErrorStackRecord* ErrorStackRecord::AddErrorToStack(int code, const char* text, int category)
{
    // The Debug:: prefix is needed here and below, since the plain name would find the member
    // itself. This record stays the head and takes the new entry, so its former contents move to
    // another address.
    return Debug::AddErrorToStack(this, code, text, category);
}

bool ErrorStackRecord::FindCode(int code)
{
    return Debug::FindCode(this, code);
}

bool ErrorStackRecord::FindCategory(int category)
{
    return Debug::FindCategory(this, category);
}

bool ErrorStackRecord::FindCategoryCode(int category, int code)
{
    return Debug::FindCategoryCode(this, category, code);
}

bool ErrorStackRecord::FindCode(int code, ErrorStackCallback callback, void* param)
{
    return Debug::FindCode(this, code, callback, param);
}

bool ErrorStackRecord::FindCategory(int category, ErrorStackCallback callback, void* param)
{
    return Debug::FindCategory(this, category, callback, param);
}

bool ErrorStackRecord::FindCategoryCode(int category, int code, ErrorStackCallback callback, void* param)
{
    return Debug::FindCategoryCode(this, category, code, callback, param);
}

bool ErrorStackRecord::FindCode(int code, std::vector<ErrorStackRecord*>& found)
{
    return Debug::FindCode(this, code, found);
}

bool ErrorStackRecord::FindCategory(int category, std::vector<ErrorStackRecord*>& found)
{
    return Debug::FindCategory(this, category, found);
}

bool ErrorStackRecord::FindCategoryCode(int category, int code, std::vector<ErrorStackRecord*>& found)
{
    return Debug::FindCategoryCode(this, category, code, found);
}
} // namespace Quorvane::Debug
