/*
 * Reads a profile file whole into memory and splits it into lines. Parse records section names in
 * file order and each key and value with the index of the section it follows. Lookups scan entries
 * linearly in file order with case-insensitive comparisons, so the first match wins; two sections
 * of the same name stay separate, and both are matched by name.
 */
#include "common/profile.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>

namespace qvt {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  // Lengths are compared first, so strncasecmp looks at exactly the same number of bytes of each.
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

std::string_view Trim(std::string_view s) {
  std::size_t begin = s.find_first_not_of(" \t");
  // An all-blank line becomes an empty view, which Parse skips.
  if (begin == std::string_view::npos) return {};
  std::size_t end = s.find_last_not_of(" \t");
  return s.substr(begin, end - begin + 1);
}

std::string_view Unquote(std::string_view s) {
  // A single quote character, or quotes that do not match, are kept as they are.
  if (s.size() >= 2 && (s.front() == '"' || s.front() == '\'') && s.back() == s.front()) {
    return s.substr(1, s.size() - 2);
  }
  return s;
}

}  // namespace

bool Profile::Load(const char* path) {
  // Cleared before the open so that a failed Load leaves the profile empty; Parse alone adds to
  // what is already there.
  sections_.clear();
  entries_.clear();
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::string text;
  char chunk[8192];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      text.append(chunk, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
  }
  close(fd);
  Parse(text);
  return true;
}

void Profile::Parse(std::string_view text) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  bool inSection = false;
  while (!text.empty()) {
    std::size_t end = text.find_first_of("\r\n");
    std::string_view line = Trim(text.substr(0, end));
    if (end == std::string_view::npos) {
      text = {};
    } else {
      // CR LF is one line end; a bare CR or LF is one too.
      std::size_t skip = text.substr(end, 2) == "\r\n" ? 2 : 1;
      text.remove_prefix(end + skip);
    }
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      std::size_t close = line.find(']');
      std::string_view name = Trim(
          line.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
      sections_.emplace_back(name);
      inSection = true;
      continue;
    }
    std::size_t eq = line.find('=');
    // Pairs before the first section are dropped; a line such as "=x" is still stored, under an
    // empty key.
    if (!inSection || eq == std::string_view::npos) continue;
    // sections_.size() - 1 is the latest header, which exists because inSection is set.
    entries_.push_back(Entry{sections_.size() - 1, std::string(Trim(line.substr(0, eq))),
                             std::string(Unquote(Trim(line.substr(eq + 1))))});
  }
}

bool Profile::HasSection(std::string_view section) const {
  for (const std::string& name : sections_) {
    if (SameName(name, section)) return true;
  }
  return false;
}

const std::string* Profile::Find(std::string_view section, std::string_view key) const {
  for (const Entry& e : entries_) {
    if (SameName(e.key, key) && SameName(sections_[e.section], section)) return &e.value;
  }
  return nullptr;
}

std::string Profile::GetString(std::string_view section, std::string_view key,
                               std::string_view fallback, std::size_t maxChars) const {
  const std::string* value = Find(section, key);
  std::string_view v = value != nullptr ? std::string_view(*value) : fallback;
  // maxChars counts bytes, and the fallback is cut the same way.
  return std::string(v.substr(0, maxChars));
}

std::uint32_t Profile::GetInt(std::string_view section, std::string_view key,
                              std::uint32_t fallback) const {
  const std::string* value = Find(section, key);
  // A key that is present but empty or not numeric gives 0, not fallback.
  return value != nullptr ? LeadingDecimal(*value) : fallback;
}

std::uint32_t LeadingDecimal(std::string_view text) {
  std::uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') break;
    // Unsigned arithmetic wraps modulo 2^32: "4294967296" reads as 0.
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return v;
}

}  // namespace qvt
