/*
 * Keeps the operation list, the stop flags, and the answers about disk space and folders that an
 * installation asks for. Operations stay owned by the list until ClearOperations, which both
 * Shutdown and the destructor use. A user's stop is marked as such and then goes through Halt,
 * which sets the shared atomic flag. Product data is expanded afresh on each query, whereas the
 * script path is fixed at first use.
 */
#include "Engine/InstallerEngine.h"

#include "Detection/ProductData.h"
#include "Engine/EngineHost.h"
#include "Engine/InstallerState.h"
#include "Engine/ProgressMeter.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Quorvane/File.h"
#include "Quorvane/Log.h"

#include <cstdlib>

InstallerEngine& InstallerEngine::Get()
{
    static InstallerEngine s_engine;
    return s_engine;
}

InstallerEngine::InstallerEngine() : m_state(InstallerState::Get()), m_meter(ProgressMeter::Get()) {}

InstallerEngine::~InstallerEngine()
{
    // The install thread may still be walking the operations, so it must end before they are
    // destroyed.
    WaitForInstallThread();
    ClearOperations();
}

void InstallerEngine::Shutdown()
{
    ClearOperations();
    m_state.Reset();
}

void InstallerEngine::RequestStop()
{
    if (m_stopDisabled.load())
        return;
    // Set ahead of the stop flag, so a thread that sees the stop can already tell it came from the
    // user.
    m_stoppedByUser.store(true);
    Halt();
}

void InstallerEngine::Halt()
{
    if (m_stopDisabled.load())
        return;
    GetEngineHost().DisableProgressStop();
    m_stopRequested.store(true);
}

bool InstallerEngine::HasFailure(const std::vector<InstallerStatus>& statuses)
{
    for (const InstallerStatus& status : statuses)
    {
        if (status.Failed())
            return true;
    }
    return false;
}

void InstallerEngine::AddOperation(FileOperation* operation)
{
    AddOperation(std::unique_ptr<FileOperation>(operation));
}

void InstallerEngine::AddOperation(std::unique_ptr<FileOperation> operation)
{
    if (operation != nullptr)
        m_operations.push_back(std::move(operation));
}

void InstallerEngine::ClearOperations()
{
    // Reset one by one because the vector's clear promises no order of destruction.
    for (auto& operation : m_operations)
        operation.reset();
    m_operations.clear();
    m_totalDiskSpace = 0;
}

namespace
{
/// A decimal number with optional blanks around it; false for anything else
/// or a value beyond 64 bits.
bool ReadDecimal(const std::string& text, Quorvane::uint64& value)
{
    const size_t first = text.find_first_not_of(" \t\r\n");
    const size_t last = text.find_last_not_of(" \t\r\n");
    if (first == std::string::npos)
    {
        // An empty value demands nothing.
        value = 0;
        return true;
    }
    Quorvane::uint64 result = 0;
    for (size_t i = first; i <= last; ++i)
    {
        const char c = text[i];
        if (c < '0' || c > '9')
            return false;
        const Quorvane::uint64 digit = static_cast<Quorvane::uint64>(c - '0');
        // Tested before multiplying, since unsigned arithmetic would wrap: after
        // 1844674407370955161, a digit 5 still fits (the 64-bit maximum) and a 6 is refused.
        if (result > (~Quorvane::uint64{0} - digit) / 10)
            return false;
        result = result * 10 + digit;
    }
    value = result;
    return true;
}
} // namespace

Quorvane::uint64 InstallerEngine::GetRequiredSpace() const
{
    InstallerProductData& data = InstallerProductData::Get();
    if (!data.Contains("RequiredSpace"))
        return GetTotalDiskSpace();
    const std::string text = data.Expand("{RequiredSpace}");
    Quorvane::uint64 value = 0;
    // Blank text succeeds with 0, so it gives no requirement rather than the computed total.
    if (ReadDecimal(text, value))
        return value;
    Quorvane::Log::Printf(
        0, "Installer.log",
        "RequiredSpace \"%s\" is not a number of bytes; the computed %llu bytes are used.\n", text.c_str(),
        static_cast<unsigned long long>(GetTotalDiskSpace()));
    return GetTotalDiskSpace();
}

int InstallerEngine::GetFolderRequirement() const
{
    InstallerProductData& data = InstallerProductData::Get();
    const int notUnderGame = std::atoi(data.Expand("{CantInstallUnderArdFolder}").c_str());
    const int mustExist = std::atoi(data.Expand("{MustInstallInExistingFolder}").c_str());
    const int mustBeNew = std::atoi(data.Expand("{MustInstallInNewFolder}").c_str());
    // This flag outranks must-exist, which outranks must-be-new: values 1, 1, 0 give 3, and 0, 1,
    // 1 give 1.
    if (notUnderGame != 0)
        return mustBeNew != 0 ? 4 : 3;
    if (mustExist != 0)
        return 1;
    return mustBeNew != 0 ? 2 : 0;
}

bool IsExistingGameFolder(std::string& path)
{
    std::string script = ToScriptPath(path);
    AppendIfMissing(script, '\\');
    // The caller's path is rewritten even when the answer is false.
    path = ToNativePath(script);
    // The game's program is the folder's name with the platform's executable
    // suffix, which is empty here: the folder itself.
    return Quorvane::File::IsDirectory(path.c_str()) && Quorvane::File::Exists(path.c_str()) != 0;
}

const std::string& GetInstallScriptPath()
{
    // Runs once, so a symbol changed after the first call no longer affects the path.
    static const std::string s_path = []
    {
        Symbols& symbols = Symbols::Get();
        if (symbols.Contains("InstallerFileListPath"))
            return symbols.Expand("{InstallerFileListPath}");
        return std::string("InstallCD\\InstallerFileList\\InstallerFileList.xml");
    }();
    return s_path;
}
