// Key strings and the hash, equality and ordering functors that the core's
// maps and hash sets are built with.
//
// A key string either borrows its characters (the owner keeps them alive for
// as long as the key and every copy of it is used) or shares one
// reference-counted copy of them. Copies of a shared key share the same block;
// the count is atomic, so keys sharing a block may be copied and destroyed on
// several threads at once. Keys are not interned: two CreatePersistent calls of
// one text make two blocks.
//
// Case-insensitive forms fold ASCII letters only, independent of the C locale,
// so that equal texts always hash alike (the hashes are Hash32 and Hash32I).
// A standard string takes part through its character pointer: its text ends at
// the first zero character.
#pragma once

#include "Quorvane/Sys/Allocator_STL.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_set>

namespace System_STL
{
/// Hash32 / Hash32I of a text; a null text hashes as the empty one.
Quorvane::uint32 HashText(const char* text);
Quorvane::uint32 HashTextI(const char* text);
/// Byte-wise equality; false when either side is null (also both).
bool EqualText(const char* a, const char* b);
/// As EqualText, folding ASCII letters.
bool EqualTextI(const char* a, const char* b);
/// Strict order: false for the same pointer, a null left side orders before
/// anything else, a null right side is never greater; otherwise strcmp < 0.
bool LessText(const char* a, const char* b);
/// As LessText, comparing ASCII letters as lower case (the order of strcasecmp
/// in the C locale).
bool LessTextI(const char* a, const char* b);

/// True for char and const char (pointers to them are texts, not addresses).
template <class T> inline constexpr bool k_isChar = std::is_same_v<std::remove_cv_t<T>, char>;
} // namespace System_STL

namespace Quorvane::STL
{
/// The shared copy behind persistent key strings: one block from the core
/// allocator holding a reference count and the characters with their
/// terminator.
class PersistentString
{
public:
    /// A new block with count 1 holding a copy of text (null copies as empty).
    static PersistentString* Create(const char* text);

    /// Adds one reference.
    void Acquire() { m_count.fetch_add(1, std::memory_order_relaxed); }
    /// Drops one reference; the block is freed when the last one goes.
    void Release();

    /// The characters, zero-terminated.
    const char* Text() const { return reinterpret_cast<const char*>(this + 1); }
    /// The current count (a snapshot when other threads share the block).
    uint32 RefCount() const { return m_count.load(std::memory_order_relaxed); }

    PersistentString(const PersistentString&) = delete;
    PersistentString& operator=(const PersistentString&) = delete;

private:
    PersistentString() = default;
    ~PersistentString() = default;

    std::atomic<uint32> m_count{1};
    // the characters follow the count in the same block
};

/// A map key over a text: case-sensitive for KeyString_<false>,
/// ASCII-case-insensitive for KeyString_<true>. Its text is never null.
template <bool k_caseInsensitive> class KeyString_
{
public:
    using PersistentString = Quorvane::STL::PersistentString;

    /// Hash32 (Hash32I for the case-insensitive form) of the text.
    struct HashFn
    {
        size_t operator()(const KeyString_& key) const
        {
            return k_caseInsensitive ? System_STL::HashTextI(key.m_text) : System_STL::HashText(key.m_text);
        }
    };

    /// The empty text, borrowed.
    KeyString_() = default;
    /// Borrows text; null borrows the empty text.
    explicit KeyString_(const char* text) : m_text(text != nullptr ? text : "") {}
    /// Takes over one reference to persistent (the count is not raised); null
    /// gives the empty borrowed key.
    explicit KeyString_(PersistentString* persistent)
        : m_text(persistent != nullptr ? persistent->Text() : ""), m_persistent(persistent)
    {
    }

    KeyString_(const KeyString_& other) { Copy(other); }
    KeyString_(KeyString_&& other) noexcept : m_text(other.m_text), m_persistent(other.m_persistent)
    {
        other.m_text = "";
        other.m_persistent = nullptr;
    }
    KeyString_& operator=(const KeyString_& other)
    {
        if (this != &other)
            Copy(other);
        return *this;
    }
    KeyString_& operator=(KeyString_&& other) noexcept
    {
        if (this != &other)
        {
            PersistentString* old = m_persistent;
            m_text = other.m_text;
            m_persistent = other.m_persistent;
            other.m_text = "";
            other.m_persistent = nullptr;
            if (old != nullptr)
                old->Release();
        }
        return *this;
    }
    ~KeyString_()
    {
        if (m_persistent != nullptr)
            m_persistent->Release();
    }

    /// A key that borrows text.
    static KeyString_ CreateNoCopy(const char* text) { return KeyString_(text); }
    /// A key that borrows the string's current buffer (valid until the string changes).
    template <class A>
    static KeyString_ CreateNoCopy(const std::basic_string<char, std::char_traits<char>, A>& s)
    {
        return KeyString_(s.c_str());
    }
    /// A key holding its own shared copy of text.
    static KeyString_ CreatePersistent(const char* text)
    {
        return KeyString_(PersistentString::Create(text));
    }
    template <class A>
    static KeyString_ CreatePersistent(const std::basic_string<char, std::char_traits<char>, A>& s)
    {
        return CreatePersistent(s.c_str());
    }

    /// Shares other's copy (or borrows its text when it has none), then drops
    /// the copy this key held. The new reference is taken before the old one
    /// is dropped, so copying between two keys of one block never frees it.
    void Copy(const KeyString_& other)
    {
        PersistentString* old = m_persistent;
        if (other.m_persistent != nullptr)
            other.m_persistent->Acquire();
        m_persistent = other.m_persistent;
        m_text = other.m_text;
        if (old != nullptr)
            old->Release();
    }

    const char* c_str() const { return m_text; }
    size_t length() const { return std::char_traits<char>::length(m_text); }
    /// The shared copy this key holds, or null when it borrows.
    PersistentString* GetPersistent() const { return m_persistent; }

    bool operator==(const KeyString_& other) const
    {
        return k_caseInsensitive ? System_STL::EqualTextI(m_text, other.m_text)
                                 : System_STL::EqualText(m_text, other.m_text);
    }
    bool operator<(const KeyString_& other) const
    {
        return k_caseInsensitive ? System_STL::LessTextI(m_text, other.m_text)
                                 : System_STL::LessText(m_text, other.m_text);
    }

private:
    const char* m_text = "";
    PersistentString* m_persistent = nullptr;
};

/// Case-sensitive hashes: Hash32 of a text; pointers by address; 64-bit values
/// by their low word.
struct HashFn
{
    size_t operator()(const char* s) const { return System_STL::HashText(s); }
    size_t operator()(char* s) const { return System_STL::HashText(s); }
    size_t operator()(const std::string& s) const { return System_STL::HashText(s.c_str()); }
    size_t operator()(const Quorvane::STL::string& s) const { return System_STL::HashText(s.c_str()); }
    size_t operator()(const KeyString_<false>& key) const { return KeyString_<false>::HashFn()(key); }
    /// The address times 0x9E3779B1, modulo 2^32.
    template <class T>
    requires(!System_STL::k_isChar<T>) size_t operator()(T* p) const
    {
        return static_cast<uint32>(reinterpret_cast<std::uintptr_t>(p) * 0x9E3779B1u);
    }
    /// The low 32 bits of the value.
    size_t operator()(long long value) const
    {
        return static_cast<uint32>(static_cast<unsigned long long>(value));
    }
};

/// Hash32I of a text.
struct CaseInsensitiveHashFn
{
    size_t operator()(const char* s) const { return System_STL::HashTextI(s); }
    size_t operator()(char* s) const { return System_STL::HashTextI(s); }
    size_t operator()(const std::string& s) const { return System_STL::HashTextI(s.c_str()); }
    size_t operator()(const Quorvane::STL::string& s) const { return System_STL::HashTextI(s.c_str()); }
    size_t operator()(const KeyString_<true>& key) const { return KeyString_<true>::HashFn()(key); }
};

/// Texts are equal when both exist and strcmp finds them equal; pointers of
/// other types are equal when they are the same address.
struct EqualFn
{
    bool operator()(const char* a, const char* b) const { return System_STL::EqualText(a, b); }
    bool operator()(char* a, char* b) const { return System_STL::EqualText(a, b); }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return System_STL::EqualText(a.c_str(), b.c_str());
    }
    bool operator()(const Quorvane::STL::string& a, const Quorvane::STL::string& b) const
    {
        return System_STL::EqualText(a.c_str(), b.c_str());
    }
    bool operator()(const KeyString_<false>& a, const KeyString_<false>& b) const { return a == b; }
    template <class T>
    requires(!System_STL::k_isChar<T>) bool operator()(T* a, T* b) const { return a == b; }
    bool operator()(long long a, long long b) const { return a == b; }
};

/// As EqualFn for texts, ignoring ASCII case.
struct CaseInsensitiveEqualFn
{
    bool operator()(const char* a, const char* b) const { return System_STL::EqualTextI(a, b); }
    bool operator()(char* a, char* b) const { return System_STL::EqualTextI(a, b); }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return System_STL::EqualTextI(a.c_str(), b.c_str());
    }
    bool operator()(const Quorvane::STL::string& a, const Quorvane::STL::string& b) const
    {
        return System_STL::EqualTextI(a.c_str(), b.c_str());
    }
    bool operator()(const KeyString_<true>& a, const KeyString_<true>& b) const { return a == b; }
};

/// Strict text order (see System_STL::LessText); pointers of other types by address.
struct LessFn
{
    bool operator()(const char* a, const char* b) const { return System_STL::LessText(a, b); }
    bool operator()(char* a, char* b) const { return System_STL::LessText(a, b); }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return System_STL::LessText(a.c_str(), b.c_str());
    }
    bool operator()(const Quorvane::STL::string& a, const Quorvane::STL::string& b) const
    {
        return System_STL::LessText(a.c_str(), b.c_str());
    }
    bool operator()(const KeyString_<false>& a, const KeyString_<false>& b) const { return a < b; }
    template <class T>
    requires(!System_STL::k_isChar<T>) bool operator()(T* a, T* b) const { return std::less<T*>()(a, b); }
    bool operator()(long long a, long long b) const { return a < b; }
};

/// As LessFn for texts, ignoring ASCII case.
struct CaseInsensitiveLessFn
{
    bool operator()(const char* a, const char* b) const { return System_STL::LessTextI(a, b); }
    bool operator()(char* a, char* b) const { return System_STL::LessTextI(a, b); }
    bool operator()(const std::string& a, const std::string& b) const
    {
        return System_STL::LessTextI(a.c_str(), b.c_str());
    }
    bool operator()(const Quorvane::STL::string& a, const Quorvane::STL::string& b) const
    {
        return System_STL::LessTextI(a.c_str(), b.c_str());
    }
    bool operator()(const KeyString_<true>& a, const KeyString_<true>& b) const { return a < b; }
};

/// The comparator of case-insensitive ordered maps (for example, names to numbers).
using CaseInsensitive = CaseInsensitiveLessFn;

/// A chained hash set over T with the core's functors, made with a hint of 8
/// buckets. Less is carried for callers that sort the elements.
template <class T, class Hash = HashFn, class Equal = EqualFn, class Less = LessFn,
          class Alloc = std::allocator<T>>
class HashSet : public std::unordered_set<T, Hash, Equal, Alloc>
{
    using Base = std::unordered_set<T, Hash, Equal, Alloc>;

public:
    using key_compare = Less;
    static constexpr typename Base::size_type k_initialBuckets = 8;

    HashSet() : Base(k_initialBuckets) {}
    using Base::Base;
};
} // namespace Quorvane::STL
