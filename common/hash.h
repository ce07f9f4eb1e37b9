// Hash tables of fixed-size records. Each record carries a fixed-size key at a fixed
// offset; each bucket is a doubly linked chain kept in ascending key order, and a key
// occurs at most once in a table. The key layouts and the hash are shared with the
// product's other components, which see the same order.
//
// A table has no lock: one thread at a time. Record data never moves; a pointer to
// it stays valid until the record is deleted.
#pragma once

#include <cstddef>
#include <cstdint>

struct HTABLE;

// Negative, 0 or positive as key is below, equal to or above recordKey.
using HCompareFn = int (*)(HTABLE* table, const void* key, const void* recordKey);
using HPrintFn = void (*)(HTABLE* table, void* record);
using HNotifyFn = void (*)(HTABLE* table, void* record);
// Called for each record by hWalk with the ordinal (from 1, across all buckets);
// a non-zero result deletes the record, clearing *proceed leaves the chain.
using HVisitFn = int (*)(HTABLE* table, void* record, int* proceed, int ordinal, void* user);

// A record header, and the shape of a bucket head (Next: the chain's first record).
struct HREC {
  char Eye[4];  // "HREC"
  HREC* Next;
  HREC* Prev;  // the previous record, or the bucket head
};

// Key layouts. Padding bytes of a layout are cleared in the caller's key before it
// is hashed or compared.
enum : std::uint16_t {
  HKEY_ADDRPAIR = 1,   // ADDRPAIR; the first address takes no part
  HKEY_ADDRPAIR2 = 2,  // the same
  HKEY_TWO_WORDS = 4,  // u32, u32
  HKEY_RUNTIME = 7,    // u32, u16, pad 2, u16, pad 2, u32, 4 ignored bytes
  HKEY_PORT_ADDR = 8,  // u16, pad 2, u32, u16, pad 2
};

struct HTABLE {
  char Eye[4];  // "HTBL"
  char Name[20];
  std::uint16_t KeyType;
  std::uint16_t RecSize;  // bytes of a record's data
  std::uint16_t KeyOffs;  // of the key within the data
  std::uint16_t KeySize;
  std::int16_t Buckets;  // at least 1
  HCompareFn CompareFn;  // optional; without it keys compare as bytes (memcmp order)
  HPrintFn PrintFn;      // kept for the table's owner; never called here
  HNotifyFn InsertFn;    // optional; after a new record is linked in
  HNotifyFn DeleteFn;    // optional; before a record is freed
  HREC* HashPtr;         // the bucket heads
};

// The heap tables and records come from. Alloc returns zero-filled memory or null.
struct QVT_HEAP {
  void* (*Alloc)(std::size_t bytes);
  void (*Free)(void* block);
};
QVT_HEAP* QVT_ProcessHeap();
extern QVT_HEAP* cGlobalHeap;  // the process heap unless the program sets another

// Builds an empty table from a template (its Eye and HashPtr are ignored). Returns
// null, reported, for a template with no buckets or a key outside the record, or
// when memory runs out.
HTABLE* hCreateTable(const HTABLE* templ);

// Finds or inserts the record with key (normalised in place). *existed, when given,
// is 1 for a record that was there and 0 for a new one, whose data is zero but for
// the key. Returns the record's data, or null (reported) when memory runs out.
void* hAddRec(HTABLE* table, void* key, int* existed);

void hWalk(HTABLE* table, HVisitFn visit, void* user);

// With no record, the first record of bucket 0; else the record after it in its
// chain; null at the end. For a one-bucket table: every record in key order.
void* hNextRec(HTABLE* table, void* record);

// Any destination may be null.
void hStats(HTABLE* table, int* entries, int* longest, int* average);

void hDestroyTable(HTABLE* table);
void hDeleteRec(HTABLE* table, void* record);

// Normalises key in place and returns its bucket.
int hHashKey(HTABLE* table, void* key);
