// Key expansion through a symbol table beside a bare std::unordered_map
// lookup of the same keys: 1,000,000 keys through a 10,000-entry table.

#include "InstallerBench.h"

#include "Engine/SymbolTable.h"

#include <string>
#include <unordered_map>
#include <vector>

namespace
{
constexpr int k_entries = 10000;
constexpr int k_lookups = 1000000;

struct Data
{
    // The table and the map are filled with the same keys and values, so both sides search the
    // same entries.
    SymbolTable table;
    std::unordered_map<std::string, std::string> map;
    std::vector<std::string> keys;  // "Key1234"
    std::vector<std::string> texts; // "{Key1234}"

    Data()
    {
        for (int i = 0; i < k_entries; ++i)
        {
            const std::string key = "Key" + std::to_string(i);
            const std::string value = "value of entry " + std::to_string(i);
            table.DefineSymbol(key.c_str(), value);
            map.emplace(key, value);
        }
        // A fixed stride visits the entries in an order unlike their own.
        for (int i = 0; i < k_lookups; ++i)
        {
            // The product reaches about 7.9 billion, too large for a 32-bit int, hence the long
            // long. The entries visited run 0, 7919, 5838, 3757 and so on. As 7919 shares no
            // factor with 10,000, each run of 10,000 lookups visits every entry once, and the
            // whole list visits each one 100 times. No lookup misses.
            const std::string key = "Key" + std::to_string((static_cast<long long>(i) * 7919) % k_entries);
            keys.push_back(key);
            // The braces are added here, so that joining the strings is not part of the measured
            // expansion.
            texts.push_back("{" + key + "}");
        }
    }
};

const Data& Shared()
{
    // Built on the first call, which main makes through the prepare step, so filling the tables
    // falls outside the timing.
    static const Data s_data;
    return s_data;
}

void BM_SymbolTableExpand(benchmark::State& state)
{
    const Data& data = Shared();
    for (auto _ : state)
    {
        size_t total = 0;
        for (const std::string& text : data.texts)
            total += data.table.Expand(text).size();
        benchmark::DoNotOptimize(total);
    }
}

void BM_UnorderedMapFind(benchmark::State& state)
{
    const Data& data = Shared();
    for (auto _ : state)
    {
        size_t total = 0;
        for (const std::string& key : data.keys)
        {
            const auto found = data.map.find(key);
            // The value is copied into a new string, so the peer's time covers the search and the
            // copy, not the search alone.
            const std::string value = found != data.map.end() ? found->second : std::string();
            total += value.size();
        }
        // Keeps the compiler from dropping the loop, whose total is otherwise unused.
        benchmark::DoNotOptimize(total);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const RatioPair pair{"Expand of 1,000,000 keys", "BM_SymbolTableExpand", "BM_UnorderedMapFind",
                         "std::unordered_map"};
    return RunMillisecondPair(argc, argv, pair, BM_SymbolTableExpand, BM_UnorderedMapFind, [] { Shared(); });
}
