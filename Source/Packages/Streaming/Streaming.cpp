// Starting and stopping streaming: manifests, storage, the command queues
// and download threads, and the streaming layer on top of the file-system
// stack.

#include "Quorvane/Streaming.h"
#include "Packages/Streaming/FileManifest.h"
#include "Packages/Streaming/Filestack_StreamingNamesPriv.h"
#include "Packages/Streaming/Filestack_StreamingPriv.h"
#include "Packages/Streaming/StreamingMakeLocalPriv.h"
#include "Packages/Streaming/StreamingStatistics.h"
#include "Quorvane/ErrorStack.h"
#include "Quorvane/File.h"
#include "Quorvane/Kavra.h"
#include "Quorvane/Log.h"
#include "Quorvane/String.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <string>

namespace Quorvane::Streaming
{
namespace
{
// Set as the last step of a start that worked and cleared once the queues and locality have
// stopped, so a start that fails partway leaves it false.
std::atomic<bool> s_streamingReady{false};

constexpr int k_pathSize = 1024;

// Records the text with error code 0 and returns; the caller decides whether to go on. It also
// serves for warnings, so an entry here does not mean that InitializeStreaming returned false.
void Fail(const char* text)
{
    File::AddToLastErrorStack(0, text, Debug::k_categoryStreaming);
}
} // namespace

// Works out a base folder, makes it the working directory while the manifest and storage start,
// then switches back to the caller's. The working directory belongs to the whole process, so other
// threads that use relative paths meanwhile are affected.
bool InitializeStreaming(const char* manifest, const char* storageFile, const char* uniqueID,
                         const char* dataPath, bool strictStorageFile, bool preallocated)
{
    // A repeated call succeeds without looking at its arguments; another manifest takes effect
    // only after ShutdownStreaming.
    if (s_streamingReady.load())
        return true;
    char saved[k_pathSize] = {};
    if (!File::GetWorkingDirectory(saved, sizeof saved))
    {
        Fail("InitializeStreaming - Failed to get working directory");
        return false;
    }
    char base[k_pathSize] = {};
    // Without a manifest path on disk there is no folder to take, so the caller's working
    // directory is the base.
    if (manifest == nullptr || HasScheme(manifest, "http://"))
        String::Copy(base, saved, sizeof base);
    else
    {
        char absolute[k_pathSize] = {};
        if (!File::MakeAbsolutePath(manifest, absolute, sizeof absolute, false))
        {
            Fail("InitializeStreaming - Failed to make absolute manifest path");
            return false;
        }
        char name[k_pathSize] = {};
        String::SplitPath(absolute, base, sizeof base, name, sizeof name);
    }
    if (dataPath != nullptr)
    {
        // Relative to the base folder; an unusable data path leaves the
        // base folder as it was and is only a warning.
        char absolute[k_pathSize] = {};
        // With base "C:/game/data", a dataPath of "../extra" is joined to "C:/game/data/../extra";
        // an absolute dataPath replaces the base altogether.
        const std::string joined =
            File::IsAbsolutePath(dataPath) ? std::string(dataPath) : std::string(base) + "/" + dataPath;
        if (File::MakeAbsolutePath(joined.c_str(), absolute, sizeof absolute, false) &&
            File::IsDirectory(absolute))
            String::Copy(base, absolute, sizeof base);
        else
            Fail("InitializeStreaming - Invalid data path specified");
    }
    if (uniqueID != nullptr && *uniqueID != '\0')
        SetStreamingUniqueId(uniqueID);
    if (!File::SetWorkingDirectory(base))
    {
        Fail("InitializeStreaming - Failed to change working directory");
        return false;
    }
    if (!ManifestInfo::Initialize(manifest))
    {
        File::SetWorkingDirectory(saved);
        Fail("InitializeStreaming - Could not load manifest");
        return false;
    }
    if (!CurrentBuild().StartStorage(storageFile, strictStorageFile, preallocated))
    {
        File::SetWorkingDirectory(saved);
        Fail("InitializeStreaming - Could not initialize storage");
        return false;
    }
    StartLocality();
    // Storage and locality are already up when this fails, so they are taken down in reverse order
    // before the directory is restored.
    if (!StartCommandQueues())
    {
        StopLocality();
        CurrentBuild().ShutdownStorage();
        File::SetWorkingDirectory(saved);
        Fail("InitializeStreaming - Could not start the download threads");
        return false;
    }
    // The layer goes on the stack only after storage and the queues have started, since opens that
    // pass through it depend on both.
    System_File::Stacked::PushStreaming();
    SFileEnableRawRead(false);
    s_streamingReady.store(true);
    if (!File::SetWorkingDirectory(saved))
    {
        // Streaming runs; only the caller's working directory is not back.
        Fail("InitializeStreaming - Failed to restore working directory");
        Log::Printf(Log::k_classDefault, "Streaming",
                    "InitializeStreaming - Failed to restore working directory %s\n", saved);
    }
    return true;
}

// The queues stop before storage closes, so no download thread is left using it. Storage and
// manifest are shut down even when the flag is false, which also covers a start that failed
// partway.
void ShutdownStreaming()
{
    if (s_streamingReady.load())
    {
        StreamingX::Statistics::ms_stats.Callback();
        // Wakes every thread, waits for both download threads and releases
        // every waiter of a command still queued as cancelled.
        StopCommandQueues();
        StopLocality();
        s_streamingReady.store(false);
    }
    CurrentBuild().ShutdownStorage();
    ManifestInfo::Shutdown();
}

bool IsStreamingMode()
{
    return s_streamingReady.load();
}
} // namespace Quorvane::Streaming

namespace System_Streaming
{
int GetStreamingMode(int mode)
{
    // The full qualification matters: an unqualified call would find this function itself and
    // recurse without end.
    return Quorvane::Streaming::GetStreamingMode(mode);
}
} // namespace System_Streaming
