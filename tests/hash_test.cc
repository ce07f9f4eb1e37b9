/*
 * Tests the hash table through its public calls. A template gives the record size, the key offset
 * and size, the key type and the bucket count. `hCreateTable` builds a table from it, and
 * `hAddRec` finds or inserts a record by key. `hNextRec` walks the records in chain order, `hWalk`
 * visits each record with a callback that may delete it or stop the walk, and `hStats` reports
 * chain counts. Some tests install insert, delete or compare callbacks, or swap `cGlobalHeap`;
 * they share global counters, which each test resets before use.
 */
#include "common/hash.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "diag/format.h"

namespace {

// Eight-byte record whose key is its first word, matching the offset and size that `Template`
// sets.
struct Record {
  std::uint32_t key;
  std::uint32_t value;
};

// Builds a template for `Record`-sized records keyed by the leading 32-bit word; tests widen
// `RecSize` and `KeySize` for longer key types.
HTABLE Template(std::int16_t buckets, std::uint16_t keyType = 0) {
  HTABLE t{};
  std::strcpy(t.Name, "Test Table");
  t.KeyType = keyType;
  t.RecSize = sizeof(Record);
  t.KeyOffs = 0;
  t.KeySize = sizeof(std::uint32_t);
  t.Buckets = buckets;
  return t;
}

// Owns a table for one test.
class Table {
 public:
  // The result of `hCreateTable` is not checked here, so tests that expect a refused template call
  // `hCreateTable` directly instead.
  explicit Table(const HTABLE& templ) : table_(hCreateTable(&templ)) {}
  ~Table() { hDestroyTable(table_); }
  HTABLE* get() const { return table_; }

  // The key is passed by address; `existed` receives 0 when the record is new and 1 when an equal
  // key was already there.
  Record* Add(std::uint32_t key, int* existed = nullptr) {
    return static_cast<Record*>(hAddRec(table_, &key, existed));
  }
  // Starting `hNextRec` from null yields the first record, and each later call yields the one
  // after the given record, until null.
  std::vector<std::uint32_t> Keys() const {
    std::vector<std::uint32_t> keys;
    for (void* r = hNextRec(table_, nullptr); r != nullptr; r = hNextRec(table_, r)) {
      keys.push_back(static_cast<Record*>(r)->key);
    }
    return keys;
  }

 private:
  HTABLE* table_;
};

// A new record arrives with its key stored and its other bytes zero.
TEST(HashTable, SameKeyTwiceIsOneRecord) {
  Table t(Template(1));
  int existed = -1;
  Record* first = t.Add(7, &existed);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(existed, 0);
  EXPECT_EQ(first->key, 7u);
  EXPECT_EQ(first->value, 0u);
  first->value = 99;
  // Finding the key again returns the same record and leaves its value at 99, so a found record is
  // not reinitialised.
  EXPECT_EQ(t.Add(7, &existed), first);
  EXPECT_EQ(existed, 1);
  EXPECT_EQ(first->value, 99u);
  int entries = 0;
  hStats(t.get(), &entries, nullptr, nullptr);
  EXPECT_EQ(entries, 1);
}

// Keys added as 3, 1, 2 come back as 1, 2, 3, so each chain is kept sorted rather than in
// insertion order.
TEST(HashTable, OneBucketKeepsKeyOrder) {
  Table t(Template(1));
  for (std::uint32_t key : {3u, 1u, 2u}) t.Add(key);
  EXPECT_EQ(t.Keys(), (std::vector<std::uint32_t>{1, 2, 3}));
  // memcmp order: the little-endian bytes, lowest byte first.
  t.Add(0x100);
  // The bytes of 0x100 are 00 01 00 00 and those of 1 are 01 00 00 00, so 0x100 sorts first even
  // though it is the larger number.
  EXPECT_EQ(t.Keys(), (std::vector<std::uint32_t>{0x100, 1, 2, 3}));
}

// `b` differs from `a` in `Addr1` and in six bytes treated as padding, yet it finds `a`'s record;
// the padding in the caller's buffer is zeroed as a side effect.
TEST(HashTable, AddressPairKeysIgnoreTheFirstAddressAndPadding) {
  HTABLE templ = Template(4, HKEY_ADDRPAIR);
  templ.RecSize = 24;
  templ.KeySize = 20;
  Table t(templ);
  ADDRPAIR a{0x0A000001, 1025, 0x0A000002, 8000, 6};
  ADDRPAIR b = a;
  b.Addr1 = 0x0B000001;
  unsigned char raw[20];
  std::memcpy(raw, &b, sizeof raw);
  raw[6] = raw[7] = raw[14] = raw[15] = raw[18] = raw[19] = 0xEE;  // padding
  int existed = -1;
  void* first = hAddRec(t.get(), &a, &existed);
  EXPECT_EQ(existed, 0);
  EXPECT_EQ(hAddRec(t.get(), raw, &existed), first);
  EXPECT_EQ(existed, 1);
  // `hAddRec` writes the zeros into the caller's own key buffer, not only into a copy.
  for (int i : {6, 7, 14, 15, 18, 19}) EXPECT_EQ(raw[i], 0) << "byte " << i;
}

// For the runtime key type, the bytes cleared are 6, 7, 10, 11 and 16 to 19; `clean` already holds
// zeros there.
TEST(HashTable, RuntimeKeyPaddingIsClearedInTheCallersKey) {
  HTABLE templ = Template(8, HKEY_RUNTIME);
  templ.RecSize = 28;
  templ.KeySize = 20;
  Table t(templ);
  unsigned char clean[20] = {1, 2, 3, 4, 5, 6, 0, 0, 9, 10, 0, 0, 13, 14, 15, 16};
  unsigned char dirty[20];
  std::memcpy(dirty, clean, sizeof dirty);
  for (int i : {6, 7, 10, 11, 16, 17, 18, 19}) dirty[i] = 0x5A;
  int existed = -1;
  void* first = hAddRec(t.get(), clean, &existed);
  EXPECT_EQ(hAddRec(t.get(), dirty, &existed), first);
  EXPECT_EQ(existed, 1);
  // After the lookup, `dirty` matches `clean` byte for byte.
  EXPECT_EQ(std::memcmp(dirty, clean, sizeof clean), 0);
}

TEST(HashTable, HashIsTheProductsOwn) {
  struct Case {
    std::vector<unsigned char> key;
    std::uint16_t keyType;
    std::int16_t buckets;
    int expected;
  };
  // Worked by hand: h = (h + w) << 1 over little-endian words, then over signed bytes.
  const Case cases[] = {
      {{1, 0, 0, 0, 2, 0, 0, 0}, HKEY_TWO_WORDS, 7, 8 % 7},             // (1<<1 + 2) << 1 = 8
      {{0, 0, 0, 0, 0xFF}, 0, 7, 2},                                    // 0xFFFFFFFE % 7
      {{0x7F}, 0, 100, 254 % 100},                                      // 0x7F << 1
      {{9, 9, 9, 9, 1, 0, 0, 0, 0, 0, 0, 0}, HKEY_PORT_ADDR, 1, 0},     // one bucket
      {{0xAA, 0xAA, 0xAA, 0xAA, 3, 0, 0, 0}, HKEY_ADDRPAIR, 5, 6 % 5},  // from byte 4 only
  };
  // Worked remainders: 8 % 7 = 1. 0xFFFFFFFE = 4294967294 = 7 × 613566756 + 2, giving 2. 254 % 100
  // = 54. (3 << 1) % 5 = 1. With one bucket the result is always 0.
  for (const Case& c : cases) {
    HTABLE templ = Template(c.buckets, c.keyType);
    templ.KeySize = static_cast<std::uint16_t>(c.key.size());
    templ.RecSize = 32;
    Table t(templ);
    std::vector<unsigned char> key = c.key;
    EXPECT_EQ(hHashKey(t.get(), key.data()), c.expected) << "key type " << c.keyType;
  }
}

// Each case is buckets, records added, then the expected entries, longest chain and average chain.
TEST(HashTable, StatsCountChains) {
  struct Case {
    std::int16_t buckets;
    int records;
    int entries, longest, average;
  };
  // With three buckets, i = 0..5 fill the buckets two each, so longest and average are 2; the
  // seventh key, i = 6, hashes to 12 % 3 = 0, making the longest chain 3 while 7 / 3 truncates to
  // 2. An empty table reports zeros.
  const Case cases[] = {{4, 0, 0, 0, 0}, {1, 5, 5, 5, 5}, {3, 6, 6, 2, 2}, {3, 7, 7, 3, 2}};
  for (const Case& c : cases) {
    HTABLE templ = Template(c.buckets, HKEY_TWO_WORDS);
    templ.KeySize = 8;
    templ.RecSize = 8;
    Table t(templ);
    // The key {0, i} hashes to 2i: over three buckets, i = 0, 1, 2 go to 0, 2, 1.
    for (int i = 0; i < c.records; ++i) {
      std::uint32_t key[2] = {0, static_cast<std::uint32_t>(i)};
      ASSERT_NE(hAddRec(t.get(), key, nullptr), nullptr);
    }
    int entries = -1, longest = -1, average = -1;
    hStats(t.get(), &entries, &longest, &average);
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(longest, c.longest);
    EXPECT_EQ(average, c.average);
  }
}

// Counts `DeleteFn` calls; tests that install it reset it to 0 first.
int g_deleted;
void CountDelete(HTABLE*, void*) { ++g_deleted; }
int g_inserted;
// Checks that the key is already stored in the record when the insert callback runs; every key the
// tests add is nonzero.
void CountInsert(HTABLE*, void* record) {
  ++g_inserted;
  EXPECT_NE(static_cast<Record*>(record)->key, 0u);
}

// Returning 1 from the visitor deletes the visited record, and the ordinals count from 1.
// Re-adding key 5 finds the existing record, so the insert callback runs only 10 times.
TEST(HashTable, WalkDeletesWhatTheVisitorAsks) {
  HTABLE templ = Template(3);
  templ.DeleteFn = CountDelete;
  templ.InsertFn = CountInsert;
  Table t(templ);
  g_deleted = g_inserted = 0;
  for (std::uint32_t key = 1; key <= 10; ++key) t.Add(key);
  t.Add(5);
  EXPECT_EQ(g_inserted, 10);

  std::vector<int> ordinals;
  hWalk(
      t.get(),
      [](HTABLE*, void*, int*, int ordinal, void* user) {
        static_cast<std::vector<int>*>(user)->push_back(ordinal);
        return 1;
      },
      &ordinals);
  EXPECT_EQ(ordinals, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(g_deleted, 10);
  int entries = -1;
  hStats(t.get(), &entries, nullptr, nullptr);
  EXPECT_EQ(entries, 0);
  // `HashPtr[b].Next` is the head of bucket b's chain; after the walk every head must be null.
  for (int b = 0; b < t.get()->Buckets; ++b) EXPECT_EQ(t.get()->HashPtr[b].Next, nullptr);
}

// The visitor deletes only key 2 (by returning 1) and clears `*proceed` at key 3. Key 3 is still
// visited but kept, and keys 4 and 5 are never visited.
TEST(HashTable, ClearingTheFlagLeavesTheChain) {
  Table t(Template(1));
  for (std::uint32_t key = 1; key <= 5; ++key) t.Add(key);
  std::vector<std::uint32_t> seen;
  hWalk(
      t.get(),
      [](HTABLE*, void* record, int* proceed, int, void* user) {
        auto* r = static_cast<Record*>(record);
        static_cast<std::vector<std::uint32_t>*>(user)->push_back(r->key);
        if (r->key == 3) *proceed = 0;
        return r->key == 2 ? 1 : 0;
      },
      &seen);
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{1, 2, 3}));
  EXPECT_EQ(t.Keys(), (std::vector<std::uint32_t>{1, 3, 4, 5}));
}

// Destroying the table calls `DeleteFn` once for each remaining record: six here.
TEST(HashTable, DestroyReleasesEveryRecord) {
  HTABLE templ = Template(2);
  templ.DeleteFn = CountDelete;
  g_deleted = 0;
  {
    Table t(templ);
    for (std::uint32_t key = 1; key <= 6; ++key) t.Add(key);
  }
  EXPECT_EQ(g_deleted, 6);
}

// Orders by the record's value field, stored in the key's second word.
int ByValue(HTABLE*, const void* key, const void* recordKey) {
  // The second 32-bit word of each key is copied with `memcpy`, so no alignment is assumed, and
  // the copies are compared as -1, 0 or 1.
  std::uint32_t a, b;
  std::memcpy(&a, static_cast<const char*>(key) + 4, 4);
  std::memcpy(&b, static_cast<const char*>(recordKey) + 4, 4);
  return a < b ? -1 : a > b ? 1 : 0;
}

// Keys {2,10} and {4,10} are equal under `ByValue`, so the fourth add finds the second key's
// record. The chain is ordered by value 10, 20, 30, which gives first words 2, 3, 1.
TEST(HashTable, CompareFunctionDecidesOrderAndDuplicates) {
  HTABLE templ = Template(1, HKEY_TWO_WORDS);
  templ.KeySize = 8;
  templ.RecSize = 8;
  templ.CompareFn = ByValue;
  Table t(templ);
  std::uint32_t keys[][2] = {{1, 30}, {2, 10}, {3, 20}, {4, 10}};
  int existed[4];
  void* records[4];
  for (int i = 0; i < 4; ++i) records[i] = hAddRec(t.get(), keys[i], &existed[i]);
  EXPECT_EQ(existed[3], 1);  // equal by the function, though the bytes differ
  EXPECT_EQ(records[3], records[1]);
  std::vector<std::uint32_t> order;
  for (void* r = hNextRec(t.get(), nullptr); r != nullptr; r = hNextRec(t.get(), r)) {
    order.push_back(static_cast<Record*>(r)->key);
  }
  EXPECT_EQ(order, (std::vector<std::uint32_t>{2, 3, 1}));
}

// Refused templates: zero or negative buckets, and a key that ends past the record (offset 6 plus
// size 4 is 10, beyond 8 bytes).
TEST(HashTable, BadTemplatesAreRefused) {
  HTABLE noBuckets = Template(0);
  EXPECT_EQ(hCreateTable(&noBuckets), nullptr);
  HTABLE negative = Template(-3);
  EXPECT_EQ(hCreateTable(&negative), nullptr);
  HTABLE keyOutside = Template(1);
  keyOutside.KeyOffs = 6;  // 4 bytes at 6 in an 8-byte record
  EXPECT_EQ(hCreateTable(&keyOutside), nullptr);
}

// Allocations fail from the nth on.
int g_allocationsLeft;
// Because of the post-decrement, starting with n left lets the first n allocations succeed and
// fails every one after.
void* Failing(std::size_t bytes) {
  return g_allocationsLeft-- > 0 ? QVT_ProcessHeap()->Alloc(bytes) : nullptr;
}
QVT_HEAP g_failingHeap{Failing, std::free};

TEST(HashTable, FailedAllocationsReturnNone) {
  QVT_HEAP* saved = cGlobalHeap;
  cGlobalHeap = &g_failingHeap;
  HTABLE templ = Template(1);
  // With 0 left, allocating the table itself fails; with 1 left, allocating its buckets fails.
  // Either way creation returns null.
  for (int left : {0, 1}) {  // the table, then its buckets
    g_allocationsLeft = left;
    EXPECT_EQ(hCreateTable(&templ), nullptr);
  }
  g_allocationsLeft = 3;  // table, buckets, one record
  HTABLE* table = hCreateTable(&templ);
  ASSERT_NE(table, nullptr);
  std::uint32_t key = 1;
  EXPECT_NE(hAddRec(table, &key, nullptr), nullptr);
  key = 2;
  int existed = -1;
  // This is the fourth allocation, so the add fails with null and the table still holds its single
  // record.
  EXPECT_EQ(hAddRec(table, &key, &existed), nullptr);
  int entries = -1;
  hStats(table, &entries, nullptr, nullptr);
  EXPECT_EQ(entries, 1);
  hDestroyTable(table);
  cGlobalHeap = saved;
}

}  // namespace
