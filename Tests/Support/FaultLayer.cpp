// The fault-injection layer of the tests.

#include "Support/FaultLayer.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    // Guards the single shared table: the constructor swaps in true and aborts if it was already
    // true.
    std::atomic<bool> active{false};
    std::atomic<FaultLayer::Ops> failOps{0};
    std::atomic<int> failAt{0};
    std::atomic<int> failCount{1};
    std::atomic<int> failError{0};
    // Counts only calls that match both the operation mask and the path filter, and starts again
    // at 0 with each new rule.
    std::atomic<int> seen{0};
    std::atomic<int> failures{0};
    std::atomic<int> readLimit{0};
    std::atomic<int> writeDelay{0};
    std::atomic<Quorvane::int64> extraSize{0};
    std::atomic<int> calls[Op::count] = {};
    // The path rules change rarely and are read under the lock.
    std::mutex pathMutex;
    std::string pathFilter;
    std::vector<std::string> readOnly;
};
State s_state;

bool Matches(const FileParms* parms)
{
    std::lock_guard<std::mutex> hold(s_state.pathMutex);
    // An empty filter matches even a call without a path; with a filter set, a record where both
    // paths are null never matches.
    if (s_state.pathFilter.empty())
        return true;
    const auto contains = [](const char* path)
    { return path != nullptr && std::string(path).find(s_state.pathFilter) != std::string::npos; };
    return contains(parms->path) || contains(parms->path2);
}

bool AnsweredReadOnly(const FileParms* parms)
{
    // The null test must come before the search, which builds on the path as a string. Unlike the
    // filter, the search wants the whole path to be equal.
    if (parms->op != Op::isreadonly || parms->path == nullptr)
        return false;
    std::lock_guard<std::mutex> hold(s_state.pathMutex);
    return std::find(s_state.readOnly.begin(), s_state.readOnly.end(), parms->path) != s_state.readOnly.end();
}

bool ShouldFail(const FileParms* parms)
{
    const FaultLayer::Ops ops = s_state.failOps.load();
    if ((ops & FaultLayer::Only(parms->op)) == 0 || !Matches(parms))
        return false;
    // One atomic step gives each matching call its own number, starting at 1, even when threads
    // race.
    const int call = s_state.seen.fetch_add(1) + 1;
    const int at = s_state.failAt.load();
    // With n = 3 and k = 2, calls 3 and 4 fail and call 5 passes, since 5 - 3 is not below 2.
    // Subtracting avoids the overflow that at + INT_MAX would cause under FailFrom.
    return call >= at && call - at < s_state.failCount.load();
}

bool Pass(Quorvane::File::Filesystem* layer, FileParms* parms)
{
    const int op = parms->op;
    // Counted before any decision, so Calls() includes failed calls and those answered here. The
    // range test protects the array index.
    if (op >= 0 && op < Op::count)
        s_state.calls[op].fetch_add(1);
    // These answers come before the failure rule, so they neither fail nor use up one of its call
    // numbers.
    if (AnsweredReadOnly(parms))
        return true;
    if (ShouldFail(parms))
    {
        s_state.failures.fetch_add(1);
        // A failed close still releases the file, as close(2) does.
        if (op == Op::close)
            Forward(layer, parms);
        // A failed transfer must report no bytes, or the caller could take the requested count for
        // data moved.
        if (op == Op::read || op == Op::readp || op == Op::write || op == Op::writep)
            parms->count = 0;
        // Set after the forwarded close, so that nothing the layer below leaves as last error can
        // replace the injected one.
        Quorvane::File::SetLastError(s_state.failError.load());
        return false;
    }
    if (op == Op::read || op == Op::readp)
    {
        const int limit = s_state.readLimit.load();
        // With a limit of 4096 a request for 10000 bytes goes below as 4096, while one for 100
        // stays as it is.
        if (limit > 0 && parms->count > limit)
            parms->count = limit;
    }
    if (const int delay = s_state.writeDelay.load();
        delay > 0 && (FaultLayer::Only(op) & FaultLayer::k_write) != 0)
        std::this_thread::sleep_for(std::chrono::microseconds(delay));
    const bool ok = Forward(layer, parms);
    // Only a query on an open file, which has no path, is changed; a query by path still tells the
    // true size.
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

// Every operation goes to the same function, which tells them apart by parms->op.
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
    // The state is static and outlives each object, so leftovers of the previous layer are cleared
    // before the push lets calls in.
    Heal();
    FilterPath(std::string());
    AnswerReadOnly({});
    LimitReads(0);
    OverstateSize(0);
    DelayWrites(0);
    s_state.failures = 0;
    for (auto& count : s_state.calls)
        count = 0;
    System_File::Stacked::Push(&s_table);
}

FaultLayer::~FaultLayer()
{
    // Popped before the flag is cleared, so a new layer cannot push the table while it is still on
    // the stack.
    System_File::Stacked::Pop(&s_table);
    s_state.active = false;
}

void FaultLayer::FailNth(Ops ops, int n, int error)
{
    FailCount(ops, n, 1, error);
}

void FaultLayer::FailFrom(Ops ops, int n, int error)
{
    FailCount(ops, n, INT_MAX, error);
}

void FaultLayer::FailCount(Ops ops, int n, int k, int error)
{
    // The rule is switched off while it changes, so no call sees half of it.
    s_state.failOps = 0;
    s_state.seen = 0;
    s_state.failAt = n;
    s_state.failCount = k;
    s_state.failError = error;
    // Stored last: a call that sees the new mask also sees the number, count and error stored
    // before it.
    s_state.failOps = ops;
}

void FaultLayer::FilterPath(const std::string& text)
{
    std::lock_guard<std::mutex> hold(s_state.pathMutex);
    s_state.pathFilter = text;
}

void FaultLayer::AnswerReadOnly(const std::vector<std::string>& paths)
{
    std::lock_guard<std::mutex> hold(s_state.pathMutex);
    s_state.readOnly = paths;
}

void FaultLayer::Heal()
{
    // Clearing the mask is enough, because ShouldFail tests it first. The path filter, read limit,
    // write delay, extra size and counters stay.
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

void FaultLayer::DelayWrites(int microseconds)
{
    s_state.writeDelay = microseconds;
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
