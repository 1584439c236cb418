// The fault-injection layer of the tests.

#include "Support/FaultLayer.h"

#include <atomic>
#include <cstdlib>

namespace QuorvaneTest
{
namespace
{
using System_File::Stacked::FileParms;
using System_File::Stacked::Forward;
namespace Op = System_File::Stacked::Op;

// Several threads may call through the layer at once, so its state is atomic.
struct State
{
    std::atomic<bool> active{false};
    std::atomic<FaultLayer::Ops> failOps{0};
    std::atomic<int> failAt{0};
    std::atomic<bool> failOnwards{false};
    std::atomic<int> failError{0};
    std::atomic<int> seen{0};
    std::atomic<int> failures{0};
    std::atomic<int> readLimit{0};
    std::atomic<Quorvane::int64> extraSize{0};
    std::atomic<int> calls[Op::count] = {};
};
State s_state;

bool ShouldFail(int op)
{
    const FaultLayer::Ops ops = s_state.failOps.load();
    if ((ops & FaultLayer::Only(op)) == 0)
        return false;
    const int call = s_state.seen.fetch_add(1) + 1;
    const int at = s_state.failAt.load();
    return s_state.failOnwards.load() ? call >= at : call == at;
}

bool Pass(Quorvane::File::Filesystem* layer, FileParms* parms)
{
    const int op = parms->op;
    if (op >= 0 && op < Op::count)
        s_state.calls[op].fetch_add(1);
    if (ShouldFail(op))
    {
        s_state.failures.fetch_add(1);
        // A failed close still releases the file, as close(2) does.
        if (op == Op::close)
            Forward(layer, parms);
        if (op == Op::read || op == Op::readp || op == Op::write || op == Op::writep)
            parms->count = 0;
        Quorvane::File::SetLastError(s_state.failError.load());
        return false;
    }
    if (op == Op::read || op == Op::readp)
    {
        const int limit = s_state.readLimit.load();
        if (limit > 0 && parms->count > limit)
            parms->count = limit;
    }
    const bool ok = Forward(layer, parms);
    if (ok && op == Op::getfileinfo && parms->path == nullptr && s_state.extraSize.load() != 0)
    {
        // Answer in the call's own record: the open file's cached information stays true.
        parms->infobuf = *parms->info;
        parms->infobuf.size += s_state.extraSize.load();
        parms->info = &parms->infobuf;
    }
    return ok;
}
} // namespace

Quorvane::File::Filesystem FaultLayer::s_table = {
    &FaultLayer::s_table,
    nullptr,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
    Pass,
};

FaultLayer::FaultLayer()
{
    if (s_state.active.exchange(true))
        std::abort();
    Heal();
    LimitReads(0);
    OverstateSize(0);
    s_state.failures = 0;
    for (auto& count : s_state.calls)
        count = 0;
    System_File::Stacked::Push(&s_table);
}

FaultLayer::~FaultLayer()
{
    System_File::Stacked::Pop(&s_table);
    s_state.active = false;
}

void FaultLayer::FailNth(Ops ops, int n, int error)
{
    s_state.failOps = 0;
    s_state.seen = 0;
    s_state.failAt = n;
    s_state.failOnwards = false;
    s_state.failError = error;
    s_state.failOps = ops;
}

void FaultLayer::FailFrom(Ops ops, int n, int error)
{
    FailNth(ops, n, error);
    s_state.failOnwards = true;
}

void FaultLayer::Heal()
{
    s_state.failOps = 0;
}

void FaultLayer::LimitReads(int maxBytes)
{
    s_state.readLimit = maxBytes;
}

void FaultLayer::OverstateSize(Quorvane::int64 bytes)
{
    s_state.extraSize = bytes;
}

int FaultLayer::Calls(Ops ops) const
{
    int total = 0;
    for (int op = 0; op < Op::count; ++op)
    {
        if ((ops & Only(op)) != 0)
            total += s_state.calls[op].load();
    }
    return total;
}

int FaultLayer::Failures() const
{
    return s_state.failures.load();
}
} // namespace QuorvaneTest
