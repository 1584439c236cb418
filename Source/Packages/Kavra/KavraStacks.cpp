// Building per-file I/O stacks and the cache that keeps one stack per flag
// word for the life of the library.
#include "Packages/Kavra/KavraStacksPriv.h"

#include "Quorvane/Debug.h"
#include "Quorvane/Lock.h"
#include "Quorvane/Memory.h"
#include "Quorvane/Using.h"

#include <atomic>
#include <new>

namespace System_Kavra
{
// Keeps one chain of layer records for each requested flag word and runs file operations through
// it. FindIOStackManager looks the word up in a list of nodes; on a miss, InitStack pushes layers
// bottom first onto a copy of the null layer, and the node is appended under a mutex. Dispatch
// calls the slot at the head, and a layer hands the operation on with PassDown. Push hoists empty
// slots as it goes, so a call at the head needs no search down the chain. After shutdown has freed
// the nodes, lookups return null.
Kvasystem::Operation& Slot(Kvasystem& layer, KvaOp op)
{
    switch (op)
    {
    case KvaOp::open:
        return layer.open;
    case KvaOp::close:
        return layer.close;
    case KvaOp::read:
        return layer.read;
    case KvaOp::write:
        return layer.write;
    case KvaOp::flush:
        return layer.flush;
    case KvaOp::getfilesize:
        return layer.getfilesize;
    case KvaOp::setfilesize:
        return layer.setfilesize;
    case KvaOp::setposition:
        return layer.setposition;
    case KvaOp::reload:
        return layer.reload;
    case KvaOp::abandon:
    // Not an operation: it shares the abandon slot so that every path returns a valid reference.
    case KvaOp::count:
        break;
    }
    return layer.abandon;
}

bool PassDown(Kvasystem* layer, KvaParams* params)
{
    if (layer == nullptr || layer->next == nullptr)
        return false;
    // The operation is given the record below, not this one, so its own PassDown carries on from
    // there.
    Kvasystem::Operation operation = Slot(*layer->next, params->op);
    return operation != nullptr && operation(layer->next, params);
}

bool Dispatch(KvaParams* params)
{
    if (params == nullptr || params->record == nullptr || params->record->m_stack == nullptr)
        return false;
    Kvasystem* stack = params->record->m_stack;
    Kvasystem::Operation operation = Slot(*stack, params->op);
    return operation != nullptr && operation(stack, params);
}

void Hoist(Kvasystem& head, KvaOp op)
{
    if (Slot(head, op) != nullptr)
        return;
    // Each record takes the slot of the one below it: the implementation the
    // layer below exposed now answers at the head, and its own pass-down
    // reaches the record beneath it.
    Kvasystem* layer = &head;
    // With an empty head A above B holding f and C holding g, the loop leaves f in A, g in B and
    // nothing in C. f then runs with A as its layer, and its PassDown finds g in B.
    while (layer->next != nullptr)
    {
        Slot(*layer, op) = Slot(*layer->next, op);
        layer = layer->next;
    }
    Slot(*layer, op) = nullptr;
}

void HoistAll(Kvasystem& head)
{
    for (int op = 0; op < static_cast<int>(KvaOp::count); ++op)
        Hoist(head, static_cast<KvaOp>(op));
}

void Push(Kvasystem& stack, const Kvasystem& layer)
{
    void* block = Quorvane::Memory::Allocate(sizeof(Kvasystem), Quorvane::Memory::k_zeroFill, __FILE__,
                                             __LINE__, "Kvasystem");
    // The old head moves to the heap and the new layer overwrites it in place, so the head's
    // address never changes while the chain grows.
    Kvasystem* below = new (block) Kvasystem(stack);
    stack = layer;
    // The copy brought the static layer's own next, so the link must be set before HoistAll
    // follows it. Flags gather upward: 0x2 pushed on 0x1 gives 0x3 at the head.
    stack.next = below;
    stack.flag = layer.flag | below->flag;
    HoistAll(stack);
}

void ClearStack(Kvasystem& head)
{
    // The head is not freed here, since it is a member of its node and not a block of its own.
    Kvasystem* layer = head.next;
    while (layer != nullptr)
    {
        Kvasystem* next = layer->next;
        Quorvane::Memory::Free(layer);
        layer = next;
    }
    head.next = nullptr;
}

// At most one of the kavra, memory and base layers is pushed, tested in that order. The remaining
// tests run from bottom to top, so their order fixes the nesting: STACK_BASE with STACK_LOCK gives
// lock, base, null from the head down. Reordering them changes which layer sees a request first.
void InitStack(Kvasystem& head, int flags)
{
    using namespace Quorvane::Kavra;
    const uint32 word = static_cast<uint32>(flags);
    if ((word & STACK_KVA) != 0)
    {
        if ((word & STACK_QUORVEX) != 0)
            Quorvane::Debug::Assert("! ( ( flags & STACK_KVA ) && ( flags & STACK_QUORVEX ) )", __FILE__,
                                    __LINE__);
        Push(head, s_kavrastack);
    }
    else if ((word & STACK_MEMORY) != 0)
        Push(head, s_memorystack);
    else if ((word & STACK_BASE) != 0)
        Push(head, s_basestack);
    if ((word & k_stackWriteBehind) != 0)
        Push(head, s_writebehindstack);
    if ((word & STACK_DELTA) != 0)
        Push(head, s_deltastack);
    if ((word & STACK_CHECKSUM) != 0)
        Push(head, s_checksumstack);
    if ((word & STACK_ALIGN) != 0)
        Push(head, s_alignstack);
    if ((word & STACK_VERIFY) != 0)
    {
        // Pushed before the cache layer, so verify lies beneath it.
        Push(head, s_verifystack);
        Push(head, s_cachestack);
    }
    if ((word & STACK_METADATA) != 0)
        Push(head, s_metadatastack);
    if ((word & STACK_LOCK) != 0)
        Push(head, s_lockstack);
}

namespace
{
/// One cached stack. Nodes are only ever appended while the library runs, so
/// lookups walk the list without the mutex.
struct KvaSystemNode
{
    // The lookup key, compared as a whole word: two words differing in one bit have separate
    // stacks.
    int32 m_flags;
    Kvasystem m_stack;
    std::atomic<KvaSystemNode*> m_next;
};

/// The list of cached stacks, allocated at first use and freed by the
/// shutdown procedure of "System_Kavra::IOStackManager".
struct KvaSystemListImplementation
{
    Quorvane::Lock::RMutex m_mutex;
    std::atomic<KvaSystemNode*> m_head{nullptr};

    // The acquire loads pair with the release stores that link a node in, so a reader that sees a
    // node also sees its finished stack.
    KvaSystemNode* Search(int flags) const
    {
        for (KvaSystemNode* node = m_head.load(std::memory_order_acquire); node != nullptr;
             node = node->m_next.load(std::memory_order_acquire))
        {
            if (node->m_flags == flags)
                return node;
        }
        return nullptr;
    }

    static KvaSystemNode* BuildNode(int flags)
    {
        void* block = Quorvane::Memory::Allocate(sizeof(KvaSystemNode), Quorvane::Memory::k_zeroFill,
                                                 __FILE__, __LINE__, "KvaSystemNode");
        KvaSystemNode* node = new (block) KvaSystemNode();
        node->m_flags = flags;
        node->m_stack = s_nullstack;
        // Push copies the head downward and Hoist walks next, so the chain has to end here before
        // any layer is added.
        node->m_stack.next = nullptr;
        InitStack(node->m_stack, flags);
        // Relaxed is enough while no other thread can reach the node; the later release store
        // publishes it.
        node->m_next.store(nullptr, std::memory_order_relaxed);
        return node;
    }

    static void FreeNode(KvaSystemNode* node)
    {
        // Must come first, because the chain is reached through the head inside the node.
        ClearStack(node->m_stack);
        node->~KvaSystemNode();
        Quorvane::Memory::Free(node);
    }

    /// Builds a node outside the lock, then appends it unless another thread
    /// appended one for the same word meanwhile.
    void InitializeNewStackAtHead(int flags)
    {
        KvaSystemNode* node = BuildNode(flags);
        Quorvane::Lock::MutexEnter(m_mutex);
        KvaSystemNode* last = nullptr;
        bool present = false;
        // Repeats the search under the mutex and finds the tail in the same pass. If two threads
        // both miss the same word, the second to enter finds the first one's node and frees its
        // own.
        for (KvaSystemNode* walk = m_head.load(std::memory_order_acquire); walk != nullptr;
             walk = walk->m_next.load(std::memory_order_acquire))
        {
            if (walk->m_flags == flags)
                present = true;
            last = walk;
        }
        if (present)
            FreeNode(node);
        else if (last == nullptr)
            m_head.store(node, std::memory_order_release);
        else
            last->m_next.store(node, std::memory_order_release);
        Quorvane::Lock::MutexLeave(m_mutex);
    }

    Kvasystem* FindStack(int flags)
    {
        KvaSystemNode* node = Search(flags);
        if (node == nullptr)
        {
            InitializeNewStackAtHead(flags);
            // Searches again instead of using the node just built, which may have been dropped in
            // favour of another thread's. The returned pointer is shared by all requests for this
            // word and stays valid until shutdown.
            node = Search(flags);
        }
        if (node == nullptr)
        {
            QVN_ASSERTM(node != nullptr, "Failed to Initialize an IOStack for File IO");
            return nullptr;
        }
        return &node->m_stack;
    }

    ~KvaSystemListImplementation()
    {
        KvaSystemNode* node = m_head.load(std::memory_order_acquire);
        while (node != nullptr)
        {
            KvaSystemNode* next = node->m_next.load(std::memory_order_acquire);
            FreeNode(node);
            node = next;
        }
    }
};

/// Constant-initialised and trivially destroyed, so it stays readable while
/// static objects are torn down.
std::atomic<KvaSystemListImplementation*> s_stackList{nullptr};

/// The cache of stacks: its construction at first use takes the module use
/// "System_Kavra::IOStackManager", whose shutdown procedure frees every node.
class KvaSystemList
{
public:
    KvaSystemList() : m_use("System_Kavra::IOStackManager", &KvaSystemList::ShutdownProc)
    {
        void* block =
            Quorvane::Memory::Allocate(sizeof(KvaSystemListImplementation), Quorvane::Memory::k_zeroFill,
                                       __FILE__, __LINE__, "KvaSystemList");
        s_stackList.store(new (block) KvaSystemListImplementation(), std::memory_order_release);
    }

    static void ShutdownProc()
    {
        // Clearing the pointer before freeing makes later lookups return null and a second call do
        // nothing.
        KvaSystemListImplementation* list = s_stackList.exchange(nullptr, std::memory_order_acq_rel);
        if (list == nullptr)
            return;
        list->~KvaSystemListImplementation();
        Quorvane::Memory::Free(list);
    }

private:
    Quorvane::Using::ScopedUse m_use;
};
} // namespace

Kvasystem* FindIOStackManager(int flags)
{
    // Constructed once, on the first call, which fills s_stackList. The list is read through that
    // pointer because shutdown clears it, and the static is not constructed again afterwards.
    static KvaSystemList s_list;
    KvaSystemListImplementation* list = s_stackList.load(std::memory_order_acquire);
    if (list == nullptr)
        return nullptr;
    return list->FindStack(flags);
}
} // namespace System_Kavra
