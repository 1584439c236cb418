// The calling thread's error stack. The head lives in a thread-local holder
// here until the File interface keeps it in its per-thread error record; the
// holder frees the chain when the thread ends.

#include "Quorvane/ErrorStack.h"

namespace System_Debug
{
namespace
{
struct ThreadErrorStack
{
    Quorvane::Debug::ErrorStackRecord* m_head = nullptr;

    ~ThreadErrorStack() { Quorvane::Debug::FreeErrorStack(m_head); }
};

thread_local ThreadErrorStack t_errorStack;
} // namespace
} // namespace System_Debug

namespace Quorvane::File
{
void AddToLastErrorStack(int code, const char* text, int category)
{
    System_Debug::ThreadErrorStack& stack = System_Debug::t_errorStack;
    if (Debug::ErrorStackRecord* head =
            Debug::AddErrorToStack(stack.m_head, code, text != nullptr ? text : "", category))
        stack.m_head = head;
}

Debug::ErrorStackRecord* GetLastErrorStack()
{
    return System_Debug::t_errorStack.m_head;
}

void SetLastErrorStack(Debug::ErrorStackRecord* head)
{
    System_Debug::ThreadErrorStack& stack = System_Debug::t_errorStack;
    if (stack.m_head != head)
        Debug::FreeErrorStack(stack.m_head);
    stack.m_head = head;
}
} // namespace Quorvane::File
