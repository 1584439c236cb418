// The module registry. It allocates nothing: records, dependency links, names
// and the name hash live in fixed static tables, so modules can register
// before the memory module starts and shut down after it has gone.

#include "System/Using/Using.h"

#include "Quorvane/Debug.h"
#include "Quorvane/String.h"

#include <cstdio>
#include <cstring>

namespace System_Using
{
namespace String = Quorvane::String;
using Quorvane::int16;
using Quorvane::uint32;

namespace
{
// Indexed by module id. Records are handed out in order and never move, so pointers into the table
// stay valid.
UseRecord use[USING_MAX];
int16 s_NextUsingID;
Depends s_depends[DEPENDS_MAX];
int s_dependsCount;
char s_UsingNames[STRINGPOOL_SIZE];
char* s_UsingNamesTail;
// Static zero-initialisation already makes this an empty table, because hash 0 marks a free entry;
// no constructor has to run before the first module registers.
Hash s_Using;

// Unlike Intern, creates no record for an unknown name, so queries leave the registry unchanged.
UseRecord* Lookup(const char* name)
{
    int16 id;
    return s_Using.Find(name, &id) ? &use[id] : nullptr;
}

// Depth-first walk over the dependency links. A visited module that is still on the current path
// closes a cycle; one that is visited but off the path was merely reached by two routes, as when A
// needs B and C and both need D.
void DFS(int16 id, bool* visited, bool* onPath)
{
    visited[id] = true;
    onPath[id] = true;
    for (Depends* link = use[id].depends; link != nullptr; link = link->next)
    {
        if (!visited[link->id])
        {
            DFS(link->id, visited, onPath);
        }
        else if (onPath[link->id])
        {
            char text[1024];
            std::snprintf(text, sizeof(text), "Cycle involving %s\n", use[id].name);
            Quorvane::Debug::Fatal(text);
        }
    }
    onPath[id] = false;
}
} // namespace

// Never returns 0, which the table reserves for free entries.
uint32 Hash::Hash32(const char* name)
{
    uint32 h = 16777619u;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p)
    {
        h = (h ^ *p) * 16777619u;
    }
    return h == 0 ? 1 : h;
}

// Linear probing from the hash's low six bits, wrapping from entry 63 to 0. Entries hold no name,
// so an equal 32-bit hash counts as a match. On a miss, the slot is the free entry where Insert
// may write.
bool Hash::FindSlot(const char* name, int* slot) const
{
    const uint32 h = Hash32(name);
    int i = static_cast<int>(h & (HASH_SIZE - 1));
    for (int probes = 0; probes < HASH_SIZE; ++probes)
    {
        if (m_entries[i].hash == h)
        {
            *slot = i;
            return true;
        }
        if (m_entries[i].hash == 0)
        {
            *slot = i;
            return false;
        }
        i = (i + 1) & (HASH_SIZE - 1);
    }
    *slot = -1; // full and absent
    return false;
}

bool Hash::Insert(const char* name, int16 id)
{
    int slot;
    if (FindSlot(name, &slot))
    {
        return false;
    }
    QVN_ASSERT(m_used < HASH_SIZE);
    if (slot < 0 || m_used >= HASH_SIZE)
    {
        return false;
    }
    m_entries[slot].hash = Hash32(name);
    m_entries[slot].id = id;
    ++m_used;
    return true;
}

bool Hash::Find(const char* name, int16* id) const
{
    int slot;
    if (!FindSlot(name, &slot))
    {
        return false;
    }
    *id = m_entries[slot].id;
    return true;
}

bool Hash::Next(int* slot, int16* id) const
{
    for (int i = *slot + 1; i < HASH_SIZE; ++i)
    {
        if (m_entries[i].hash != 0)
        {
            *slot = i;
            *id = m_entries[i].id;
            return true;
        }
    }
    *slot = HASH_SIZE;
    return false;
}

void RegisterNull() {}

// A new record starts with no users and RegisterNull as its procedure, so it counts as armed even
// before Register is called.
UseRecord* Intern(const char* name)
{
    int16 ID;
    if (!s_Using.Find(name, &ID))
    {
        QVN_ASSERT(s_NextUsingID < USING_MAX);
        if (s_NextUsingID >= USING_MAX)
        {
            // The handler returned: fold the surplus module onto the last
            // record rather than write past the table.
            return &use[USING_MAX - 1];
        }
        ID = s_NextUsingID++;
        UseRecord& rec = use[ID];
        if (s_UsingNamesTail == nullptr)
        {
            s_UsingNamesTail = s_UsingNames;
        }
        QVN_ASSERT(s_UsingNamesTail + String::Length(name) + 1 - s_UsingNames <= STRINGPOOL_SIZE);
        // Copy up to the pool's last byte and always terminate; a cut name
        // leaves the tail on the last byte, so later names stay in bounds.
        char* const last = s_UsingNames + STRINGPOOL_SIZE - 1;
        const size_t room = static_cast<size_t>(last - s_UsingNamesTail);
        const size_t length = std::strlen(name);
        const size_t n = length < room ? length : room;
        std::memcpy(s_UsingNamesTail, name, n);
        s_UsingNamesTail[n] = '\0';
        rec.name = s_UsingNamesTail;
        // For example, "Time" copied at offset 0 moves the tail to 5. With 3 bytes of room,
        // "Debug" is kept as "Deb" and the tail stays on the final terminator.
        s_UsingNamesTail = n < room ? s_UsingNamesTail + n + 1 : last;
        rec.id = ID;
        rec.useCount = 0;
        rec.shutdown = RegisterNull;
        rec.dependsCount = 0;
        rec.depends = nullptr;
        s_Using.Insert(name, ID);
    }
    QVN_ASSERT(String::Equal(name, use[ID].name));
    return &use[ID];
}

// Only links reachable from this module are walked. That is enough after DependsOn, since a cycle
// closed by a new link must pass through the module that owns the link.
void CheckCycle(int16 id)
{
    bool visited[USING_MAX] = {};
    bool onPath[USING_MAX] = {};
    DFS(id, visited, onPath);
}

// If A depends on B and loses its last user, A's procedure runs and its link to B is released. B
// may then be due, but its slot may already have been passed, so passes repeat until one runs
// nothing.
void ShutdownAny()
{
    bool ran;
    do
    {
        ran = false;
        int slot = -1;
        int16 id;
        while (s_Using.Next(&slot, &id))
        {
            UseRecord& rec = use[id];
            if (rec.shutdown == nullptr || rec.useCount > 0)
            {
                continue;
            }
            Quorvane::Using::ShutdownProc proc = rec.shutdown;
            // Disarmed before the call, so a procedure that itself calls StopUsing, and so
            // re-enters this function, is not run twice.
            rec.shutdown = nullptr;
            proc();
            // Released only after the procedure has returned, so the dependencies are still
            // counted as in use while it runs.
            for (Depends* link = rec.depends; link != nullptr; link = link->next)
            {
                --use[link->id].useCount;
            }
            rec.dependsCount = 0;
            rec.depends = nullptr;
            ran = true;
        }
    } while (ran);
}

// StopUsing can take a count below zero, so a small negative result is a real count and not the
// unknown mark.
int GetUseCount(const char* name)
{
    const UseRecord* rec = Lookup(name);
    return rec ? rec->useCount : -1000;
}

bool IsArmed(const char* name)
{
    const UseRecord* rec = Lookup(name);
    return rec != nullptr && rec->shutdown != nullptr;
}

int GetDependsCount(const char* name)
{
    const UseRecord* rec = Lookup(name);
    return rec ? rec->dependsCount : 0;
}
} // namespace System_Using

namespace Quorvane::Using
{
using namespace System_Using;

void StartUsing(const char* name)
{
    UseRecord* rec = Intern(name);
    ++rec->useCount;
    CheckCycle(rec->id);
}

// The sweep covers the whole registry: a registered module without users is shut down here even
// when another name was released.
void StopUsing(const char* name)
{
    UseRecord* rec = Intern(name);
    --rec->useCount;
    ShutdownAny();
}

void Register(const char* name, ShutdownProc proc)
{
    UseRecord* rec = Intern(name);
    rec->shutdown = proc;
    CheckCycle(rec->id);
}

void DependsOn(const char* name, const char* dependency)
{
    UseRecord* rec = Intern(name);
    UseRecord* dep = Intern(dependency);
    // Points at the link field to fill, so an empty list and an append need no separate cases.
    Depends** tail = &rec->depends;
    for (; *tail != nullptr; tail = &(*tail)->next)
    {
        if ((*tail)->id == dep->id)
        {
            // A repeated dependency must not count again, because ShutdownAny gives back one use
            // per link.
            return;
        }
    }
    QVN_ASSERT(s_dependsCount < DEPENDS_MAX);
    if (s_dependsCount >= DEPENDS_MAX)
    {
        return;
    }
    Depends* link = &s_depends[s_dependsCount++];
    link->id = dep->id;
    link->next = nullptr;
    *tail = link;
    ++rec->dependsCount;
    // The link itself is a use, which keeps the dependency up until the dependent module has shut
    // down.
    ++dep->useCount;
    CheckCycle(rec->id);
}

ScopedUse::ScopedUse(const char* name, ShutdownProc proc) : m_name(name)
{
    StartUsing(name);
    Register(name, proc);
}

// Shutdown procedures, of this module or others that become due, run inside this destructor.
ScopedUse::~ScopedUse()
{
    StopUsing(m_name);
}
} // namespace Quorvane::Using
