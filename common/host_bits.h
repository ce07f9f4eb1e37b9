// The bits that say what a host of the product has: in its common vector, and in the
// host information it answers with (HostInfoRecord.Features and HostFlags[0]), so that
// a program without the product reads them with the same names.
#pragma once

#include <cstdint>

// Features bits.
inline constexpr std::uint32_t kFeatureCompacta = 0x1;
inline constexpr std::uint32_t kFeatureCloaker = 0x2;

// Bit of the Flags byte (and of HostFlags[0] of a header or of the host information):
// the International build.
inline constexpr std::uint8_t kFlagInternational = 0x01;
