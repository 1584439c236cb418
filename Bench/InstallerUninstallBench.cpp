// Updating an uninstall data file of 100,000 entries beside xmllint --format
// of the same file: both read and rewrite the whole document once.

#include "InstallerBench.h"

#include "Records/UninstallData.h"
#include "Support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace
{
constexpr int k_entries = 100000;

struct Data
{
    // Has to stay the first member: the paths below are initialised from it, in order of
    // declaration.
    QuorvaneTest::TempDir dir{"uninstallbench"};
    std::string oldPath = dir.File("old.xml");
    std::string newPath = dir.File("new.xml");
    std::string peerPath = dir.File("peer.xml");

    Data()
    {
        // Binary mode keeps the \r\n line ends exactly as written. The stream closes at the end of
        // the constructor, so the file is complete before either side reads it.
        std::ofstream out(oldPath, std::ios::binary);
        out << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<uninstall "
               "product=\"Bench\">\r\n<localization>\r\n"
               "Tip  a text\r\n</localization>\r\n";
        for (int i = 0; i < k_entries; ++i)
            out << "<uninstall_file path=\"/Games/Bench/Data/file" << i << ".kva\"  />\r\n";
        out << "</uninstall>\r\n";
    }
};

Data& Shared()
{
    static Data s_data;
    return s_data;
}

void BM_UninstallXMLUpdate(benchmark::State& state)
{
    Data& data = Shared();
    for (auto _ : state)
    {
        // A new updater each round starts with empty sets. The output goes to another path than
        // the input, so every round reads the same old file.
        UninstallXMLUpdater updater;
        // A tenth of the entries go, and as many new files come.
        for (int i = 0; i < k_entries; i += 10)
        {
            updater.deletedFiles.insert("\\Games\\Bench\\Data\\file" + std::to_string(i) + ".kva");
            updater.newFiles["\\Games\\Bench\\New\\file" + std::to_string(i) + ".kva"] = {"", true};
        }
        if (updater.Update(data.oldPath.c_str(), data.newPath.c_str()).Failed())
            state.SkipWithError("update failed");
    }
}

void BM_XmllintFormat(benchmark::State& state)
{
    Data& data = Shared();
    // The redirection makes the peer write its result to a file too. Starting the shell and
    // xmllint counts in its time.
    const std::string command = "xmllint --format '" + data.oldPath + "' > '" + data.peerPath + "'";
    for (auto _ : state)
        if (std::system(command.c_str()) != 0)
            state.SkipWithError("xmllint failed");
}
} // namespace

int main(int argc, char** argv)
{
    const RatioPair pair{"Uninstall data update of 100,000 entries", "BM_UninstallXMLUpdate",
                         "BM_XmllintFormat", "xmllint --format"};
    return RunMillisecondPair(argc, argv, pair, BM_UninstallXMLUpdate, BM_XmllintFormat, [] { Shared(); });
}
