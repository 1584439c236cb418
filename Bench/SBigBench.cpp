// Modular exponentiation with a 2,048-bit modulus beside OpenSSL's own
// modular power (BN_mod_exp_mont from libcrypto) on the same operands, in the
// same run, repetitions interleaved.
//
// Ours: SBigPowMod with the exponent 65,537 (the work of a signature check),
// the RSA operation of a signature check on 256 bytes (Crypt::RSA::Process:
// the same power plus the conversions from and to bytes), and SBigPowMod with
// a full 2,048-bit exponent. Peer: BN_mod_exp_mont with the same base,
// exponent and modulus (its Montgomery set-up included in each call, as ours
// makes its own). Ratios are ours / OpenSSL in operations per second: 1.00 is
// parity, above 1 is faster.

#include "Quorvane/Kavra.h"

#include "BenchSupport.h"

#include <benchmark/benchmark.h>
#ifdef QUORVANE_HAVE_OPENSSL
#include <openssl/bn.h>
#endif

#include <cstdio>
#include <cstring>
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

#ifdef QUORVANE_HAVE_OPENSSL
void BM_OpenSSLModExp(benchmark::State& state, bool fullExponent)
{
    const Operands& o = TheOperands();
    // The operands are stored little-endian, as SBigFromBinary takes them.
    BIGNUM* modulus = BN_lebin2bn(o.m_modulus.data(), static_cast<int>(k_bytes), nullptr);
    BIGNUM* base = BN_lebin2bn(o.m_base.data(), static_cast<int>(k_bytes), nullptr);
    const Bytes& e = fullExponent ? o.m_exponent : o.m_publicExponent;
    BIGNUM* exponent = BN_lebin2bn(e.data(), static_cast<int>(e.size()), nullptr);
    BIGNUM* result = BN_new();
    BN_CTX* context = BN_CTX_new();
    for (auto _ : state)
    {
        if (BN_mod_exp_mont(result, base, exponent, modulus, context, nullptr) != 1)
        {
            state.SkipWithError("BN_mod_exp_mont failed");
            break;
        }
        benchmark::DoNotOptimize(result);
    }
    BN_CTX_free(context);
    BN_free(result);
    BN_free(exponent);
    BN_free(base);
    BN_free(modulus);
}
#endif

const RatioPair k_pairs[] = {
    {"SBigPowMod, e = 65537", "PowMod2048/e=65537", "OpenSSLModExp2048/e=65537", "BN_mod_exp_mont"},
    {"RSA::Process (bytes), e = 65537", "RsaProcess2048/e=65537", "OpenSSLModExp2048/e=65537",
     "BN_mod_exp_mont"},
    {"SBigPowMod, full 2048-bit exponent", "PowMod2048/full", "OpenSSLModExp2048/full", "BN_mod_exp_mont"},
};
} // namespace

int main(int argc, char** argv)
{
    const auto add = [](const char* name, auto function, auto... args)
    {
        benchmark::RegisterBenchmark(name, function, args...)
            ->Unit(benchmark::kMicrosecond)
            ->Repetitions(5)
            ->MinTime(0.2);
    };
    add("PowMod2048/e=65537", BM_PowMod, false);
    add("RsaProcess2048/e=65537", BM_RsaProcess);
    add("PowMod2048/full", BM_PowMod, true);
#ifdef QUORVANE_HAVE_OPENSSL
    add("OpenSSLModExp2048/e=65537", BM_OpenSSLModExp, false);
    add("OpenSSLModExp2048/full", BM_OpenSSLModExp, true);
#endif
    if (!InitialiseInterleaved(argc, argv))
        return 1;
    BestTimeReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    std::printf("\nModular exponentiation, 2048-bit modulus, one thread; ratio ours / OpenSSL in operations"
                " per second (above 1: ours faster)");
    reporter.PrintRatios(k_pairs,
                         [](const RatioPair& pair, double ours, double peer)
                         {
                             std::printf("%-36s ratio to %s %.3f  (ours %.1f us, peer %.1f us)\n", pair.label,
                                         pair.peerLabel, peer / ours, ours, peer);
                         });
    benchmark::Shutdown();
    return 0;
}
