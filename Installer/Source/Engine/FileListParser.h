// The install-script parser: turns InstallerFileList.xml into the engine's
// operation list. Elements are handled in document order; a start or end
// tag appends zero or more operations, so block elements put an opening and
// a closing operation around their content. if/then/else and dataset
// blocks decide whether the other elements take effect; replace acts while
// the script is read; move, copy and extract are rewritten into the
// operations of other elements.
//
// A failing element does not stop the parse: the status returned is the
// worst seen, with the last message at that level, and operations appended
// before a failure stay in the list.
#pragma once

#include "Engine/ComparisonParser.h"
#include "Engine/DatasetParser.h"
#include "Engine/OperationFactories.h"
#include "Engine/XMLParser.h"

class InstallerEngine;

class FileListParser : public XMLParser, public ComparisonParser, public DatasetParser
{
public:
    explicit FileListParser(InstallerEngine& engine);

    /// Builds one operation of the class through its factory, unless the
    /// element is skipped or excluded, and appends it. A factory that gives
    /// no operation and no warning or error is an error naming the line.
    template <OperationClass K> InstallerStatus CreateOp(const char* const* attributes)
    {
        return CreateOperation(K, attributes);
    }
    InstallerStatus CreateOperation(OperationClass kind, const char* const* attributes);

    /// install: BeginInstall and OpenPass; its end tag adds the uninstall
    /// data operations when "Win32" is set, then FinishInstall.
    InstallerStatus OpenInstall(const char* const* attributes);
    InstallerStatus CloseInstall(const char* const* attributes);
    /// replace: sets a symbol's current value while the script is read.
    InstallerStatus CreateSymbol(const char* const* attributes);
    /// reuse_archive: opens an archive of the existing installation below
    /// the absolute folder {OriginalInstallPath}; a path with ".." is refused.
    InstallerStatus ReuseArchive(const char* const* attributes);
    /// patch_archive: opens a patch archive below the folder the installer
    /// started from and loads its patch list; a path that does not fit is
    /// refused, a patch list that fails to load is logged.
    InstallerStatus PatchArchive(const char* const* attributes);
    /// move, copy and extract (deprecated): a warning, and the operations
    /// of the elements they stand for.
    InstallerStatus SynthesizeMoveOp(const char* const* attributes);
    InstallerStatus SynthesizeCopyOp(const char* const* attributes);
    /// The end tag of an element that closes nothing.
    InstallerStatus IgnoreEnd(const char* const* attributes);

protected:
    InstallerStatus StartDocument() override { return InstallerStatus(); }
    InstallerStatus StartElement(const char* name, const char** attributes) override;
    InstallerStatus CharacterData(const char*, int) override { return InstallerStatus(); }
    InstallerStatus EndElement(const char* name) override;
    InstallerStatus EndDocument() override { return InstallerStatus(); }

private:
    bool Inactive() const { return IsSkipping() || IsExcluded(); }

    InstallerEngine& m_engine;
};

/// Parses the install script from a file inside the archive (or from a disk
/// file) into the engine's list. Symbols first goes back to its loaded
/// values, so replace elements of an earlier parse leave no trace.
InstallerStatus LoadInstallScriptFromArchive(HSARCHIVE archive, const char* name, InstallerEngine& engine);
InstallerStatus LoadInstallScriptFromFile(const char* path, InstallerEngine& engine);
