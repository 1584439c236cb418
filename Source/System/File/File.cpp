// The calling thread's last file error and last external error.

#include "Quorvane/ErrorStack.h"
#include "System/File/FilePriv.h"

namespace System_File
{
namespace
{
thread_local FileError t_error;

constexpr int k_fileCategory = Quorvane::Debug::k_categoryFile;
} // namespace

FileError* GetFileError()
{
    return &t_error;
}

void SetError(int code)
{
    t_error.lastError = code;
}

void SetErrorAndPush(int code, const char* text)
{
    t_error.lastError = code;
    Quorvane::File::AddToLastErrorStack(code, text, k_fileCategory);
}
} // namespace System_File

namespace Quorvane::File
{
int GetLastError()
{
    return System_File::t_error.lastError;
}

void SetLastError(int code)
{
    System_File::t_error.lastError = code;
}

int GetLastExternalError()
{
    return System_File::t_error.lastExternalError;
}

void SetLastExternalError(int code)
{
    System_File::t_error.lastExternalError = code;
}
} // namespace Quorvane::File
