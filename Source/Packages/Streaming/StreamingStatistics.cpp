// The download statistics and their speed estimate.

#include "Packages/Streaming/StreamingStatistics.h"

#include "Quorvane/String.h"
#include "Quorvane/Time.h"

namespace Quorvane::Streaming
{
namespace StreamingX
{
Statistics Statistics::ms_stats;
std::atomic<bool> Statistics::ms_needSpeed{true};

// The clock has to be set in the initializer list, because ResetInternalStats already reads it
// through Now.
Statistics::Statistics() : m_clock(&Time::Milliseconds)
{
    ResetInternalStats();
}

Statistics::~Statistics()
{
    m_timingStart.store(0);
    m_callback.store(nullptr);
    Quorvane::Lock::CapabilityHold<std::mutex> hold(m_mutex);
    for (Sample& sample : m_ring)
        sample = {};
}

void Statistics::ResetInternalStats()
{
    {
        Quorvane::Lock::CapabilityHold<std::mutex> hold(m_mutex);
        for (Sample& sample : m_ring)
            sample = {};
        m_current = 0;
    }
    m_makeLocal.store(0);
    m_isLocal.store(0);
    m_downloaded.store(0);
    m_timing.store(false);
    m_timingStart.store(Now());
}

void Statistics::ResetTiming()
{
    m_timingStart.store(Now());
}

void Statistics::StartTiming()
{
    // Adding 0 bytes takes a base sample for the new period, unless the current one is less than
    // 101 ms old. m_timing is set last, so a start from the stopped state sends no report from
    // here.
    m_timingStart.store(Now());
    AddDownloadedAmount(0);
    m_timing.store(true);
}

void Statistics::StopTiming(bool reset)
{
    m_timing.store(false);
    if (reset)
        ResetInternalStats();
}

void Statistics::AddDownloadedAmount(int32 bytes)
{
    m_downloaded.fetch_add(bytes);
    const uint32 now = Now();
    {
        Quorvane::Lock::CapabilityHold<std::mutex> hold(m_mutex);
        // Unsigned subtraction keeps the spacing right when the clock wraps: a sample at
        // 4294967290 and a now of 100 are 106 ms apart. Returning here skips the report too, but
        // the bytes are already counted and show up in the next sample.
        if (now - m_ring[m_current].time < k_sampleSpacing)
            return;
        StoreSampleLocked(now);
    }
    // Called after the lock is released, since Callback takes m_mutex again through
    // GetDownloadSpeed.
    Callback();
}

void Statistics::AddIsLocalStat(int32 bytes)
{
    m_isLocal.fetch_add(bytes);
    Callback();
}

void Statistics::AddMakeLocalStat(int32 bytes)
{
    m_makeLocal.fetch_add(bytes);
    Callback();
}

void Statistics::AddSpeedEntry(uint32 milliseconds)
{
    Quorvane::Lock::CapabilityHold<std::mutex> hold(m_mutex);
    StoreSampleLocked(milliseconds);
}

void Statistics::StoreSampleLocked(uint32 milliseconds)
{
    m_current = m_current == k_samples - 1 ? 0 : m_current + 1;
    m_ring[m_current] = {m_downloaded.load(), milliseconds};
}

uint32 Statistics::GetDownloadSpeed()
{
    Quorvane::Lock::CapabilityHold<std::mutex> hold(m_mutex);
    return SpeedLocked();
}

uint32 Statistics::SpeedLocked() const
{
    const int last = k_samples - 1;
    auto next = [](int index) { return index == last ? 0 : index + 1; };
    auto previous = [](int index) { return index == 0 ? last : index - 1; };
    int oldest = m_current == last ? 0 : m_current + 1;
    int newest = m_current == last ? last - 1 : previous(m_current);
    // Skips slots not filled since the last reset. With samples in slots 1 to 3 and m_current at
    // 3, oldest walks from 4 round to 1 and newest stays at 2.
    while (oldest != newest && m_ring[oldest].time == 0)
        oldest = next(oldest);
    while (newest != oldest && m_ring[newest].time == 0)
        newest = previous(newest);
    int64 bytes = m_ring[newest].bytes - m_ring[oldest].bytes;
    uint32 milliseconds = m_ring[newest].time - m_ring[oldest].time;
    // With a single sample before the current one, the window runs from the
    // start of timing to the sample after it.
    const Sample& after = m_ring[next(oldest)];
    if (oldest == newest && after.time != 0)
    {
        milliseconds = after.time - m_timingStart.load();
        bytes = after.bytes;
    }
    if (bytes <= 0 || milliseconds == 0)
        return 0;
    // Dividing first makes the steps of 1000: 250000 bytes in 101 ms give 2475 per ms, so 2475000.
    // Less than one byte per ms gives 0.
    return static_cast<uint32>(bytes / milliseconds) * 1000u;
}

std::string Statistics::GetDownloadSpeedString()
{
    return String::QuickFormat<32>("b,%d", static_cast<int>(GetDownloadSpeed())).c_str();
}

void Statistics::Callback()
{
    if (!m_timing.load())
        return;
    if (ms_needSpeed.load() && Now() - m_timingStart.load() < k_speedWarmUp)
        return;
    // Loaded once, so the pointer tested is the pointer called even if SetCallback runs in
    // between.
    const StatisticsCallback callback = m_callback.load();
    if (callback != nullptr)
        callback(m_makeLocal.load(), m_isLocal.load(), m_downloaded.load(), GetDownloadSpeed());
}
} // namespace StreamingX

void SetStatisticsCallback(StatisticsCallback callback)
{
    StreamingX::Statistics::ms_stats.SetCallback(callback);
}

// With false, reports start as soon as timing runs instead of after the 5000 ms warm-up.
void SetStatisticsNeedSpeed(bool needSpeed)
{
    StreamingX::Statistics::ms_needSpeed.store(needSpeed);
}
} // namespace Quorvane::Streaming
