// The product's profile (INI) reader: bracketed sections of "key = value" lines.
//
// - Section and key names are compared without regard to case.
// - Lines whose first non-blank character is ';' are comments; there are no
//   comments after a value.
// - Names and values are trimmed of blanks and tabs; a value enclosed in matching
//   single or double quotation marks loses them.
// - CR LF, bare LF and bare CR all end a line; a last line without an end is read;
//   a leading UTF-8 byte-order mark is skipped. Lines have no length limit, so a
//   long line is never split into two.
// - Where a key occurs more than once in a section, or in two sections of the same
//   name, the first occurrence in the file wins.
// - Lines outside any section, and lines without '=', are ignored.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvt {

class Profile {
 public:
  // Reads and parses the file. Returns false, with errno set, when it cannot be
  // read; the profile is then empty.
  bool Load(const char* path);
  void Parse(std::string_view text);

  bool HasSection(std::string_view section) const;

  // The first value of key in section, or nullptr when there is none.
  const std::string* Find(std::string_view section, std::string_view key) const;

  // The value, cut to at most maxChars characters, or fallback when absent.
  std::string GetString(std::string_view section, std::string_view key, std::string_view fallback,
                        std::size_t maxChars) const;

  // The decimal digits at the start of the value (0 when there are none, so a
  // negative value reads as 0), or fallback when the key is absent. Digits beyond
  // 32 bits wrap, as the 32-bit reader of the product does.
  std::uint32_t GetInt(std::string_view section, std::string_view key,
                       std::uint32_t fallback) const;

 private:
  struct Entry {
    std::size_t section;  // index into sections_
    std::string key;
    std::string value;
  };
  std::vector<std::string> sections_;
  std::vector<Entry> entries_;
};

// Reads leading decimal digits as the profile reader does.
std::uint32_t LeadingDecimal(std::string_view text);

}  // namespace qvt
