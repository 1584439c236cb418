// Map<K, V>: an open-addressing hash map with linear probing over 64-bit keys,
// and MapString, the 64-bit key made from a text.
//
// Keys and values live together in one slot array from the core allocator, so
// a lookup touches consecutive slots. A slot whose key is k_emptyKey is free;
// that key value can therefore not be stored. The capacity is 0 (no array) or
// a power of two from k_minCapacity up, and the map grows before it is
// three-quarters full, so a probe always ends at a free slot.
//
// No locking: the owner serialises access.
#pragma once

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Types.h"
#include "Quorvane/Util/Hash.h"

#include <concepts>
#include <cstring>
#include <new>
#include <type_traits>
#include <utility>

namespace Quorvane::Util
{
/// A 64-bit key from a text: lookup3 hashlittle2 over the text's bytes with
/// seeds c = 2, b = 1; b forms the high word and c, with its six lowest bits
/// set, the low word. No text gives key 0. Callers wanting case-insensitive
/// keys fold the text first.
template <class T> class MapString
{
    static_assert(std::is_same_v<T, unsigned long long>, "MapString keys are unsigned 64-bit");

public:
    /// The key of text; a null text is keyed as the empty one.
    explicit MapString(const char* text)
    {
        if (text == nullptr)
            text = "";
        uint32 c = 2;
        uint32 b = 1;
        hashlittle2(text, std::strlen(text), &c, &b);
        m_key = (static_cast<T>(b) << 32) | static_cast<T>(c | 0x3Fu);
    }

    /// A key with the given raw value (for the map's free slots and for tests).
    static MapString FromKey(T key)
    {
        MapString result;
        result.m_key = key;
        return result;
    }

    T Key() const { return m_key; }
    bool operator==(const MapString& other) const { return m_key == other.m_key; }

private:
    MapString() = default;
    T m_key = 0;
};

/// How a map reads and makes the raw 64-bit value of a key: key types with
/// Key()/FromKey() (such as MapString), or plain integers.
template <class K> struct MapKeyTraits
{
    static uint64 Raw(const K& key) { return static_cast<uint64>(key.Key()); }
    static K Make(uint64 raw) { return K::FromKey(raw); }
};

template <std::integral K> struct MapKeyTraits<K>
{
    static uint64 Raw(K key) { return static_cast<uint64>(key); }
    static K Make(uint64 raw) { return static_cast<K>(raw); }
};

template <class K, class V, unsigned long long k_emptyKey = 0, int k_minCapacity = 8> class Map
{
    static_assert(k_minCapacity > 0 && (k_minCapacity & (k_minCapacity - 1)) == 0,
                  "the smallest capacity is a power of two");
    using Traits = MapKeyTraits<K>;

public:
    /// One slot: the key (k_emptyKey when free) and its value.
    struct Slot
    {
        K key;
        V value;
    };

    /// The largest capacity a map can reach.
    static constexpr int k_maxCapacity = 1 << 30;

    Map() = default;
    Map(const Map&) = delete;
    Map& operator=(const Map&) = delete;
    Map(Map&& other) noexcept
        : m_slots(std::exchange(other.m_slots, nullptr)), m_used(std::exchange(other.m_used, 0)),
          m_capacity(std::exchange(other.m_capacity, 0))
    {
    }
    Map& operator=(Map&& other) noexcept
    {
        if (this != &other)
        {
            Empty();
            m_slots = std::exchange(other.m_slots, nullptr);
            m_used = std::exchange(other.m_used, 0);
            m_capacity = std::exchange(other.m_capacity, 0);
        }
        return *this;
    }
    ~Map() { Empty(); }

    /// True with the slot's index when key is present; false with the index of
    /// the free slot where it would go when absent; false with index untouched
    /// when the map has no slots.
    bool FindSlot(const K& key, int& index) const
    {
        if (m_capacity == 0)
            return false;
        const uint64 raw = Traits::Raw(key);
        const uint32 mask = static_cast<uint32>(m_capacity - 1);
        uint32 at = static_cast<uint32>(raw) & mask;
        // At most one pass over the array: a table with no free slot cannot
        // arise through this interface, but it must not make a lookup spin.
        for (int probes = 0; probes < m_capacity; ++probes)
        {
            const uint64 slotKey = Traits::Raw(m_slots[at].key);
            if (slotKey == k_emptyKey)
            {
                index = static_cast<int>(at);
                return false;
            }
            if (slotKey == raw)
            {
                index = static_cast<int>(at);
                return true;
            }
            at = (at + 1) & mask;
        }
        index = -1;
        return false;
    }

    /// True and a copy of the value in out when key is present.
    bool Find(const K& key, V& out) const
    {
        int index;
        if (!FindSlot(key, index))
            return false;
        out = m_slots[index].value;
        return true;
    }

    /// True when key is present.
    bool Contains(const K& key) const
    {
        int index;
        return FindSlot(key, index);
    }

    /// Inserts key with value. False when the key is present already (its value
    /// is kept) or is the free-slot key.
    bool Insert(const K& key, const V& value)
    {
        Grow();
        if (Traits::Raw(key) == k_emptyKey)
            return false;
        int index = -1;
        if (FindSlot(key, index))
            return false;
        QVN_ASSERT(m_used < m_capacity);
        if (m_used >= m_capacity || index < 0)
            return false;
        ++m_used;
        m_slots[index].key = key;
        m_slots[index].value = value;
        return true;
    }

    /// Removes key; false when it was absent. The entries after it in its
    /// probe run move back, so every remaining key stays reachable without
    /// markers for removed slots.
    bool Erase(const K& key)
    {
        int found;
        if (!FindSlot(key, found))
            return false;
        const uint32 mask = static_cast<uint32>(m_capacity - 1);
        uint32 hole = static_cast<uint32>(found);
        for (uint32 at = (hole + 1) & mask;; at = (at + 1) & mask)
        {
            const uint64 raw = Traits::Raw(m_slots[at].key);
            if (raw == k_emptyKey)
                break;
            // An entry may fill the hole unless its home slot lies cyclically
            // after the hole and at or before its own slot.
            const uint32 home = static_cast<uint32>(raw) & mask;
            const uint32 distanceHome = (at - home) & mask;
            const uint32 distanceHole = (at - hole) & mask;
            if (distanceHome >= distanceHole)
            {
                m_slots[hole].key = std::move(m_slots[at].key);
                m_slots[hole].value = std::move(m_slots[at].value);
                hole = at;
            }
        }
        m_slots[hole].key = Traits::Make(k_emptyKey);
        m_slots[hole].value = V();
        --m_used;
        return true;
    }

    /// Doubles the capacity (k_minCapacity for an empty map) once the map holds
    /// three quarters of it; true when it resized.
    bool Grow()
    {
        if (m_used < (m_capacity * 3) / 4)
            return false;
        if (m_capacity >= k_maxCapacity)
            Quorvane::Debug::Fatal("Out of memory\n");
        Resize(m_capacity * 2 > k_minCapacity ? m_capacity * 2 : k_minCapacity);
        return true;
    }

    /// Moves every entry into a new slot array of at least size slots (rounded
    /// up to a power of two, k_minCapacity at least). size must exceed the
    /// number of entries.
    void Resize(int size)
    {
        QVN_ASSERT(size > 0);
        QVN_ASSERT(size > m_used);
        if (size <= 0 || size <= m_used)
            return;
        if (size > k_maxCapacity)
            Quorvane::Debug::Fatal("Out of memory\n");
        int capacity = k_minCapacity;
        while (capacity < size)
            capacity *= 2;

        Slot* oldSlots = m_slots;
        const int oldCapacity = m_capacity;
        m_slots = NewSlots(capacity);
        m_capacity = capacity;
        m_used = 0;
        if (oldSlots != nullptr)
        {
            Migrate(oldSlots, oldCapacity);
            FreeSlots(oldSlots, oldCapacity);
        }
    }

    /// Clears every slot and frees the array: no entries, capacity 0.
    void Empty()
    {
        FreeSlots(m_slots, m_capacity);
        m_slots = nullptr;
        m_used = 0;
        m_capacity = 0;
    }

    /// The number of entries.
    int Count() const { return m_used; }
    /// The number of slots.
    int Capacity() const { return m_capacity; }

    /// Calls fn(key, value) for every entry, in slot order.
    template <class F> void ForEach(F&& fn) const
    {
        for (int i = 0; i < m_capacity; ++i)
        {
            if (Traits::Raw(m_slots[i].key) != k_emptyKey)
                fn(m_slots[i].key, m_slots[i].value);
        }
    }

private:
    /// Reinserts every occupied slot of the old array; returns how many.
    int Migrate(Slot* oldSlots, int oldCapacity)
    {
        int moved = 0;
        for (int i = 0; i < oldCapacity; ++i)
        {
            if (Traits::Raw(oldSlots[i].key) == k_emptyKey)
                continue;
            int index = -1;
            const bool found = FindSlot(oldSlots[i].key, index);
            QVN_ASSERT(!found);
            if (found || index < 0)
                continue;
            m_slots[index].key = std::move(oldSlots[i].key);
            m_slots[index].value = std::move(oldSlots[i].value);
            oldSlots[i].key = Traits::Make(k_emptyKey);
            ++m_used;
            ++moved;
        }
        return moved;
    }

    static Slot* NewSlots(int capacity)
    {
        void* block = Quorvane::Memory::Allocate(static_cast<size_t>(capacity) * sizeof(Slot));
        Slot* slots = static_cast<Slot*>(block);
        for (int i = 0; i < capacity; ++i)
            new (&slots[i]) Slot{Traits::Make(k_emptyKey), V()};
        return slots;
    }

    static void FreeSlots(Slot* slots, int capacity)
    {
        if (slots == nullptr)
            return;
        for (int i = 0; i < capacity; ++i)
            slots[i].~Slot();
        Quorvane::Memory::Free(slots);
    }

    Slot* m_slots = nullptr;
    int32 m_used = 0;
    int32 m_capacity = 0;
};
} // namespace Quorvane::Util
