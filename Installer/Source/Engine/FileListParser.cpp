/*
 * Reads an install script tag by tag and turns it into operations for the engine. StartElement and
 * EndElement look the tag up in two tables; its handler then adds operations through
 * CreateOperation or acts at once: replace changes the symbols, the archive tags open archives
 * into InstallerState, and the if and dataset tags move the parser's block state. Inside an
 * inactive block no operation is added, but block tags are still followed. Symbols, conditions and
 * installer state are process-wide, so a tag's effect depends on what ran before it.
 */
#include "Engine/FileListParser.h"

#include "App/Bootstrap.h"
#include "AttributeParser.h"
#include "Detection/ProductData.h"
#include "Engine/Conditions.h"
#include "Engine/InstallerEngine.h"
#include "Engine/InstallerState.h"
#include "Engine/StringUtils.h"
#include "Engine/SymbolTable.h"
#include "Installer/Core/Storage/PartialFile.h"
#include "Quorvane/Kavra.h"
#include "Records/InstallLog.h"

#include "Quorvane/String.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using Handler = AttributeParser<FileListParser, const char* const*>;
using P = FileListParser;
using K = OperationClass;

// Element names are matched as if they were attribute names, with the tag's attribute list as the
// value. The if, then, else and dataset handlers do not test Inactive(), because a tag nested in a
// skipped block must still open its level for its end tag to close.
const Handler& StartTable()
{
    static const Handler s_table{
        {"install", &P::OpenInstall},
        {"multipass_install", &P::CreateOp<K::BeginInstall>},
        {"pass", &P::CreateOp<K::OpenPass>},
        {"disc", &P::CreateOp<K::RequestCD>},
        {"base", &P::CreateOp<K::OpenBasePath>},
        {"source", &P::CreateOp<K::OpenSourcePath>},
        {"target", &P::CreateOp<K::OpenTargetPath>},
        {"archive", &P::CreateOp<K::OpenArchive>},
        {"repack_into", &P::CreateOp<K::OpenRepackTarget>},
        {"nonfatal", &P::CreateOp<K::BeginNonfatal>},
        {"repack", &P::CreateOp<K::Repack>},
        {"create_shortcut", &P::CreateOp<K::CreateShortcut>},
        {"registry_key", &P::CreateOp<K::CreateRegistryKey>},
        {"remove_registry_key", &P::CreateOp<K::RemoveRegistryKey>},
        {"install_directx", &P::CreateOp<K::InstallDirectX>},
        {"add_remove_programs", &P::CreateOp<K::CreateAddRemoveProgramsEntry>},
        {"update_add_remove_programs_version", &P::CreateOp<K::UpdateAddRemoveProgramsVersion>},
        {"must_exist", &P::CreateOp<K::MustExist>},
        {"create_folder", &P::CreateOp<K::CreateFolder>},
        {"delete", &P::CreateOp<K::DeleteFile>},
        {"flunk", &P::CreateOp<K::Flunk>},
        {"warn", &P::CreateOp<K::Warn>},
        {"log", &P::CreateOp<K::Log>},
        {"progress", &P::CreateOp<K::ProgressMessage>},
        {"launch_on_shutdown", &P::CreateOp<K::LaunchOnShutdown>},
        {"pad_install_size", &P::CreateOp<K::PadInstallSize>},
        {"create_uninstall_data", &P::CreateOp<K::CreateUninstallData>},
        {"update_uninstall_data", &P::CreateOp<K::UpdateUninstallData>},
        {"create_streaming_manifest", &P::CreateOp<K::CreateStreamingManifest>},
        {"register_file_association", &P::CreateOp<K::RegisterFileAssociation>},
        {"register_games_explorer", &P::CreateOp<K::RegisterInGamesExplorer>},
        {"play_task", &P::CreateOp<K::GamesExplorerPlayTask>},
        {"support_task", &P::CreateOp<K::GamesExplorerSupportTask>},
        {"windows_firewall_add_app", &P::CreateOp<K::WindowsFirewallAddApp>},
        {"if", &ComparisonParser::If},
        {"then", &ComparisonParser::Then},
        {"else", &ComparisonParser::Else},
        {"dataset", &DatasetParser::Dataset},
        {"replace", &P::CreateSymbol},
        {"reuse_archive", &P::ReuseArchive},
        {"patch_archive", &P::PatchArchive},
        {"move", &P::SynthesizeMoveOp},
        {"copy", &P::SynthesizeCopyOp},
        {"extract", &P::SynthesizeCopyOp},
    };
    return s_table;
}

// Holds the same names as StartTable, one for one; a new element needs an entry in both. Paired
// elements make a closing operation, as base adds OpenBasePath and later CloseBasePath; IgnoreEnd
// stands for tags whose start did all the work, pass included.
const Handler& EndTable()
{
    static const Handler s_table{
        {"install", &P::CloseInstall},
        {"multipass_install", &P::CreateOp<K::FinishInstall>},
        {"pass", &P::IgnoreEnd},
        {"disc", &P::CreateOp<K::CloseCD>},
        {"base", &P::CreateOp<K::CloseBasePath>},
        {"source", &P::CreateOp<K::CloseSourcePath>},
        {"target", &P::CreateOp<K::CloseTargetPath>},
        {"archive", &P::CreateOp<K::CloseArchive>},
        {"repack_into", &P::CreateOp<K::CloseRepackTarget>},
        {"nonfatal", &P::CreateOp<K::EndNonfatal>},
        {"repack", &P::IgnoreEnd},
        {"create_shortcut", &P::IgnoreEnd},
        {"registry_key", &P::IgnoreEnd},
        {"remove_registry_key", &P::IgnoreEnd},
        {"install_directx", &P::IgnoreEnd},
        {"add_remove_programs", &P::IgnoreEnd},
        {"update_add_remove_programs_version", &P::IgnoreEnd},
        {"must_exist", &P::IgnoreEnd},
        {"create_folder", &P::IgnoreEnd},
        {"delete", &P::IgnoreEnd},
        {"flunk", &P::IgnoreEnd},
        {"warn", &P::IgnoreEnd},
        {"log", &P::IgnoreEnd},
        {"progress", &P::IgnoreEnd},
        {"launch_on_shutdown", &P::IgnoreEnd},
        {"pad_install_size", &P::IgnoreEnd},
        {"create_uninstall_data", &P::IgnoreEnd},
        {"update_uninstall_data", &P::IgnoreEnd},
        {"create_streaming_manifest", &P::IgnoreEnd},
        {"register_file_association", &P::IgnoreEnd},
        {"register_games_explorer", &P::IgnoreEnd},
        {"play_task", &P::IgnoreEnd},
        {"support_task", &P::IgnoreEnd},
        {"windows_firewall_add_app", &P::IgnoreEnd},
        {"if", &ComparisonParser::EndIf},
        {"then", &ComparisonParser::Then},
        {"else", &ComparisonParser::EndElse},
        {"dataset", &DatasetParser::EndDataset},
        {"replace", &P::IgnoreEnd},
        {"reuse_archive", &P::IgnoreEnd},
        {"patch_archive", &P::IgnoreEnd},
        {"move", &P::IgnoreEnd},
        {"copy", &P::IgnoreEnd},
        {"extract", &P::IgnoreEnd},
    };
    return s_table;
}

/// An attribute list built by the parser: pairs with an empty value are
/// left out, as if the attribute were absent.
class AttributeList
{
public:
    // Given input0 "a", to "" and size "1?", the list becomes input0, a, size, 1?, null.
    AttributeList(std::initializer_list<std::pair<const char*, std::string>> pairs)
    {
        for (const auto& [name, value] : pairs)
        {
            if (!value.empty())
                m_pairs.emplace_back(name, value);
        }
        // Pointers are taken only after m_pairs is complete: growing the vector moves its strings,
        // and the characters of a short string move with it.
        for (const auto& [name, value] : m_pairs)
        {
            m_list.push_back(name);
            m_list.push_back(value.c_str());
        }
        // The terminator is there even for an empty list, so Get() never returns null and a reader
        // stops at once.
        m_list.push_back(nullptr);
    }
    // The list in a copy would still point into the strings of the original.
    AttributeList(const AttributeList&) = delete;
    AttributeList& operator=(const AttributeList&) = delete;
    const char* const* Get() const { return m_list.data(); }

private:
    // Owns the values, so what Get() returns is valid only while this object lives.
    std::vector<std::pair<const char*, std::string>> m_pairs;
    std::vector<const char*> m_list;
};

/// The record of replace's attributes.
struct Replacement
{
    std::string symbol;
    std::string with;
    InstallerStatus SetSymbol(const char* value)
    {
        symbol = value; // exactly as written
        return InstallerStatus();
    }
    InstallerStatus SetWith(const char* value)
    {
        // Expanded when the tag is read, unlike the symbol, which must keep its written form to
        // serve as the key.
        with = ExpandedAttribute(value);
        return InstallerStatus();
    }
};

const AttributeParser<Replacement>& ReplacementAttributes()
{
    static const AttributeParser<Replacement> s_table{{"symbol", &Replacement::SetSymbol},
                                                      {"with", &Replacement::SetWith}};
    return s_table;
}

/// The path attribute of reuse_archive and patch_archive, as written.
struct ArchivePath
{
    std::string path;
    InstallerStatus SetPath(const char* value)
    {
        path = value;
        return InstallerStatus();
    }
};

const AttributeParser<ArchivePath>& ArchivePathAttributes()
{
    static const AttributeParser<ArchivePath> s_table{{"path", &ArchivePath::SetPath}};
    return s_table;
}

/// Reads the path attribute of reuse_archive or patch_archive; false with
/// the status to return when it is missing or an attribute is unknown.
bool ReadArchivePath(const char* const* attributes, const char* kind, const char* operation,
                     ArchivePath& attribute, InstallerStatus& status)
{
    status = ArchivePathAttributes().Parse(attribute, attributes);
    if (status.Failed())
        return false;
    // A missing path and an empty one look the same here, and both are refused.
    if (attribute.path.empty())
    {
        status = InstallerStatus(
            FormatMessage("A %s archive tag is missing its path. {ContactTechSupport} (FileListParser::%s)\n",
                          kind, operation));
        return false;
    }
    return true;
}

/// The open flags of archives opened while the script is read.
constexpr Quorvane::uint32 k_parseArchiveFlags = 0x8000;
/// The longest joined path of a patch archive.
constexpr size_t k_maxPatchPath = 1024;

/// Whether a script path climbs out of its folder or is absolute itself.
bool LeavesItsFolder(const std::string& path)
{
    // An empty path counts as leaving too, since it names no file in the folder.
    if (path.empty() || path[0] == '\\' || path[0] == '/')
        return true;
    std::vector<std::string> parts;
    // Split looks for one separator only, so the path is brought into script form first.
    Split(ToScriptPath(path), '\\', parts);
    for (const std::string& part : parts)
    {
        // Only a whole part of two dots counts: a..b passes, while Data\..\x is refused although
        // it would end up inside the folder.
        if (part == "..")
            return true;
    }
    return false;
}

/// Reads the attributes of a deprecated element into texts by name, each
/// expanded; false with the unknown name when one is not in names.
template <size_t N>
bool ReadDeprecated(const char* const* attributes, const char* const (&names)[N], std::string (&values)[N],
                    std::string& unknown)
{
    // The list runs name, value, name, value, null, and a null list reads as empty. A repeated
    // name overwrites the earlier value.
    for (const char* const* pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
    {
        size_t index = 0;
        // The index found in names is also the slot in values, so callers depend on the order of
        // their name array.
        while (index < N && std::strcmp(names[index], pair[0]) != 0)
            ++index;
        if (index == N)
        {
            unknown = pair[0];
            return false;
        }
        // Names that do not occur leave their slot empty, and AttributeList later drops such
        // pairs.
        values[index] = ExpandedAttribute(pair[1]);
    }
    return true;
}
} // namespace

FileListParser::FileListParser(InstallerEngine& engine) : m_engine(engine) {}

InstallerStatus FileListParser::StartElement(const char* name, const char** attributes)
{
    return StartTable().ParseAttribute(*this, name, attributes);
}

// Closing handlers get a null list from here, whereas CloseInstall and the Synthesize methods pass
// an empty, terminated one; both stand for no attributes.
InstallerStatus FileListParser::EndElement(const char* name)
{
    // End tags carry no attribute list.
    return EndTable().ParseAttribute(*this, name, nullptr);
}

InstallerStatus FileListParser::IgnoreEnd(const char* const*)
{
    return InstallerStatus();
}

// Lets the factory of the kind build an operation from the attributes and hands it to the engine.
// In an active block, a tag that yields no operation ends with a warning or worse.
InstallerStatus FileListParser::CreateOperation(OperationClass kind, const char* const* attributes)
{
    // Tested before the factory runs, so the attributes of a tag in a skipped block are not
    // checked either.
    if (Inactive())
        return InstallerStatus();
    FileOperation* operation = nullptr;
    const OperationFactory factory = GetOperationFactory(kind);
    InstallerStatus status = factory != nullptr ? factory(operation, attributes) : InstallerStatus();
    // An operation may come with a status of its own, such as a warning; it is added all the same.
    if (operation != nullptr)
    {
        m_engine.AddOperation(operation);
        return status;
    }
    // Covers a kind without a factory and a factory that gave neither an operation nor a
    // complaint. Without this the tag would vanish silently.
    if (status.level < InstallerStatus::k_warning)
    {
        InstallerStatus::KeepWorst(
            status, InstallerStatus(FormatMessage(
                        "Unknown XML parse error on line %u. {ContactTechSupport} (FileListParser::CreateOp)",
                        static_cast<unsigned>(GetLineNumber()))));
    }
    return status;
}

// An install tag is the short form of multipass_install with one pass inside, so the same
// attribute list goes to both operations.
InstallerStatus FileListParser::OpenInstall(const char* const* attributes)
{
    InstallerStatus status = CreateOp<K::BeginInstall>(attributes);
    InstallerStatus::KeepWorst(status, CreateOp<K::OpenPass>(attributes));
    return status;
}

// Ends what OpenInstall began and, when the Win32 condition is set, first adds the uninstall data.
// A multipass_install tag gets no such addition and ends with FinishInstall alone.
InstallerStatus FileListParser::CloseInstall(const char* const*)
{
    InstallerStatus status;
    // The condition is read while the script is parsed, not when the operations run.
    if (Conditions::Get().IsSet("Win32"))
    {
        const AttributeList uninstallFolder{{"location", "uninstall"}};
        const AttributeList uninstallFile{{"path", "Uninstall.xml"}};
        const AttributeList none{};
        // The target opened here encloses the uninstall operation and is closed again before
        // FinishInstall.
        InstallerStatus::KeepWorst(status, CreateOp<K::OpenTargetPath>(uninstallFolder.Get()));
        // With a base uninstall key in the product data the uninstall data is updated; without one
        // it is created.
        if (InstallerProductData::Get().Contains("BaseUninstallRegistryKey"))
            InstallerStatus::KeepWorst(status, CreateOp<K::UpdateUninstallData>(uninstallFile.Get()));
        else
            InstallerStatus::KeepWorst(status, CreateOp<K::CreateUninstallData>(uninstallFile.Get()));
        InstallerStatus::KeepWorst(status, CreateOp<K::CloseTargetPath>(none.Get()));
    }
    const AttributeList none{};
    InstallerStatus::KeepWorst(status, CreateOp<K::FinishInstall>(none.Get()));
    return status;
}

// Changes the process-wide symbols while the script is read, not when the operations run, and adds
// no operation.
InstallerStatus FileListParser::CreateSymbol(const char* const* attributes)
{
    if (Inactive())
        return InstallerStatus();
    Replacement replacement;
    const InstallerStatus status = ReplacementAttributes().Parse(replacement, attributes);
    if (status.Failed())
        return status;
    // Only the symbol is required; an absent with attribute gives an empty replacement.
    if (replacement.symbol.empty())
    {
        return InstallerStatus(FormatMessage(
            "A replace tag is missing its symbol. {ContactTechSupport} (FileListParser::CreateSymbol)\n"));
    }
    Symbols::Get().SetSymbol(replacement.symbol.c_str(), replacement.with);
    return status;
}

// Opens an archive of the original install folder at once and hands it to InstallerState. A bad
// path is an error, but an archive that cannot be opened or is only partly on disk is passed over
// with the status of the attribute parse.
InstallerStatus FileListParser::ReuseArchive(const char* const* attributes)
{
    if (Inactive())
        return InstallerStatus();
    ArchivePath attribute;
    InstallerStatus status;
    if (!ReadArchivePath(attributes, "reuse", "ReuseArchive", attribute, status))
        return status;
    // The folder comes from preference files the user can write: it must be
    // an absolute folder, and the path must stay inside it.
    Symbols& symbols = Symbols::Get();
    std::string folder =
        symbols.Contains("OriginalInstallPath") ? symbols.Expand("{OriginalInstallPath}") : "";
    // rfind with position 0 looks only at the start of the text, so an empty or relative folder
    // fails the test.
    if (ToNativePath(folder).rfind('/', 0) != 0 || LeavesItsFolder(attribute.path))
    {
        return InstallerStatus(
            FormatText("A reuse archive must lie inside the absolute original install folder: "
                       "\"%s\" in \"%s\". (FileListParser::ReuseArchive)",
                       attribute.path.c_str(), folder.c_str()));
    }
    AppendIfMissing(folder, '\\');
    const std::string full = folder + attribute.path;
    // TakePriority runs before the open, so also for an archive that then fails to open. A taken
    // value of 5 gives 5 - 1999 = -1994 here and 5 - 999 = -994 for a patch archive, which is 1000
    // higher.
    const int priority = static_cast<int>(InstallerState::Get().TakePriority()) - 1999;
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(ToNativePath(full).c_str(), priority, k_parseArchiveFlags, &archive))
        return status;
    HSFILERecord* container = nullptr;
    if (SFileGetArchiveFileHandle(archive, &container))
    {
        // A streamed archive that is not complete on disk is no copy of the
        // installed files.
        const bool partial = Quorvane::Storage::PartialFile::IsPartialFile(container->GetFileHandle());
        // The container handle serves the test alone and is closed whether the archive is then
        // kept or dropped.
        SFileCloseFile(container);
        if (partial)
        {
            SFileCloseArchive(archive);
            return status;
        }
    }
    // From here on InstallerState holds the handle; the returns above either closed it or never
    // had one.
    InstallerState::Get().AddReuseArchive(archive);
    InstallLog::Get().AddLine(FormatText("Loaded reuse archive %s.", full.c_str()));
    return status;
}

// Opens an archive below the bootstrap path and loads its patch list into InstallerState. A bad
// tag or an overlong path is an error; an archive that does not open is passed over without a log
// line.
InstallerStatus FileListParser::PatchArchive(const char* const* attributes)
{
    if (Inactive())
        return InstallerStatus();
    ArchivePath attribute;
    InstallerStatus status;
    if (!ReadArchivePath(attributes, "patch", "PatchArchive", attribute, status))
        return status;
    const std::string bootstrap = GetBootstrapPath();
    // The joined path must fit its buffer whole: a cut path would open
    // another file.
    if (bootstrap.size() + 1 + attribute.path.size() > k_maxPatchPath)
    {
        return InstallerStatus(FormatText("The path of a patch archive is too long: \"%s\". "
                                          "(FileListParser::PatchArchive)",
                                          attribute.path.c_str()));
    }
    // One byte more than the limit, for the terminating null. A bootstrap path of 1000 characters
    // leaves room for 23 more: 1000 + 1 + 23 = 1024, where the 1 is the separator.
    char joined[k_maxPatchPath + 1];
    Quorvane::String::JoinPath(joined, sizeof joined, bootstrap.c_str(), attribute.path.c_str());
    const int priority = static_cast<int>(InstallerState::Get().TakePriority()) - 999;
    HSARCHIVE archive = nullptr;
    if (!SFileOpenArchive(ToNativePath(joined).c_str(), priority, k_parseArchiveFlags, &archive))
        return InstallerStatus();
    InstallerState& state = InstallerState::Get();
    // Loaded before the archive is registered, so that one without a usable list can still be
    // closed here.
    const InstallerStatus loaded = LoadInstallerPatchList(state.GetPatchList(), archive);
    if (loaded.Failed())
    {
        // A patch archive is there for its patch list: without one it is
        // skipped, and the log says why.
        InstallLog::Get().AddLine(
            FormatText("Skipped patch archive %s: its patch list could not be loaded. %s", joined,
                       loaded.message.c_str()));
        SFileCloseArchive(archive);
        return InstallerStatus();
    }
    state.AddPatchArchive(archive);
    InstallLog::Get().AddLine(FormatText("Loaded patch archive %s.", joined));
    return InstallerStatus();
}

// Rewrites a deprecated move as a delete and a repack of one input. With optional=1 it makes
// DeleteFile, OpenRepackTarget, BeginNonfatal, Repack, EndNonfatal and CloseRepackTarget;
// otherwise the two nonfatal operations are absent.
InstallerStatus FileListParser::SynthesizeMoveOp(const char* const* attributes)
{
    // Built before the Inactive() test, so the deprecation is reported even for a tag in a skipped
    // block.
    InstallerStatus warning(
        InstallerStatus::k_warning,
        FormatMessage("The <move> tag is deprecated. (Used on line %d of the installer file "
                      "list.) {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
                      static_cast<int>(GetLineNumber())),
        InstallerStatus::NoAction());
    if (Inactive())
        return warning;
    static const char* const k_names[] = {"from", "to", "optional"};
    std::string values[3];
    std::string unknown;
    // An unknown attribute returns its own error in place of the warning, before any operation is
    // made.
    if (!ReadDeprecated(attributes, k_names, values, unknown))
    {
        return InstallerStatus(FormatMessage(
            "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeMoveOp)",
            unknown.c_str()));
    }
    const std::string& from = values[0];
    const std::string& to = values[1];
    const std::string& optionalText = values[2];
    // The number decides about the nonfatal pair, while the text itself goes on to DeleteFile.
    // Text that is not a number reads as 0.
    const bool optional = std::atoi(optionalText.c_str()) != 0;
    const AttributeList target{{"type", "file"}};
    const AttributeList repack{{"input0", from}, {"to", to}, {"size", "1?"}};
    const AttributeList remove{
        {"type", "file"}, {"path", from}, {"optional", optionalText}, {"__use_source_path__", "1"}};
    const AttributeList none{};
    // The engine gets the operations in this order. A failure does not stop the sequence, so an
    // opening operation is still followed by its closing one.
    InstallerStatus::KeepWorst(warning, CreateOp<K::DeleteFile>(remove.Get()));
    InstallerStatus::KeepWorst(warning, CreateOp<K::OpenRepackTarget>(target.Get()));
    if (optional)
        InstallerStatus::KeepWorst(warning, CreateOp<K::BeginNonfatal>(none.Get()));
    InstallerStatus::KeepWorst(warning, CreateOp<K::Repack>(repack.Get()));
    if (optional)
        InstallerStatus::KeepWorst(warning, CreateOp<K::EndNonfatal>(none.Get()));
    InstallerStatus::KeepWorst(warning, CreateOp<K::CloseRepackTarget>(none.Get()));
    return warning;
}

// Rewrites copy and extract alike as one Repack inside its own file target. As with move, the
// deprecation warning comes back even from a skipped block.
InstallerStatus FileListParser::SynthesizeCopyOp(const char* const* attributes)
{
    InstallerStatus warning(
        InstallerStatus::k_warning,
        FormatMessage("The <copy> and <extract> tags are deprecated. (Used on line %d of the "
                      "installer file list.) {ContactTechSupport} "
                      "(FileListParser::SynthesizeCopyOp)",
                      static_cast<int>(GetLineNumber())),
        InstallerStatus::NoAction());
    if (Inactive())
        return warning;
    // The positions here are the indexes into values below: 0 is from, 3 is type_and_creator, 5 is
    // uninstall.
    static const char* const k_names[] = {"from", "to", "size", "type_and_creator", "conflict", "uninstall"};
    std::string values[6];
    std::string unknown;
    if (!ReadDeprecated(attributes, k_names, values, unknown))
    {
        return InstallerStatus(FormatMessage(
            "Unrecognized attribute \"%s\". {ContactTechSupport} (FileListParser::SynthesizeCopyOp)",
            unknown.c_str()));
    }
    // A value of abc gives type_and_creator/abc. Without a value the text stays empty and
    // AttributeList drops options, rather than passing a prefix with nothing behind it.
    const std::string options =
        values[3].empty() ? std::string() : FormatText("type_and_creator/%s", values[3].c_str());
    const AttributeList target{
        {"type", "file"}, {"conflict", values[4]}, {"uninstall", values[5]}, {"options", options}};
    // The source, destination and size go to Repack; the remaining attributes went to the target
    // that encloses it.
    const AttributeList repack{{"input0", values[0]}, {"to", values[1]}, {"size", values[2]}};
    const AttributeList none{};
    InstallerStatus::KeepWorst(warning, CreateOp<K::OpenRepackTarget>(target.Get()));
    InstallerStatus::KeepWorst(warning, CreateOp<K::Repack>(repack.Get()));
    InstallerStatus::KeepWorst(warning, CreateOp<K::CloseRepackTarget>(none.Get()));
    return warning;
}

// Each load uses a new parser, so no if or dataset left open by an earlier script can skip part of
// this one. The operations stay with the engine after the parser is gone.
InstallerStatus LoadInstallScriptFromArchive(HSARCHIVE archive, const char* name, InstallerEngine& engine)
{
    // Must come before the first tag is read, because the replace tags of a script loaded earlier
    // may have changed the process-wide symbols.
    Symbols::Get().RestoreDefinedSymbols();
    FileListParser parser(engine);
    return parser.LoadXMLFromArchive(archive, name);
}

// Prepares the symbols and the parser just as the archive variant does; only the source of the XML
// differs.
InstallerStatus LoadInstallScriptFromFile(const char* path, InstallerEngine& engine)
{
    Symbols::Get().RestoreDefinedSymbols();
    FileListParser parser(engine);
    return parser.LoadXMLFromFile(path);
}
