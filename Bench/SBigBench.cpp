// Modular exponentiation with a 2,048-bit modulus beside openssl's RSA-2048
// figures measured in the same run.
//
// Ours: SBigPowMod with the exponent 65,537 (the work of a signature check),
// the RSA operation of a signature check on 256 bytes (Crypt::RSA::Process:
// the same power plus the conversions from and to bytes), and SBigPowMod with
// a full 2,048-bit exponent. Peer: `openssl speed -seconds 2 rsa2048`, run
// through popen after our benchmarks; its verify figure is set against the
// 65,537 power and its sign figure against the full-size power. openssl signs
// with the Chinese remainder theorem (two 1,024-bit powers with 1,024-bit
// exponents, about a quarter of the work of one full 2,048-bit power), so the
// sign ratio understates ours by a factor of about 3 to 4. Ratios are
// ours / openssl: 1.00 is parity, above 1 is faster.

#include "Quorvane/Kavra/SBig.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace
{
using Quorvane::BigData;
using Quorvane::uint32;
using Bytes = std::vector<unsigned char>;

constexpr uint32 k_bytes = 256;

/// One SBig value for the life of a scope.
class Big
{
public:
    Big() { Quorvane::SBigNew(&m_data); }
    explicit Big(const Bytes& bytes) : Big()
    {
        Quorvane::SBigFromBinary(m_data, bytes.data(), static_cast<uint32>(bytes.size()));
    }
    ~Big() { Quorvane::SBigDel(m_data); }
    Big(const Big&) = delete;
    Big& operator=(const Big&) = delete;
    BigData* get() const { return m_data; }
    const BigData& operator*() const { return *m_data; }

private:
    BigData* m_data = nullptr;
};

/// The operands: an odd 2,048-bit modulus with its top bit set, a base below
/// it and a full-size exponent.
struct Operands
{
    Bytes m_modulus = Bytes(k_bytes);
    Bytes m_base = Bytes(k_bytes);
    Bytes m_exponent = Bytes(k_bytes);
    Bytes m_publicExponent = {0x01, 0x00, 0x01};

    Operands()
    {
        std::mt19937_64 random(2048);
        for (Bytes* bytes : {&m_modulus, &m_base, &m_exponent})
        {
            for (unsigned char& b : *bytes)
                b = static_cast<unsigned char>(random());
        }
        m_modulus[0] |= 1;
        m_modulus[k_bytes - 1] |= 0x80;
        m_base[k_bytes - 1] &= 0x7F;
        m_exponent[k_bytes - 1] |= 0x80;
    }
};

const Operands& TheOperands()
{
    static const Operands operands;
    return operands;
}

void BM_PowMod(benchmark::State& state, bool fullExponent)
{
    const Operands& o = TheOperands();
    Big modulus(o.m_modulus);
    Big base(o.m_base);
    Big exponent(fullExponent ? o.m_exponent : o.m_publicExponent);
    Big result;
    for (auto _ : state)
    {
        Quorvane::SBigPowMod(result.get(), *base, *exponent, *modulus);
        benchmark::DoNotOptimize(result.get());
    }
}

void BM_RsaProcess(benchmark::State& state)
{
    const Operands& o = TheOperands();
    Quorvane::Crypt::RSA rsa;
    rsa.Prepare(o.m_modulus.data(), k_bytes, o.m_publicExponent.data(), 3);
    Bytes data = o.m_base;
    for (auto _ : state)
    {
        std::memcpy(data.data(), o.m_base.data(), k_bytes);
        if (!rsa.Process(data.data(), k_bytes))
            state.SkipWithError("RSA::Process failed");
        benchmark::DoNotOptimize(data.data());
    }
}

/// Console output as usual, and each benchmark's operations per second.
class RateReporter : public benchmark::ConsoleReporter
{
public:
    void ReportRuns(const std::vector<Run>& runs) override
    {
        for (const Run& run : runs)
        {
            if (run.real_accumulated_time > 0 && run.run_type == Run::RT_Iteration)
                m_rates[run.benchmark_name()] =
                    static_cast<double>(run.iterations) / run.real_accumulated_time;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    double Rate(const std::string& name) const
    {
        const auto it = m_rates.find(name);
        return it != m_rates.end() ? it->second : 0.0;
    }

private:
    std::map<std::string, double> m_rates;
};

struct OpensslRates
{
    double m_sign = 0;
    double m_verify = 0;
};

/// Runs openssl's RSA-2048 speed test; zero rates when it cannot be run or read.
OpensslRates MeasureOpenssl()
{
    OpensslRates rates;
    FILE* pipe = popen("openssl speed -seconds 2 rsa2048 2>/dev/null", "r");
    if (pipe == nullptr)
        return rates;
    char line[512];
    while (std::fgets(line, sizeof(line), pipe) != nullptr)
    {
        double signSeconds = 0;
        double verifySeconds = 0;
        double sign = 0;
        double verify = 0;
        if (std::sscanf(line, "rsa 2048 bits %lfs %lfs %lf %lf", &signSeconds, &verifySeconds, &sign,
                        &verify) == 4)
        {
            rates.m_sign = sign;
            rates.m_verify = verify;
        }
    }
    pclose(pipe);
    return rates;
}

void PrintRow(const char* ours, double rate, const char* peer, double peerRate)
{
    std::printf("%-34s %10.1f ops/s   openssl %-6s %10.1f ops/s   ratio %.3f\n", ours, rate, peer, peerRate,
                peerRate > 0 ? rate / peerRate : 0.0);
}
} // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RegisterBenchmark("PowMod2048/e=65537", BM_PowMod, false)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("RsaProcess2048/e=65537", BM_RsaProcess)->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark("PowMod2048/full", BM_PowMod, true)->Unit(benchmark::kMillisecond);
    RateReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();

    const OpensslRates openssl = MeasureOpenssl();
    std::printf("\nModular exponentiation, 2048-bit modulus, one thread; ratio ours / openssl"
                " (above 1: ours faster)\n");
    if (openssl.m_verify <= 0)
    {
        std::printf("openssl speed could not be run or read: no ratios\n");
        return 0;
    }
    PrintRow("SBigPowMod, e = 65537", reporter.Rate("PowMod2048/e=65537"), "verify", openssl.m_verify);
    PrintRow("RSA::Process (bytes), e = 65537", reporter.Rate("RsaProcess2048/e=65537"), "verify",
             openssl.m_verify);
    PrintRow("SBigPowMod, full 2048-bit exponent", reporter.Rate("PowMod2048/full"), "sign", openssl.m_sign);
    std::printf("note: openssl signs with the Chinese remainder theorem (two 1024-bit powers with 1024-bit\n"
                "exponents, about a quarter of the work of one full 2048-bit power), so the sign ratio\n"
                "understates ours by a factor of about 3 to 4.\n");
    return 0;
}
