// Fuzz target of the install-script parser. Input: an install script. Every
// operation class gets a factory that builds a plain operation, so every
// element path runs; nesting, datasets and the rewritten elements must give
// a status, never a crash, whatever the document.

#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Engine/SymbolTable.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

namespace
{
class PlainOperation : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

InstallerStatus Build(FileOperation*& out, const char* const* attributes)
{
    // An attribute "none" makes the factory build nothing, as a factory may.
    for (const char* const* a = attributes; a != nullptr && *a != nullptr; a += 2)
    {
        if (a[1] == nullptr)
            std::abort();
        if (a[0][0] == 'n' && a[0][1] == 'o' && a[0][2] == 'n' && a[0][3] == 'e' && a[0][4] == '\0')
            return InstallerStatus();
    }
    out = new PlainOperation;
    return InstallerStatus();
}

bool RegisterAll()
{
    for (size_t i = 0; i < static_cast<size_t>(OperationClass::count); ++i)
        RegisterOperationFactory(static_cast<OperationClass>(i), Build);
    return true;
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool s_registered = RegisterAll();
    (void)s_registered;
    const std::vector<uint8_t> script(data, data + size);
    InstallerEngine& engine = InstallerEngine::Get();
    engine.ClearOperations();
    Symbols::Get().RestoreDefinedSymbols();
    {
        FileListParser parser(engine);
        const InstallerStatus status = parser.LoadXMLFromMemory(script.data(), script.size());
        if (status.level < 0 || status.level > 4)
            std::abort();
        if (parser.Depth() < 0 || parser.Depth() > ComparisonParser::k_maxDepth)
            std::abort();
    }
    engine.ClearOperations();
    return 0;
}
