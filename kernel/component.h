// The kernel component's stand-in: the state the product's driver keeps, answering
// every call of product/kernel_protocol.h. It runs inside qvttask.
//
// It keeps its status (2, active), its host information, the statistics report
// (the common vector's counters, reset by a runtime reset), the active rule set
// (replaced by a set-config RPC), the trace and hook targets, its trace and dump
// levels, the local address, and two rings of 188-byte records, trace and messages,
// that it fills with its own events and that calls 1244 and 1245 drain. Runtime,
// detail, alter and discovery requests find nothing; clear-cache and sniffer
// requests succeed.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace qvt::kernel {

class Component {
 public:
  struct Options {
    bool international = false;
  };
  using Rule = std::array<std::uint8_t, 28>;

  explicit Component(Options options);

  // Answers one call: returns its result and puts its output in *out. Safe from
  // several threads at once.
  int Call(std::uint32_t code, std::span<const std::uint8_t> in, std::vector<std::uint8_t>* out);

  std::vector<Rule> Rules() const;
  std::string TraceProgram() const;
  std::uint32_t TracePid() const;

 private:
  struct Record {
    std::uint32_t type;
    std::uint32_t time;
    std::string text;
  };

  int Rpc(std::span<const std::uint8_t> in, std::vector<std::uint8_t>* out);
  void DumpTable(std::uint32_t table);
  void ResetCounters();
  void Report(std::vector<std::uint8_t>* out) const;
  // Its own events: a trace record at level (when within its trace level), and for
  // types 3 to 6 also a message record.
  void Trace(int level, const std::string& text);
  void Message(int type, const std::string& text);
  void Push(std::deque<Record>* ring, Record record);
  static int Take(std::deque<Record>* ring, std::vector<std::uint8_t>* out);

  const Options options_;
  mutable std::mutex lock_;
  std::vector<Rule> rules_;
  std::string traceProgram_, hookProgram_;
  std::uint32_t tracePid_ = 0, hookPid_ = 0;
  std::int32_t traceLevel_ = 1, dumpLevel_ = 1;
  std::uint32_t localAddress_ = 0;
  std::size_t ringSize_ = 250;
  std::deque<Record> traceRing_, messageRing_;
};

}  // namespace qvt::kernel
