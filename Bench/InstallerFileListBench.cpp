// The install-script parser on a script of 20,000 operations beside
// `xmllint --noout --stream` reading the same file.

#include "InstallerBench.h"

#include "Engine/FileListParser.h"
#include "Engine/InstallerEngine.h"
#include "Support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <string>

namespace
{
// The loops in ScriptPath count towards this total, so the script holds exactly this many
// operations only because the block arithmetic below lands on it.
constexpr int k_operations = 20000;

// An operation that does nothing and reports the default status, so the objects the parser creates
// bring no install work of their own.
class PlainOperation : public FileOperation
{
public:
    InstallerStatus Validate() override { return InstallerStatus(); }
    InstallerStatus Execute() override { return InstallerStatus(); }
};

InstallerStatus Build(FileOperation*& out, const char* const*)
{
    // Ignores its second argument, so the attributes of an element cost parsing only. Each call
    // allocates a new object and hands it over through the out parameter.
    out = new PlainOperation;
    return InstallerStatus();
}

/// The script file: blocks of a target folder holding a repack target with
/// repack operations, some of them inside conditional blocks.
const std::string& ScriptPath()
{
    // Declared before the path because the lambda uses it. Both are built on the first call only,
    // and later calls return the same path without writing the file again.
    static QuorvaneTest::TempDir s_dir("filelistbench");
    static const std::string s_path = []
    {
        std::string script = "<?xml version=\"1.0\"?>\n<install>\n";
        int operations = 3; // BeginInstall, OpenPass, FinishInstall
        // A full block adds 4 + 16 = 20. From the starting 3, 999 full blocks reach 19,983; the
        // last block adds its 4 and then only 13 repacks, ending at 20,000.
        for (int block = 0; operations < k_operations; ++block)
        {
            script +=
                "<target path=\"Data\\Block" + std::to_string(block) + "\">\n<repack_into type=\"file\">\n";
            operations += 4;
            for (int i = 0; i < 16 && operations < k_operations; ++i, ++operations)
            {
                const std::string file = "File" + std::to_string(block) + "_" + std::to_string(i);
                // Wraps i = 0, 4, 8 and 12, so a quarter of a full block's repacks sit in an else
                // branch. The same test below must close what this one opens, or the XML is
                // malformed.
                if (i % 4 == 0)
                    script += "<if true_condition=\"Win32\"><else>";
                script += "<repack input0=\"Data\\" + file + ".dat\" to=\"" + file + ".dat\" size=\"1?\"/>";
                if (i % 4 == 0)
                    script += "</else></if>";
                script += "\n";
            }
            script += "</repack_into>\n</target>\n";
        }
        script += "</install>\n";
        const std::string path = s_dir.File("InstallerFileList.xml");
        FILE* f = std::fopen(path.c_str(), "wb");
        std::fwrite(script.data(), 1, script.size(), f);
        std::fclose(f);
        return path;
    }();
    return s_path;
}

void BM_FileListParser(benchmark::State& state)
{
    InstallerEngine& engine = InstallerEngine::Get();
    for (auto _ : state)
    {
        // Clearing is inside the timed loop, so from the second round on the time also covers
        // dropping the operations of the round before.
        engine.ClearOperations();
        const InstallerStatus status = LoadInstallScriptFromFile(ScriptPath().c_str(), engine);
        if (status.Failed())
            state.SkipWithError(status.message.c_str());
    }
    // Read before the final clear, which would leave nothing to count.
    state.counters["operations"] = static_cast<double>(engine.Operations().size());
    engine.ClearOperations();
}

void BM_XmllintStream(benchmark::State& state)
{
    const std::string command = "xmllint --noout --stream '" + ScriptPath() + "'";
    for (auto _ : state)
    {
        if (!QuorvaneTest::RunShell(command, nullptr))
            state.SkipWithError("xmllint failed");
    }
}

} // namespace

int main(int argc, char** argv)
{
    // Every operation class gets the same factory, so whichever class the parser asks for, it gets
    // a PlainOperation. This has to be done before the first measured parse.
    for (size_t i = 0; i < static_cast<size_t>(OperationClass::count); ++i)
        RegisterOperationFactory(static_cast<OperationClass>(i), Build);
    const RatioPair pair{"Script of 20,000 operations", "BM_FileListParser", "BM_XmllintStream",
                         "xmllint --stream"};
    return RunMillisecondPair(argc, argv, pair, BM_FileListParser, BM_XmllintStream, [] { ScriptPath(); });
}
