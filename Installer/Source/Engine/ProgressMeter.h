// The progress meter: nested ranges of the installation (the run, a phase,
// an operation, a piece of work) mapped onto one bar value from 0 to 1.
//
// Conventions:
// - Ranges are given in units of the innermost range; the root range (base
//   0, scale 1) is never popped.
// - A value reaches the bar only when it lies at least 0.001 above the last
//   report, so decreases and tiny steps post nothing.
// - All arithmetic is in 32-bit float.
// - Every call holds the meter's mutex. Job threads do not lay out ranges
//   of their own, which would interleave with the engine thread's: they post
//   steps with PostStep, and the engine thread applies them in order with
//   ApplyPostedSteps (the job pump does so on every iteration).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

class ProgressMeter
{
public:
    /// Receives every value reported to the bar.
    using Report = std::function<void(float)>;

    /// The process-wide meter, reporting through the engine host.
    static ProgressMeter& Get();

    /// A meter holding only the root range; report null reports through the
    /// engine host's SetProgressValue.
    explicit ProgressMeter(Report report = nullptr);

    /// Opens the range [start, start + size) of the innermost range and
    /// reports its fraction 0.
    void PushRange(float start, float size);
    /// Closes the innermost range; the root range stays. Reports nothing.
    void PopRange();
    /// Reports fraction (0 to 1) of the innermost range when it advanced
    /// enough.
    void SetFraction(float fraction);
    /// The running position inside the current phase, in units of the
    /// phase's range; the meter itself never reads it.
    void SetPosition(float position);
    float GetPosition() const;
    /// The absolute value of the last report, without the display offset.
    float GetLastReported() const;

    /// From any thread: queues a step of size at the running position.
    void PostStep(float size);
    /// On the engine thread: for every posted step in order, pushes the range
    /// at the running position, advances the position, reports the range's
    /// end and pops the range.
    void ApplyPostedSteps();

private:
    struct Range
    {
        float base;
        float scale;
    };

    void SetFractionLocked(float fraction);

    mutable std::mutex m_mutex;
    Report m_report;
    std::vector<Range> m_ranges;
    float m_lastReported = 0.0f;
    float m_position = 0.0f;
    std::vector<float> m_postedSteps;
};
