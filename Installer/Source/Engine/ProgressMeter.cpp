/*
 * Maps fractions of nested ranges onto one absolute bar value. Opening a range, setting a fraction
 * and applying posted steps all end in SetFractionLocked, which scales by the innermost range,
 * drops values that advance too little and reports the rest. The report runs while the mutex is
 * held, so a report callback must not call back into the meter.
 */
#include "Engine/ProgressMeter.h"

#include "Engine/EngineHost.h"

namespace
{
constexpr float k_visibleStep = 0.001f;
} // namespace

ProgressMeter& ProgressMeter::Get()
{
    static ProgressMeter s_meter;
    return s_meter;
}

ProgressMeter::ProgressMeter(Report report) : m_report(std::move(report))
{
    m_ranges.push_back({0.0f, 1.0f});
}

void ProgressMeter::PushRange(float start, float size)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    const Range& parent = m_ranges.back();
    // Inside a parent with base 0.5 and scale 0.5, PushRange(0.2, 0.4) gives base 0.6 and scale
    // 0.2. Both are computed before push_back can move the vector's storage and invalidate parent.
    m_ranges.push_back({parent.base + parent.scale * start, parent.scale * size});
    SetFractionLocked(0.0f);
}

void ProgressMeter::PopRange()
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    if (m_ranges.size() > 1)
        m_ranges.pop_back();
}

void ProgressMeter::SetFraction(float fraction)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    SetFractionLocked(fraction);
}

void ProgressMeter::SetFractionLocked(float fraction)
{
    const Range& range = m_ranges.back();
    const float value = range.scale * fraction + range.base;
    if (value - m_lastReported < k_visibleStep)
        return;
    float shown = value + k_visibleStep;
    if (shown >= 1.0f)
        shown = 1.0f;
    // Keeping the value without the added step stops the offset from accumulating over successive
    // reports.
    m_lastReported = value;
    if (m_report)
        m_report(shown);
    else
        GetEngineHost().SetProgressValue(shown);
}

void ProgressMeter::SetPosition(float position)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_position = position;
}

float ProgressMeter::GetPosition() const
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    return m_position;
}

float ProgressMeter::GetLastReported() const
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    return m_lastReported;
}

void ProgressMeter::PostStep(float size)
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    m_postedSteps.push_back(size);
}

void ProgressMeter::ApplyPostedSteps()
{
    const std::lock_guard<std::mutex> hold(m_mutex);
    for (const float size : m_postedSteps)
    {
        const Range& parent = m_ranges.back();
        // With parent base 0.5 and scale 0.5, position 0.2 and size 0.1 give base 0.6 and scale
        // 0.05, so 0.65 is reported.
        const Range step{parent.base + parent.scale * m_position, parent.scale * size};
        m_position += size;
        m_ranges.push_back(step);
        SetFractionLocked(1.0f);
        m_ranges.pop_back();
    }
    m_postedSteps.clear();
}
