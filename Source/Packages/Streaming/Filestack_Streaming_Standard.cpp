// The launcher build's pieces of the streaming layer: its storage, its open
// and close, and its download step.
//
// The launcher's storage (part files and the storage thread) is not in this
// build yet: until it is, storage does not start, so InitializeStreaming
// fails with "InitializeStreaming - Could not initialize storage" and the
// layer is never pushed.

#include "Packages/Streaming/Filestack_StreamingPriv.h"

#include "Quorvane/ErrorStack.h"

namespace Quorvane::Streaming
{
namespace
{
class StandardStreaming final : public BuildStreaming
{
public:
    bool StartStorage(const char*, bool, bool) override
    {
        File::AddToLastErrorStack(0, "Storage::Initialize - No storage in this build",
                                  Debug::k_categoryStreaming);
        return false;
    }
    void ShutdownStorage() override {}
    bool IsStreamedFile(const char*) override { return false; }
    std::shared_ptr<StreamedFile> FileForPath(const char*) override { return nullptr; }
    bool Open(File::Filesystem* layer, System_File::Stacked::FileParms* parms, const StreamedItem&) override
    {
        return System_File::Stacked::Forward(layer, parms);
    }
    bool Close(File::Filesystem* layer, System_File::Stacked::FileParms* parms) override
    {
        return System_File::Stacked::Forward(layer, parms);
    }
};
} // namespace

BuildStreaming& BuildStreaming::Get()
{
    static StandardStreaming s_build;
    return s_build;
}
} // namespace Quorvane::Streaming
