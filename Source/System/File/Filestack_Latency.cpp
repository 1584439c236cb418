// The latency layer: reads as slow as a slow device would make them. Every
// operation goes to the layer below; after each read the reader sleeps as long
// as the simulated device would have needed for the bytes read, beyond the
// time the read really took. Sleeps are batched: nothing sleeps until more
// than 10 ms are owed. Nothing pushes this layer by default.

#include "Quorvane/Process.h"
#include "Quorvane/Time.h"
#include "System/File/FilePriv.h"

#include <atomic>

namespace System_File::Stacked
{
std::atomic<Quorvane::int64> s_bytesPerSecond{56888};
std::atomic<int> s_ReadAccessTimeMs{0};
std::atomic<Quorvane::int64> s_ReadTimeAccumulatorNs{0};

namespace
{
constexpr Quorvane::int64 k_maxCreditNs = 1000000000;
constexpr Quorvane::int64 k_batchNs = 10000000;

std::atomic<LatencySleep> s_sleep{nullptr};

void SleepFor(Quorvane::uint32 milliseconds)
{
    if (LatencySleep sleep = s_sleep.load(std::memory_order_acquire))
        sleep(milliseconds);
    else
        Quorvane::Process::Sleep(milliseconds);
}

bool Measured(Filesystem* layer, FileParms* parms)
{
    const Quorvane::uint64 start = Quorvane::Time::Nanoseconds();
    const bool ok = Forward(layer, parms);
    const Quorvane::uint64 end = Quorvane::Time::Nanoseconds();
    DoReadLatency(parms->count, static_cast<Quorvane::int64>(end - start));
    return ok;
}
} // namespace

void SetLatencySleepForTesting(LatencySleep sleep)
{
    s_sleep.store(sleep, std::memory_order_release);
}

void DoReadLatency(Quorvane::int64 bytes, Quorvane::int64 elapsedNs)
{
    const int accessMs = s_ReadAccessTimeMs.load(std::memory_order_relaxed);
    if (accessMs > 0)
        SleepFor(static_cast<Quorvane::uint32>(accessMs));
    const Quorvane::int64 rate = s_bytesPerSecond.load(std::memory_order_relaxed);
    const Quorvane::int64 expected =
        rate > 0 ? static_cast<Quorvane::int64>(static_cast<float>(bytes) / static_cast<float>(rate) * 1.0e9f)
                 : 0;

    // Several readers share the debt; each settles its own part of it.
    Quorvane::int64 owed = s_ReadTimeAccumulatorNs.load(std::memory_order_relaxed);
    Quorvane::int64 next = 0;
    Quorvane::int64 sleepMs = 0;
    do
    {
        sleepMs = 0;
        next = owed + expected - elapsedNs;
        if (next < -k_maxCreditNs)
            next = -k_maxCreditNs;
        else if (next > k_batchNs)
        {
            sleepMs = next / 1000000;
            next -= sleepMs * 1000000;
        }
    } while (!s_ReadTimeAccumulatorNs.compare_exchange_weak(owed, next, std::memory_order_relaxed));
    if (sleepMs > 0)
        SleepFor(static_cast<Quorvane::uint32>(sleepMs));
}

/// Every operation but the reads goes straight to the layer below.
constexpr Filesystem::Func latency_pass = PassDown<&s_latencystack>;

bool latency_read(Filesystem* layer, FileParms* parms)
{
    return Measured(layer, parms);
}

bool latency_readp(Filesystem* layer, FileParms* parms)
{
    return Measured(layer, parms);
}

Filesystem s_latencystack = {
    .self = &s_latencystack,
    .next = nullptr,
    .cd = latency_pass,
    .close = latency_pass,
    .create = latency_pass,
    .cwd = latency_pass,
    .dirwalk = latency_pass,
    .exists = latency_pass,
    .flush = latency_pass,
    .getfileinfo = latency_pass,
    .getfreespace = latency_pass,
    .getpos = latency_pass,
    .getrootchars = latency_pass,
    .isabspath = latency_pass,
    .isreadonly = latency_pass,
    .makeabspath = latency_pass,
    .mkdir = latency_pass,
    .move = latency_pass,
    .copy = latency_pass,
    .open = latency_pass,
    .read = latency_read,
    .readp = latency_readp,
    .rmdir = latency_pass,
    .setcachemode = latency_pass,
    .seteof = latency_pass,
    .setfileinfo = latency_pass,
    .setpos = latency_pass,
    .unlink = latency_pass,
    .write = latency_pass,
    .writep = latency_pass,
    .shutdown = latency_pass,
};
} // namespace System_File::Stacked
