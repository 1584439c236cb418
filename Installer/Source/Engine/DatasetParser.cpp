/*
 * Tracks the open dataset tags as a stack and works out, on each open and close, whether the
 * script inside them applies. The attributes of a tag reach its entry through m_pending, then
 * Recompute gathers the names for IsDatasetSelected.
 */
#include "Engine/DatasetParser.h"

#include "AttributeParser.h"
#include "Detection/DatasetSelection.h"

namespace
{
const AttributeParser<DatasetParser>& DatasetAttributes()
{
    static const AttributeParser<DatasetParser> s_table{{"name", &DatasetParser::AddName}};
    return s_table;
}
} // namespace

InstallerStatus DatasetParser::AddName(const char* value)
{
    if (m_pending != nullptr)
    {
        m_pending->name = value != nullptr ? value : "";
        // An empty name still counts as given.
        m_pending->valid = true;
    }
    return InstallerStatus();
}

void DatasetParser::Recompute()
{
    m_names.clear();
    for (const Entry& entry : m_open)
    {
        if (!entry.valid)
        {
            // A block that failed to open applies to nothing.
            m_included = false;
            // The names gathered so far stay in m_names, without those of this block or deeper
            // ones.
            return;
        }
        m_names.push_back(entry.name);
    }
    m_included = m_names.empty() || IsDatasetSelected(m_names);
}

InstallerStatus DatasetParser::Dataset(const char* const* attributes)
{
    m_open.emplace_back();
    // Points into m_open, so it must be cleared before another push can move the entries.
    m_pending = &m_open.back();
    InstallerStatus status = DatasetAttributes().Parse(*this, attributes);
    const bool named = m_pending->valid;
    m_pending = nullptr;
    if (!named)
    {
        InstallerStatus::KeepWorst(
            status, InstallerStatus("A dataset tag is missing its name. (DatasetParser::Dataset)"));
    }
    if (status.Failed())
        m_open.back().valid = false;
    Recompute();
    return status;
}

InstallerStatus DatasetParser::EndDataset(const char* const*)
{
    if (!m_open.empty())
        m_open.pop_back();
    Recompute();
    return InstallerStatus();
}
