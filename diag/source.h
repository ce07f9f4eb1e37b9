// What the formatter and the trace read from the layers above them: a few fields of
// the block that those layers keep as the process's shared state (the common vector).
// Diagnostics include nothing from above; the layer that owns the block describes it
// here once, and the trace reads the live fields through that description, so a level
// changed by another process takes effect at once.
//
// Without a description, or while there is no block, every value reads as its
// default: levels 1, no filters, no product directory, no products, hexadecimal
// process ids.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace qvt {

struct DiagSource {
  // The current block, or null. Called on every level test: keep it cheap.
  const void* (*block)() = nullptr;
  // Offsets of the fields in the block.
  std::uint16_t traceLevel = 0;        // i32: trace lines up to this level are written
  std::uint16_t dumpLevel = 0;         // i32: dumps up to this level are written
  std::uint16_t tracePid = 0;          // u32: not 0: only this process's trace lines
  std::uint16_t traceProgram = 0;      // char[16]: not "": only this program's
  std::uint16_t lastProcess = 0;       // u32: set to the id of a process that writes a line
  std::uint16_t productDirectory = 0;  // char[productDirectorySize]: ends in '/'; "" none
  std::uint16_t productDirectorySize = 0;
  std::uint16_t features = 0;  // u32: bit 0 Compacta, bit 1 Cloaker installed
  std::uint16_t osInfo = 0;    // u16: bits 10-15 the operating-system family
};

// Installs the description; called once, before the first trace that needs it.
void SetDiagSource(const DiagSource& source);

namespace diag {

extern DiagSource g_source;
extern std::atomic<bool> g_sourceSet;

inline const unsigned char* Block() {
  if (!g_sourceSet.load(std::memory_order_acquire)) return nullptr;
  return static_cast<const unsigned char*>(g_source.block());
}

// A field of the block, read whole: other threads and processes write these words.
template <class T>
T Field(const unsigned char* block, std::uint16_t offset) {
  return std::atomic_ref<T>(*reinterpret_cast<T*>(const_cast<unsigned char*>(block) + offset))
      .load(std::memory_order_relaxed);
}

inline std::int32_t TraceLevel(const unsigned char* block) {
  return block != nullptr ? Field<std::int32_t>(block, g_source.traceLevel) : 1;
}
inline std::int32_t DumpLevel(const unsigned char* block) {
  return block != nullptr ? Field<std::int32_t>(block, g_source.dumpLevel) : 1;
}

// The families with decimal process ids and an event log (Windows NT, and Linux).
inline bool HasNtFacilities(const unsigned char* block) {
  if (block == nullptr) return false;
  const int family = Field<std::uint16_t>(block, g_source.osInfo) >> 10;
  return family == 3 || family == 4;
}

}  // namespace diag
}  // namespace qvt
