// The process-wide file-system stack: dispatch, the lazy initialiser and the
// operations that push, pop, hoist, switch and replace layers.

#include "Quorvane/Debug.h"
#include "Quorvane/Memory.h"
#include "System/File/FilePriv.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace System_File::Stacked
{
namespace
{
using Func = Filesystem::Func;

constexpr Func Filesystem::*k_slots[Op::count] = {
    &Filesystem::cd,           &Filesystem::close,        &Filesystem::create,       &Filesystem::cwd,
    &Filesystem::dirwalk,      &Filesystem::exists,       &Filesystem::flush,        &Filesystem::getfileinfo,
    &Filesystem::getfreespace, &Filesystem::getpos,       &Filesystem::getrootchars, &Filesystem::isabspath,
    &Filesystem::isreadonly,   &Filesystem::makeabspath,  &Filesystem::mkdir,        &Filesystem::move,
    &Filesystem::copy,         &Filesystem::open,         &Filesystem::read,         &Filesystem::readp,
    &Filesystem::rmdir,        &Filesystem::setcachemode, &Filesystem::seteof,       &Filesystem::setfileinfo,
    &Filesystem::setpos,       &Filesystem::unlink,       &Filesystem::write,        &Filesystem::writep,
    &Filesystem::shutdown,
};

// The top record. Readers on every thread load it; it only changes while the
// stack is quiet, or under s_initMutex in the lazy initialiser.
std::atomic<Filesystem*> s_manager{&s_fileinit};
// Serialises the first call's initialisation when several threads make their
// first file call at once.
std::mutex s_initMutex;

// Which slots each pushed record had filled from below, so that its pop can
// give the records below their own functions back. Never destroyed: the stack
// is torn down by exit handlers that may run after this file's statics.
std::vector<std::pair<Filesystem*, Quorvane::uint32>>& Hoisted()
{
    static auto* s_hoisted = new std::vector<std::pair<Filesystem*, Quorvane::uint32>>;
    return *s_hoisted;
}

bool IsStaticTable(const Filesystem* record)
{
    return record == &s_fileinit || record == &s_nullstack || record == &s_basestack ||
           record == &s_latencystack;
}

Filesystem* CopyRecord(const Filesystem* table)
{
    void* block = Quorvane::Memory::RawAlloc(sizeof(Filesystem));
    if (block == nullptr)
        System_Memory::OutOfMemory(__FILE__, __LINE__);
    std::memcpy(block, table, sizeof(Filesystem));
    return static_cast<Filesystem*>(block);
}

void ForgetHoists(Filesystem* record)
{
    auto& hoisted = Hoisted();
    for (auto it = hoisted.begin(); it != hoisted.end(); ++it)
    {
        if (it->first == record)
        {
            hoisted.erase(it);
            return;
        }
    }
}

void FreeRecord(Filesystem* record)
{
    if (IsStaticTable(record))
        return;
    ForgetHoists(record);
    Quorvane::Memory::RawFree(record);
}

// Builds null layer + POSIX layer when the stack is still the initialiser.
// The chain is complete before it is published, so a thread that makes its
// first call meanwhile never sees half a stack. Called with s_initMutex held.
void InitialiseLocked()
{
    if (s_manager.load(std::memory_order_acquire) != &s_fileinit)
        return;
    Filesystem* null = CopyRecord(&s_nullstack);
    null->next = nullptr;
    Filesystem* base = CopyRecord(&s_basestack);
    base->next = null;
    for (int op = 0; op < Op::count; ++op)
        Hoist(base, op);
    s_manager.store(base, std::memory_order_release);
}

void EnsureInitialised()
{
    if (s_manager.load(std::memory_order_acquire) != &s_fileinit)
        return;
    {
        std::lock_guard<std::mutex> hold(s_initMutex);
        InitialiseLocked();
    }
    System_File::EnsureModulesRegistered();
}

// Gives every record below top the entry of the record above it for op:
// the reverse of Hoist.
void Unhoist(Filesystem* top, int op)
{
    Func carried = *Slot(top, op);
    for (Filesystem* record = top->next; record != nullptr; record = record->next)
    {
        Func own = *Slot(record, op);
        *Slot(record, op) = carried;
        carried = own;
    }
}
} // namespace

Filesystem s_fileinit = {
    &s_fileinit, nullptr,   file_init, file_init, file_init, file_init, file_init, file_init,
    file_init,   file_init, file_init, file_init, file_init, file_init, file_init, file_init,
    file_init,   file_init, file_init, file_init, file_init, file_init, file_init, file_init,
    file_init,   file_init, file_init, file_init, file_init, file_init, file_init,
};

Filesystem::Func* Slot(Filesystem* layer, int op)
{
    if (layer == nullptr || op < 0 || op >= Op::count)
        return nullptr;
    return &(layer->*k_slots[op]);
}

bool Dispatch(FileParms* parms)
{
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    if (top == nullptr || parms->op < 0 || parms->op >= Op::count)
        return false;
    const Func func = top->*k_slots[parms->op];
    return func != nullptr && func(top, parms);
}

bool Forward(Filesystem* layer, FileParms* parms)
{
    Filesystem* next = layer->next;
    if (next == nullptr || parms->op < 0 || parms->op >= Op::count)
        return false;
    const Func func = next->*k_slots[parms->op];
    return func != nullptr && func(next, parms);
}

bool Execute(Filesystem* layer, FileParms* parms)
{
    if (layer == nullptr)
    {
        Quorvane::Debug::Assert("mgr != NULL", __FILE__, __LINE__);
        return false;
    }
    Func* slot = Slot(layer, parms->op);
    if (slot == nullptr || *slot == nullptr)
    {
        Quorvane::Debug::Assert("func != NULL", __FILE__, __LINE__);
        return false;
    }
    return (*slot)(layer, parms);
}

bool file_init(Filesystem*, FileParms* parms)
{
    EnsureInitialised();
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    // A stack that still is the initialiser would loop; it cannot be after
    // EnsureInitialised, unless a Reset raced this call.
    if (top == &s_fileinit)
        return false;
    return Dispatch(parms);
}

Filesystem* Push(Filesystem* table)
{
    EnsureInitialised();
    Filesystem* record = CopyRecord(table);
    record->next = s_manager.load(std::memory_order_acquire);
    Quorvane::uint32 hoisted = 0;
    for (int op = 0; op < Op::count; ++op)
    {
        if (*Slot(record, op) == nullptr)
            hoisted |= 1u << op;
        // The same as HoistAll once the record is on top; done first so that
        // the new top never shows an empty slot.
        Hoist(record, op);
    }
    if (hoisted != 0)
        Hoisted().emplace_back(record, hoisted);
    s_manager.store(record, std::memory_order_release);
    return record;
}

bool Pop(Filesystem* table)
{
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    if (top == nullptr || top == &s_fileinit || table == nullptr || top->self != table->self)
        return false;
    for (const auto& [record, mask] : Hoisted())
    {
        if (record != top)
            continue;
        for (int op = 0; op < Op::count; ++op)
        {
            if ((mask & (1u << op)) != 0)
                Unhoist(top, op);
        }
        break;
    }
    s_manager.store(top->next, std::memory_order_release);
    FreeRecord(top);
    return true;
}

void Hoist(Filesystem* record, int op)
{
    Func* slot = Slot(record, op);
    if (slot == nullptr || *slot != nullptr)
        return;
    for (Filesystem* r = record; r != nullptr; r = r->next)
        *Slot(r, op) = r->next != nullptr ? *Slot(r->next, op) : nullptr;
}

void HoistAll()
{
    Filesystem* top = s_manager.load(std::memory_order_acquire);
    for (int op = 0; op < Op::count; ++op)
        Hoist(top, op);
}

bool InsertBefore(Filesystem* identity, Filesystem* table)
{
    EnsureInitialised();
    Filesystem* above = nullptr;
    for (Filesystem* r = s_manager.load(std::memory_order_acquire); r != nullptr; above = r, r = r->next)
    {
        if (r->self != identity)
            continue;
        Filesystem* record = CopyRecord(table);
        record->next = r;
        if (above == nullptr)
            s_manager.store(record, std::memory_order_release);
        else
            above->next = record;
        return true;
    }
    return false;
}

Filesystem* Find(Filesystem* identity)
{
    EnsureInitialised();
    for (Filesystem* r = s_manager.load(std::memory_order_acquire); r != nullptr; r = r->next)
    {
        if (r->self == identity)
            return r;
    }
    return nullptr;
}

void Switch(Filesystem* from, Filesystem* to)
{
    Filesystem* const fromSelf = from->self;
    for (Filesystem* r = s_manager.load(std::memory_order_acquire); r != nullptr; r = r->next)
    {
        if (r->self == fromSelf)
            r->self = to->self;
    }
}

void SwitchOne(Filesystem* from, Filesystem* to, int op)
{
    if (Slot(from, op) == nullptr)
        return;
    const Func fromFunc = *Slot(from, op);
    const Func toFunc = *Slot(to, op);
    for (Filesystem* r = s_manager.load(std::memory_order_acquire); r != nullptr; r = r->next)
    {
        if (*Slot(r, op) == fromFunc)
            *Slot(r, op) = toFunc;
    }
}

void SwitchAll(Filesystem* from, Filesystem* to)
{
    for (int op = 0; op < Op::count; ++op)
        SwitchOne(from, to, op);
}

Filesystem* GetStack()
{
    return s_manager.load(std::memory_order_acquire);
}

Filesystem* SetStack(Filesystem* chain)
{
    return s_manager.exchange(chain, std::memory_order_acq_rel);
}

Filesystem* CopyStack(Filesystem* chain)
{
    Filesystem* first = nullptr;
    Filesystem* last = nullptr;
    for (Filesystem* r = chain; r != nullptr; r = r->next)
    {
        Filesystem* copy = CopyRecord(r);
        copy->next = nullptr;
        if (last == nullptr)
            first = copy;
        else
            last->next = copy;
        last = copy;
    }
    return first;
}

void FreeStack(Filesystem* chain)
{
    while (chain != nullptr)
    {
        Filesystem* next = chain->next;
        FreeRecord(chain);
        chain = next;
    }
}

void Reset()
{
    FreeStack(s_manager.exchange(&s_fileinit, std::memory_order_acq_rel));
}
} // namespace System_File::Stacked

namespace System_File
{
void Shutdown()
{
    if (Stacked::s_manager.load(std::memory_order_acquire) != nullptr)
    {
        FileParms parms(Stacked::Op::shutdown);
        Stacked::Dispatch(&parms);
    }
    Stacked::FreeStack(Stacked::s_manager.exchange(nullptr, std::memory_order_acq_rel));
}
} // namespace System_File
