// A one-bucket table of 1,000 policy-sized records: building it, and walking it.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>

#include "common/hash.h"

namespace {

constexpr int kRecords = 1000;

HTABLE PolicyLikeTemplate() {
  HTABLE t{};
  std::strcpy(t.Name, "Policy Table");
  t.KeyType = HKEY_RUNTIME;
  t.RecSize = 28;
  t.KeyOffs = 0;
  t.KeySize = 20;
  // With Buckets set to 1, every record is put in the same single bucket, which is the case both
  // benchmarks time. The key is bytes 0 to 19 of each 28-byte record, the size KeyFor fills.
  t.Buckets = 1;
  return t;
}

// Distinct keys in an order that lands all over the chain.
void KeyFor(int i, unsigned char (&key)[20]) {
  std::memset(key, 0, sizeof key);
  // 7919 and 1000 have no common factor, so i = 0..999 gives each of 0..999 exactly once, out of
  // order. For example, i = 1 gives 919 and i = 2 gives 838. Only the first 4 bytes of the key
  // differ.
  std::uint32_t address = static_cast<std::uint32_t>((i * 7919) % kRecords);
  std::memcpy(key, &address, 4);
}

void Hash_add_1000(benchmark::State& state) {
  const HTABLE templ = PolicyLikeTemplate();
  for (auto _ : state) {
    HTABLE* table = hCreateTable(&templ);
    for (int i = 0; i < kRecords; ++i) {
      unsigned char key[20];
      KeyFor(i, key);
      benchmark::DoNotOptimize(hAddRec(table, key, nullptr));
    }
    // Destroying the table is kept out of the timed region, so each iteration times table creation
    // plus the 1,000 adds.
    state.PauseTiming();
    hDestroyTable(table);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(Hash_add_1000)->Name("hAddRec 1000 into one bucket");

void Hash_next_1000(benchmark::State& state) {
  const HTABLE templ = PolicyLikeTemplate();
  HTABLE* table = hCreateTable(&templ);
  for (int i = 0; i < kRecords; ++i) {
    unsigned char key[20];
    KeyFor(i, key);
    hAddRec(table, key, nullptr);
  }
  for (auto _ : state) {
    int n = 0;
    // The walk starts from nullptr and feeds each returned record back in until nullptr comes
    // back. n counts the records visited.
    for (void* r = hNextRec(table, nullptr); r != nullptr; r = hNextRec(table, r)) ++n;
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  hDestroyTable(table);
}
BENCHMARK(Hash_next_1000)->Name("hNextRec over 1000");

}  // namespace
