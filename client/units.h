// The demo client's one unit system, for what it reads and what it prints.
//
// Printed sizes and rates are decimal: MB is 10^6 bytes and MB/s 10^6 bytes per second
// (8 Mbit/s). On the command line a byte count takes K, M or G for 10^3, 10^6 and 10^9
// and Ki, Mi or Gi for 2^10, 2^20 and 2^30 (any case: 10m, 64ki).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace demo {

// A byte count: decimal digits and at most one of the suffixes above. False on
// anything else, on more than 18 digits or on a value above 2^62.
bool ParseBytes(const std::string& text, std::int64_t* value);

// SECONDS with up to millisecond precision ("2", "0.25", ".5"); further digits are
// ignored. False on anything else or outside low to high.
bool ParseSeconds(const std::string& text, std::chrono::milliseconds low,
                  std::chrono::milliseconds high, std::chrono::milliseconds* value);

// Megabytes (10^6 bytes) per second, or 0 when seconds is not positive.
double MegabytesPerSecond(std::int64_t bytes, double seconds);

// "1234.5 MB", one decimal.
std::string MegabytesText(std::int64_t bytes);
// "1234.5 MB/s", one decimal; "-" for a rate that is not positive.
std::string RateText(double megabytes_per_second);
// "%g s" of a time-out: "10 s", "0.25 s".
std::string SecondsText(std::chrono::milliseconds time);

// printf with one double, into a string.
std::string FormatDouble(const char* format, double value);

}  // namespace demo
