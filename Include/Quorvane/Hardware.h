// Facts about the processor: vendor, feature flags, core and hardware-thread
// counts and clock rate. Facts that cannot change while the program runs are
// computed on first use and cached.
#pragma once

#include "Quorvane/Types.h"

namespace Quorvane::Hardware
{
/// Feature bits of GetProcessorFeatures.
constexpr uint32 k_FeatureMMX = 2;
constexpr uint32 k_FeatureSSE = 4;
constexpr uint32 k_FeatureSSE2 = 16;
constexpr uint32 k_FeatureAltiVec = 32;
constexpr uint32 k_FeatureSSE3 = 128;
constexpr uint32 k_FeatureSSE4 = 256;

/// The processor summary of ExtendedProcessorFeatures.
struct ProcessorFeatures
{
    uint32 valid;     ///< 1 once filled
    uint32 features;  ///< GetProcessorFeatures
    uint32 cores;     ///< NumCores
    uint32 hwThreads; ///< NumHWThreads
};

/// The processor vendor code: always 1 on this platform.
int GetProcessorVendor();
/// The feature bits the processor reports (k_Feature...).
uint32 GetProcessorFeatures();
/// Physical processor cores (at least 1).
uint32 NumCores();
/// Hardware threads the system runs (at least 1).
uint32 NumHWThreads();
/// Fills features (valid 1, feature bits, cores, hardware threads). True.
bool ExtendedProcessorFeatures(ProcessorFeatures& features);
/// The processor's clock in Hz; 0 when the system does not say.
int64 CpuSpeed();
} // namespace Quorvane::Hardware
