// The policy file MarlinPath + "config/policy.cfg": one rule per line, parsed into
// the "Policy Table" (one sorted chain, most specific rule first) and written back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/hash.h"

// A rule as the policy table holds it. The first 20 bytes are the key.
struct POLICYRULE {
  std::uint32_t Address;  // host byte order; 0 any host
  std::uint16_t Port;     // host byte order; 0 any port
  std::uint16_t Reserved6;
  std::uint16_t Protocol;  // 6, 17 or 255
  std::uint16_t Reserved10;
  std::uint32_t Direction;  // bit 0 incoming only, bit 1 outgoing only
  std::uint32_t Reserved16;
  std::uint16_t Capability;  // the layout %r prints
  std::uint16_t Reserved22;
  char* Text;  // the rule's line (a 255-byte buffer the record owns), or null
};
static_assert(offsetof(POLICYRULE, Capability) == 20 && offsetof(POLICYRULE, Text) == 24);

inline constexpr std::uint32_t kRuleIncoming = 0x1;
inline constexpr std::uint32_t kRuleOutgoing = 0x2;
inline constexpr std::size_t kRuleKeySize = 20;
inline constexpr std::size_t kRuleTextSize = 255;

// The 28-byte rule record handed to the kernel component: the first 24 bytes of the
// rule, little-endian, and 4 bytes in place of the text, which means nothing outside
// this process (zero).
inline constexpr std::size_t kRuleRecordSize = 28;
void QVT_EncodeRuleRecord(const POLICYRULE& rule, std::uint8_t (&out)[kRuleRecordSize]);

// The "Policy Table" template: key type 7, the 20-byte key at 0, one bucket, the
// rule comparator, print and release.
HTABLE QVT_PolicyTableTemplate();

// Parses the file into table. Returns the number of rules added whose Address and
// Port are both 0, or -1 when the file cannot be opened. With keepText each record
// gets its line as Text.
//
// A line is read with at most 254 characters, its line end included (the product
// always read it into a 255-byte buffer); the rest of a longer line is read as a line
// of its own. A last line without a line end counts, and a CR before the line feed
// is part of the line end. Invalid lines are reported and left out. A file that
// fails while it is read gives -1 as well, and none of its rules is taken.
int QVT_ReadPolicyFile(const char* path, HTABLE* table, int keepText);

// Writes every record's Text in table order, each as a line of its own. Returns the
// number of lines written, or -1 when the file cannot be opened.
//
// The lines go to a new file that then replaces the old one, so that a failure
// (also of write, fsync, close or rename: -1 too) leaves the old file whole.
int QVT_WritePolicyFile(const char* path, HTABLE* table);

// The rule comparator (precedence: lower applies first), the print slot and the
// release of a record's Text.
int QVT_RuleCompare(HTABLE* table, const void* key, const void* recordKey);
void QVT_RulePrint(HTABLE* table, void* record);
void QVT_RuleRelease(HTABLE* table, void* record);

namespace qvt {

// QVT_ReadPolicyFile on a file's contents already in memory. path is only looked at
// for the international DES3 check and may be null.
int ParsePolicyText(std::string_view text, const char* path, HTABLE* table, int keepText);

}  // namespace qvt
