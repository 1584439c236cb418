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

#define QVN_LATENCY_FORWARD(name)                                                                            \
    bool latency_##name(Filesystem* layer, FileParms* parms)                                                 \
    {                                                                                                        \
        return Forward(layer, parms);                                                                        \
    }

QVN_LATENCY_FORWARD(cd)
QVN_LATENCY_FORWARD(close)
QVN_LATENCY_FORWARD(create)
QVN_LATENCY_FORWARD(cwd)
QVN_LATENCY_FORWARD(dirwalk)
QVN_LATENCY_FORWARD(exists)
QVN_LATENCY_FORWARD(flush)
QVN_LATENCY_FORWARD(getfileinfo)
QVN_LATENCY_FORWARD(getfreespace)
QVN_LATENCY_FORWARD(getpos)
QVN_LATENCY_FORWARD(getrootchars)
QVN_LATENCY_FORWARD(isabspath)
QVN_LATENCY_FORWARD(isreadonly)
QVN_LATENCY_FORWARD(makeabspath)
QVN_LATENCY_FORWARD(mkdir)
QVN_LATENCY_FORWARD(move)
QVN_LATENCY_FORWARD(copy)
QVN_LATENCY_FORWARD(open)
QVN_LATENCY_FORWARD(rmdir)
QVN_LATENCY_FORWARD(setcachemode)
QVN_LATENCY_FORWARD(seteof)
QVN_LATENCY_FORWARD(setfileinfo)
QVN_LATENCY_FORWARD(setpos)
QVN_LATENCY_FORWARD(unlink)
QVN_LATENCY_FORWARD(write)
QVN_LATENCY_FORWARD(writep)
QVN_LATENCY_FORWARD(shutdown)
#undef QVN_LATENCY_FORWARD

bool latency_read(Filesystem* layer, FileParms* parms)
{
    return Measured(layer, parms);
}

bool latency_readp(Filesystem* layer, FileParms* parms)
{
    return Measured(layer, parms);
}

Filesystem s_latencystack = {
    &s_latencystack,      nullptr,         latency_cd,           latency_close,        latency_create,
    latency_cwd,          latency_dirwalk, latency_exists,       latency_flush,        latency_getfileinfo,
    latency_getfreespace, latency_getpos,  latency_getrootchars, latency_isabspath,    latency_isreadonly,
    latency_makeabspath,  latency_mkdir,   latency_move,         latency_copy,         latency_open,
    latency_read,         latency_readp,   latency_rmdir,        latency_setcachemode, latency_seteof,
    latency_setfileinfo,  latency_setpos,  latency_unlink,       latency_write,        latency_writep,
    latency_shutdown,
};
} // namespace System_File::Stacked
