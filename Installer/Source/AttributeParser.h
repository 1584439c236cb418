// Attribute tables of install-script elements: one static table per class,
// from attribute name (exact, case-sensitive) to a setter member function of
// the class or of one of its bases. Virtual setters dispatch through the
// object. Parse applies an element's whole attribute list and returns the
// worst of the setters' results; an unknown name is an error that does not
// stop the other attributes.
//
// A class declares its table once, built on first use:
//
//     static const AttributeParser<Copy>& Attributes()
//     {
//         static const AttributeParser<Copy> s_table{{"path", &Copy::SetPath}, {"optional",
//         &Copy::SetOptional}}; return s_table;
//     }
#pragma once

#include "Engine/InstallerStatus.h"
#include "Engine/StringUtils.h"
#include "Quorvane/Sys/Allocator_STL.h"

#include <initializer_list>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

/// A text attribute's value: its brace keys expanded through Symbols.
std::string ExpandedAttribute(const char* value);
/// A boolean attribute's value: true when atoi of the expanded text is not 0
/// (so the word "true" is false).
bool BooleanAttribute(const char* value);

/// Arg is what a setter takes: the value text, or for the element tables of
/// the install-script parser the element's attribute list.
template <class T, class Arg = const char*> class AttributeParser
{
public:
    using Setter = InstallerStatus (T::*)(Arg value);
    struct Entry
    {
        const char* name;
        Setter setter;
    };
    /// The most entries one table holds.
    static constexpr size_t k_capacity = 1024;

    /// Entries in order; declaration stops at the first null name or after
    /// k_capacity entries.
    AttributeParser(std::initializer_list<Entry> entries)
    {
        m_entries.reserve(k_capacity);
        for (const Entry& entry : entries)
        {
            if (entry.name == nullptr || m_entries.size() == k_capacity)
                break;
            m_index.emplace(std::string_view(entry.name), m_entries.size());
            m_entries.push_back(entry);
        }
        m_entries.shrink_to_fit();
    }
    AttributeParser(const AttributeParser&) = delete;
    AttributeParser& operator=(const AttributeParser&) = delete;

    /// Applies one attribute (or, for an element table, handles one element).
    InstallerStatus ParseAttribute(T& object, const char* name, Arg value) const
    {
        const auto found = m_index.find(std::string_view(name != nullptr ? name : ""));
        if (found == m_index.end())
            return InstallerStatus(FormatText("Unrecognized attribute \"%s\". (AttributeParser::Parse)",
                                              name != nullptr ? name : ""));
        if constexpr (std::is_same_v<Arg, const char*>)
            value = value != nullptr ? value : "";
        return (object.*(m_entries[found->second].setter))(value);
    }

    /// Applies every name and value pair up to the null name (a null list
    /// has none); the worst result, merged with KeepWorst.
    InstallerStatus Parse(T& object, const char* const* attributes) const
    {
        InstallerStatus result;
        for (const char* const* pair = attributes; pair != nullptr && pair[0] != nullptr; pair += 2)
            InstallerStatus::KeepWorst(result, ParseAttribute(object, pair[0], pair[1]));
        return result;
    }

    size_t Size() const { return m_entries.size(); }

private:
    std::vector<Entry, Quorvane::Memory::AllocSTL<Entry>> m_entries;
    std::unordered_map<std::string_view, size_t> m_index;
};
