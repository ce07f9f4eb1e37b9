/*
 * Keeps hash tables of records allocated from cGlobalHeap, with each record's HREC header placed
 * just before its data. Each key is normalised in place by clearing its layout's padding, then
 * hashed to a bucket. In that bucket's ascending chain it is found, or a new record is linked in
 * before the first larger key. The optional InsertFn and DeleteFn hooks run around linking and
 * freeing, and hDestroyTable releases every record through the same hDeleteRec path.
 */
#include "common/hash.h"

#include <cstdlib>
#include <cstring>

#include "diag/trace.h"

QVT_TRACE_MODULE("chash");

namespace {

void* ZeroedAlloc(std::size_t bytes) { return std::calloc(1, bytes); }

// calloc zero-fills, as QVT_HEAP requires. New records rely on this for zero data, and bucket
// heads rely on it for null links.
QVT_HEAP g_processHeap{ZeroedAlloc, std::free};

// A record block holds the HREC header followed directly by the data. Callers hold data pointers,
// and these two step between the two views.
HREC* HeaderOf(void* data) { return static_cast<HREC*>(data) - 1; }
unsigned char* DataOf(HREC* record) { return reinterpret_cast<unsigned char*>(record + 1); }

// Bytes of the key that take part in hashing and comparison.
std::size_t FirstKeyByte(const HTABLE* table) {
  // Pair keys longer than 4 bytes skip their first 4 bytes in both the hash and the default
  // compare, so a 20-byte key uses bytes 4 to 19.
  bool pair = table->KeyType == HKEY_ADDRPAIR || table->KeyType == HKEY_ADDRPAIR2;
  return pair && table->KeySize > 4 ? 4 : 0;
}

void ClearPadding(const HTABLE* table, unsigned char* key) {
  struct Span {
    std::uint16_t from, to;  // inclusive
  };
  static constexpr Span kPair[] = {{6, 7}, {14, 15}, {18, 19}};
  static constexpr Span kRuntime[] = {{6, 7}, {10, 11}, {16, 19}};
  static constexpr Span kPortAddr[] = {{2, 3}, {10, 11}};
  const Span* begin = nullptr;
  const Span* end = nullptr;
  switch (table->KeyType) {
    case HKEY_ADDRPAIR:
    case HKEY_ADDRPAIR2:
      begin = std::begin(kPair), end = std::end(kPair);
      break;
    case HKEY_RUNTIME:
      begin = std::begin(kRuntime), end = std::end(kRuntime);
      break;
    case HKEY_PORT_ADDR:
      begin = std::begin(kPortAddr), end = std::end(kPortAddr);
      break;
    default:
      return;
  }
  // A key shorter than its layout loses only the padding it has.
  for (const Span* s = begin; s != end; ++s) {
    // Bounded by KeySize: an 8-byte HKEY_PORT_ADDR key has only bytes 2 and 3 cleared.
    for (std::uint16_t i = s->from; i <= s->to && i < table->KeySize; ++i) key[i] = 0;
  }
}

int CompareKeys(HTABLE* table, const unsigned char* key, const unsigned char* recordKey) {
  // A custom compare receives the whole key, including any leading bytes the default compare
  // skips.
  if (table->CompareFn != nullptr) return table->CompareFn(table, key, recordKey);
  std::size_t from = FirstKeyByte(table);
  return std::memcmp(key + from, recordKey + from, table->KeySize - from);
}

void* Allocate(std::size_t bytes, const char* name) {
  void* block = cGlobalHeap->Alloc(bytes);
  if (block == nullptr) {
    QVT_REPORT(QVT_LOG_ERROR, "Unable to allocate %u bytes for table %s", bytes, name);
  }
  return block;
}

}  // namespace

QVT_HEAP* QVT_ProcessHeap() { return &g_processHeap; }
QVT_HEAP* cGlobalHeap = &g_processHeap;

HTABLE* hCreateTable(const HTABLE* templ) {
  char name[20] = {};
  // The name is cut to at most 19 bytes and always ends in a zero.
  std::memcpy(name, templ->Name, strnlen(templ->Name, sizeof name - 1));
  // Rejects an empty bucket count, a missing heap, or a key that would extend past the record's
  // data.
  if (templ->Buckets < 1 || cGlobalHeap == nullptr ||
      templ->KeyOffs + templ->KeySize > templ->RecSize) {
    QVT_REPORT(QVT_LOG_ERROR,
               "Invalid template for table %s: buckets %d, key %u bytes at %u, record %u bytes",
               name, templ->Buckets, templ->KeySize, templ->KeyOffs, templ->RecSize);
    return nullptr;
  }
  auto* table = static_cast<HTABLE*>(Allocate(sizeof(HTABLE), name));
  if (table == nullptr) return nullptr;
  std::memcpy(table->Eye, "HTBL", 4);
  std::memcpy(table->Name, name, sizeof name);
  table->KeyType = templ->KeyType;
  table->RecSize = templ->RecSize;
  table->KeyOffs = templ->KeyOffs;
  table->KeySize = templ->KeySize;
  table->Buckets = templ->Buckets;
  table->CompareFn = templ->CompareFn;
  table->PrintFn = templ->PrintFn;
  table->InsertFn = templ->InsertFn;
  table->DeleteFn = templ->DeleteFn;
  table->HashPtr =
      static_cast<HREC*>(Allocate(sizeof(HREC) * static_cast<std::size_t>(table->Buckets), name));
  if (table->HashPtr == nullptr) {
    // The table is freed when its bucket array cannot be allocated, so a null result leaves
    // nothing allocated.
    cGlobalHeap->Free(table);
    return nullptr;
  }
  // Bucket heads arrive zeroed, so every chain starts empty; only the eye is set.
  for (int i = 0; i < table->Buckets; ++i) std::memcpy(table->HashPtr[i].Eye, "HREC", 4);
  return table;
}

int hHashKey(HTABLE* table, void* key) {
  auto* bytes = static_cast<unsigned char*>(key);
  ClearPadding(table, bytes);
  // Padding is cleared even when one bucket makes hashing pointless, so the compares that follow
  // see the normalised key.
  if (table->Buckets <= 1) return 0;
  std::size_t from = FirstKeyByte(table);
  const unsigned char* p = bytes + from;
  std::size_t n = table->KeySize - from;
  std::uint32_t h = 0;
  // Example: a 5-byte key 01 00 00 00 80 gives w=1, so h=2. The tail byte 0x80 sign-extends to
  // 0xFFFFFF80, so h=(0xFFFFFF82)<<1=0xFFFFFF04. With 7 buckets, 4294967044 % 7 = 4.
  for (; n >= 4; n -= 4, p += 4) {
    std::uint32_t w = static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
                      static_cast<std::uint32_t>(p[2]) << 16 |
                      static_cast<std::uint32_t>(p[3]) << 24;
    h = (h + w) << 1;
  }
  for (; n > 0; --n, ++p) {
    h = (h + static_cast<std::uint32_t>(static_cast<std::int32_t>(static_cast<std::int8_t>(*p))))
        << 1;
  }
  return static_cast<int>(h % static_cast<std::uint32_t>(table->Buckets));
}

void* hAddRec(HTABLE* table, void* key, int* existed) {
  auto* keyBytes = static_cast<unsigned char*>(key);
  HREC* head = &table->HashPtr[hHashKey(table, key)];
  HREC* prev = head;
  // The chain is ascending, so the walk stops at the first larger key. prev ends as the record to
  // insert after, or the head when the new key is the smallest.
  for (HREC* r = head->Next; r != nullptr; prev = r, r = r->Next) {
    int order = CompareKeys(table, keyBytes, DataOf(r) + table->KeyOffs);
    if (order == 0) {
      if (existed != nullptr) *existed = 1;
      return DataOf(r);
    }
    if (order < 0) break;
  }
  auto* record = static_cast<HREC*>(Allocate(sizeof(HREC) + table->RecSize, table->Name));
  if (record == nullptr) return nullptr;
  std::memcpy(record->Eye, "HREC", 4);
  // Only the key is copied; the rest of the data stays as zero-filled as the heap returned it.
  std::memcpy(DataOf(record) + table->KeyOffs, keyBytes, table->KeySize);
  record->Prev = prev;
  record->Next = prev->Next;
  if (record->Next != nullptr) record->Next->Prev = record;
  prev->Next = record;
  // InsertFn sees the record already linked in, with its key set.
  if (table->InsertFn != nullptr) table->InsertFn(table, DataOf(record));
  if (existed != nullptr) *existed = 0;
  return DataOf(record);
}

void hDeleteRec(HTABLE* table, void* record) {
  // DeleteFn sees the record while it is still linked and not yet freed.
  if (table->DeleteFn != nullptr) table->DeleteFn(table, record);
  HREC* r = HeaderOf(record);
  if (r->Next != nullptr) r->Next->Prev = r->Prev;
  // Prev is never null, since it is either the bucket head or a record, so the unlink needs no
  // special head case.
  r->Prev->Next = r->Next;
  cGlobalHeap->Free(r);
}

void hWalk(HTABLE* table, HVisitFn visit, void* user) {
  int proceed = 1;
  int ordinal = 0;
  for (int b = 0; b < table->Buckets; ++b) {
    HREC* next = nullptr;
    for (HREC* r = table->HashPtr[b].Next; r != nullptr; r = next) {
      // next is saved before the visit, so the visitor may have the record deleted without losing
      // the walk's place.
      next = r->Next;
      if (visit(table, DataOf(r), &proceed, ++ordinal, user) != 0) hDeleteRec(table, DataOf(r));
      // Clearing proceed ends only the current bucket; the walk carries on with the next bucket.
      if (proceed == 0) break;
    }
  }
}

void* hNextRec(HTABLE* table, void* record) {
  // Only bucket 0's chain is followed; records in other buckets are never reached.
  HREC* next = record == nullptr ? table->HashPtr[0].Next : HeaderOf(record)->Next;
  return next != nullptr ? DataOf(next) : nullptr;
}

void hStats(HTABLE* table, int* entries, int* longest, int* average) {
  int total = 0;
  int most = 0;
  for (int b = 0; b < table->Buckets; ++b) {
    int length = 0;
    for (HREC* r = table->HashPtr[b].Next; r != nullptr; r = r->Next) ++length;
    total += length;
    if (length > most) most = length;
  }
  if (entries != nullptr) *entries = total;
  if (longest != nullptr) *longest = most;
  // Integer division: 10 records over 4 buckets give an average of 2.
  if (average != nullptr) *average = total / table->Buckets;
}

void hDestroyTable(HTABLE* table) {
  if (table == nullptr) return;
  QVT_TRACE(3, "Removing table %p %s", table, table->Name);
  QVT_TRACE(3, "Removing all table elements %p", table);
  for (int b = 0; b < table->Buckets; ++b) {
    while (table->HashPtr[b].Next != nullptr) hDeleteRec(table, DataOf(table->HashPtr[b].Next));
  }
  cGlobalHeap->Free(table->HashPtr);
  cGlobalHeap->Free(table);
}
