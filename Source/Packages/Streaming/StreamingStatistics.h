// Private header of streaming: the download statistics. Counts of the bytes
// asked to be made local, found local already and downloaded, and a speed
// estimate over a ring of recent samples (at most one per 101 ms of
// download activity). The embedding program's callback receives the figures
// while timing runs (started and stopped with background preloading).
//
// The download threads, the storage thread and the callers of make-local
// all update the figures: the counts are atomics and the ring is guarded by
// a small mutex that is never held while the callback runs.
#pragma once

#include "Quorvane/Streaming.h"
#include "Quorvane/Sys/ThreadSafety.h"
#include "Quorvane/Types.h"

#include <atomic>
#include <mutex>
#include <string>

namespace Quorvane::Streaming::StreamingX
{
class Statistics
{
public:
    /// The clock of the samples and the timing period: milliseconds that
    /// wrap like Quorvane::Time::Milliseconds, which it is unless replaced.
    using Clock = uint32 (*)();

    static constexpr int k_samples = 51;
    /// Fewer milliseconds than this after a sample make no new one.
    static constexpr uint32 k_sampleSpacing = 101;
    /// Reports wait this long into a timing period while a speed is wanted.
    static constexpr uint32 k_speedWarmUp = 5000;

    Statistics();
    ~Statistics();
    Statistics(const Statistics&) = delete;
    Statistics& operator=(const Statistics&) = delete;

    /// Empties the ring and the counts, stops timing, timing start = now.
    void ResetInternalStats();
    void ResetTiming();
    void StartTiming();
    void StopTiming(bool reset);

    void AddDownloadedAmount(int32 bytes);
    void AddIsLocalStat(int32 bytes);
    void AddMakeLocalStat(int32 bytes);
    /// Stores a sample of the downloaded bytes at the given time in the next
    /// slot of the ring.
    void AddSpeedEntry(uint32 milliseconds);

    /// Bytes per second over the ring, leaving out the current sample, in
    /// steps of 1000.
    uint32 GetDownloadSpeed();
    /// "b,<speed>".
    std::string GetDownloadSpeedString();
    /// Reports the figures to the callback while timing runs.
    void Callback();

    void SetCallback(StatisticsCallback callback) { m_callback.store(callback); }
    void SetClock(Clock clock) { m_clock.store(clock); }

    int64 MakeLocalBytes() const { return m_makeLocal.load(); }
    int64 IsLocalBytes() const { return m_isLocal.load(); }
    int64 DownloadedBytes() const { return m_downloaded.load(); }

    static Statistics ms_stats;
    static std::atomic<bool> ms_needSpeed;

private:
    struct Sample
    {
        int64 bytes;
        /// 0: empty.
        uint32 time;
    };

    uint32 Now() const { return m_clock.load()(); }
    /// The ring's speed.
    uint32 SpeedLocked() const QVN_REQUIRES(m_mutex);
    void StoreSampleLocked(uint32 milliseconds) QVN_REQUIRES(m_mutex);

    std::atomic<int64> m_makeLocal{0};
    std::atomic<int64> m_isLocal{0};
    std::atomic<int64> m_downloaded{0};
    std::atomic<uint32> m_timingStart{0};
    std::atomic<bool> m_timing{false};
    std::atomic<StatisticsCallback> m_callback{nullptr};
    std::atomic<Clock> m_clock;

    Quorvane::Lock::Capability<std::mutex> m_mutex;
    Sample m_ring[k_samples] QVN_GUARDED_BY(m_mutex) = {};
    int m_current QVN_GUARDED_BY(m_mutex) = 0;
};
} // namespace Quorvane::Streaming::StreamingX
