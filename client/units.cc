/*
 * Turns command-line text into byte counts and millisecond durations, and formats sizes, rates and
 * times for printing. ParseBytes strips a unit suffix found in kSuffixes and hands the remaining
 * digits to Digits. ParseSeconds builds milliseconds digit by digit. All the text outputs go
 * through FormatDouble.
 */
#include "client/units.h"

#include <cctype>
#include <cstdio>

namespace demo {
namespace {

struct Suffix {
  const char* text;  // lower case
  std::int64_t factor;
};

// Entries must be lower case, because they are compared with the lowered input.
constexpr Suffix kSuffixes[] = {
    {"ki", std::int64_t{1} << 10},
    {"mi", std::int64_t{1} << 20},
    {"gi", std::int64_t{1} << 30},
    {"k", 1000},
    {"m", 1000000},
    {"g", 1000000000},
};

// The 18-digit limit keeps v at most 10^18 - 1, below the int64 maximum, so the loop cannot
// overflow.
bool Digits(const std::string& text, std::int64_t* value) {
  if (text.empty() || text.size() > 18) return false;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

bool ParseBytes(const std::string& text, std::int64_t* value) {
  const std::string lower = Lower(text);
  std::int64_t factor = 1;
  std::size_t digits = lower.size();
  for (const Suffix& s : kSuffixes) {
    const std::string suffix = s.text;
    // The text must be longer than the suffix, so a bare "k" matches no suffix and then fails in
    // Digits.
    if (lower.size() > suffix.size() &&
        lower.compare(lower.size() - suffix.size(), suffix.size(), suffix) == 0) {
      factor = s.factor;
      digits = lower.size() - suffix.size();
      break;
    }
  }
  std::int64_t v = 0;
  if (!Digits(lower.substr(0, digits), &v)) return false;
  // The check divides instead of multiplying so it cannot overflow. For "4gi", 4 <= 2^62 / 2^30 =
  // 2^32, so the result is 4 x 2^30.
  if (v > (std::int64_t{1} << 62) / factor) return false;
  *value = v * factor;
  return true;
}

bool ParseSeconds(const std::string& text, std::chrono::milliseconds low,
                  std::chrono::milliseconds high, std::chrono::milliseconds* value) {
  const std::size_t dot = text.find('.');
  const std::string whole = text.substr(0, dot);
  const std::string fraction = dot == std::string::npos ? "" : text.substr(dot + 1);
  // A lone "." is rejected, while "5." (empty fraction) and ".5" (empty whole part) are accepted.
  if (whole.empty() && fraction.empty()) return false;
  // Seven digits are at most 9,999,999 s, which is about 10^10 ms and fits easily.
  if (whole.size() > 7) return false;
  std::int64_t ms = 0;
  for (char c : whole) {
    if (c < '0' || c > '9') return false;
    ms = ms * 10 + (c - '0');
  }
  ms *= 1000;
  // Fraction digits are weighted 100, 10 and 1. After that scale stays 0, so further digits are
  // only checked. For "0.25": 2 x 100 + 5 x 10 = 250 ms.
  std::int64_t scale = 100;
  for (char c : fraction) {
    if (c < '0' || c > '9') return false;
    ms += (c - '0') * scale;
    scale /= 10;
  }
  if (ms < low.count() || ms > high.count()) return false;
  *value = std::chrono::milliseconds(ms);
  return true;
}

double MegabytesPerSecond(std::int64_t bytes, double seconds) {
  return seconds > 0 ? static_cast<double>(bytes) / seconds / 1e6 : 0;
}

std::string FormatDouble(const char* format, double value) {
  char text[64];
  // Output longer than 63 characters is cut off by snprintf.
  std::snprintf(text, sizeof text, format, value);
  return text;
}

std::string MegabytesText(std::int64_t bytes) {
  return FormatDouble("%.1f MB", static_cast<double>(bytes) / 1e6);
}

std::string RateText(double megabytes_per_second) {
  return megabytes_per_second > 0 ? FormatDouble("%.1f MB/s", megabytes_per_second) : "-";
}

std::string SecondsText(std::chrono::milliseconds time) {
  // %g drops trailing zeros, so 250 ms prints "0.25 s" and 10000 ms prints "10 s".
  return FormatDouble("%g s", static_cast<double>(time.count()) / 1000.0);
}

}  // namespace demo
