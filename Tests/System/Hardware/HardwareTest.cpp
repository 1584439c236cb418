// Processor facts: the /proc/cpuinfo parsers on known texts, and the live
// answers of this machine.

#include "Quorvane/Hardware.h"
#include "System/Hardware/HardwarePriv.h"

#include <gtest/gtest.h>
#include <string>
#include <unistd.h>

namespace
{
using namespace Quorvane::Hardware;
using Quorvane::uint32;

// Two packages of two cores with two hardware threads each: core ids repeat
// across packages and threads, so only (package, core) pairs tell them apart.
std::string HyperThreadedCpuInfo()
{
    std::string text;
    int processor = 0;
    for (int package = 0; package < 2; ++package)
        for (int core = 0; core < 2; ++core)
            for (int thread = 0; thread < 2; ++thread)
                text +=
                    "processor\t: " + std::to_string(processor++) +
                    "\nvendor_id\t: GenuineIntel\ncpu family\t: 6\ncpu MHz\t\t: 2400.000\nphysical id\t: " +
                    std::to_string(package) + "\nsiblings\t: 4\ncore id\t\t: " + std::to_string(core) +
                    "\ncpu cores\t: 2\nflags\t\t: fpu mmx sse sse2 ht pni ssse3 sse4_1 sse4_2\n\n";
    return text;
}

TEST(HardwareTest, CpuInfoFlagsGiveTheFeatureBits)
{
    const struct
    {
        const char* text;
        uint32 features;
    } cases[] = {
        {"processor\t: 0\nflags\t\t: fpu mmx sse sse2 pni sse4_1 sse4_2\n",
         k_FeatureMMX | k_FeatureSSE | k_FeatureSSE2 | k_FeatureSSE3 | k_FeatureSSE4},
        // Only whole words count: sse4_2 and ssse3 are not SSE4 or SSE3, and a
        // later processor's flag list does not add to the first one's.
        {"flags\t: mmx ssse3 sse4_2 sse2x\nflags\t: sse sse2\n", k_FeatureMMX},
        {"processor\t: 0\ncpu\t\t: 7447A, altivec supported\nclock\t\t: 1666MHz\n", k_FeatureAltiVec},
        {"flags: sse\n", k_FeatureSSE},
        {"Features\t: fp asimd evtstrm\n", 0},
        {"", 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(System_Hardware::FeaturesFromCpuInfo(c.text), c.features) << c.text;
    EXPECT_EQ(System_Hardware::FeaturesFromCpuInfo(nullptr), 0u);
}

TEST(HardwareTest, CpuInfoCoresCountDistinctPackageAndCorePairs)
{
    EXPECT_EQ(System_Hardware::CoresFromCpuInfo(HyperThreadedCpuInfo().c_str()), 4u);
    EXPECT_EQ(System_Hardware::CoresFromCpuInfo("processor\t: 0\nmodel name\t: ARMv7\n\nprocessor\t: 1\n"),
              0u);
    EXPECT_EQ(System_Hardware::SpeedFromCpuInfo(HyperThreadedCpuInfo().c_str()), 2400000000LL);
    EXPECT_EQ(System_Hardware::SpeedFromCpuInfo("cpu MHz\t\t: 1995.311\n"), 1995311000LL);
    EXPECT_EQ(System_Hardware::SpeedFromCpuInfo("cpu MHz\t\t: unknown\n"), 0);
    EXPECT_EQ(System_Hardware::SpeedFromCpuInfo("processor : 0\n"), 0);
}

TEST(HardwareTest, LiveFactsAreConsistent)
{
    EXPECT_EQ(GetProcessorVendor(), 1);
    const uint32 threads = NumHWThreads();
    const uint32 cores = NumCores();
    EXPECT_GE(threads, 1u);
    EXPECT_GE(cores, 1u);
    EXPECT_LE(cores, threads);
    EXPECT_EQ(threads, static_cast<uint32>(sysconf(_SC_NPROCESSORS_ONLN)));

    ProcessorFeatures features{};
    EXPECT_TRUE(ExtendedProcessorFeatures(features));
    EXPECT_EQ(features.valid, 1u);
    EXPECT_EQ(features.features, GetProcessorFeatures());
    EXPECT_EQ(features.cores, cores);
    EXPECT_EQ(features.hwThreads, threads);
    EXPECT_GE(CpuSpeed(), 0);
#if defined(__x86_64__)
    // Every x86-64 processor has MMX, SSE and SSE2, and none has AltiVec.
    const uint32 bits = GetProcessorFeatures();
    EXPECT_EQ(bits & (k_FeatureMMX | k_FeatureSSE | k_FeatureSSE2),
              k_FeatureMMX | k_FeatureSSE | k_FeatureSSE2);
    EXPECT_EQ(bits & k_FeatureAltiVec, 0u);
#endif
}
} // namespace
