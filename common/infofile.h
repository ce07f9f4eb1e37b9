// The product information file MarlinPath + "config/qvt.cfg" and the product's two
// small cipher routines.
//
// The file is 4032 bytes, little-endian:
//   0  u16 VersInfo        4 u8 flags      8 installation key (8, enciphered: program key)
//   2  u16 OSInfo          5 u8 OS flags  16 u32 InstallTime      20 reserved
//  24  u32 CompactaInstalled  28 u32 CloakerInstalled
//  32  body, 4000 bytes, enciphered under the installation key; carried through
// The file is made anew when missing, short, or of another compatibility level; it is
// rewritten only when something in it changed, and always whole (a new file renamed
// over the old, owner-only), so a crash never leaves half a file.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/settings.h"

inline constexpr std::size_t kInfoFileSize = 4032;

// Brings the file up to date for the products present and copies its facts into
// the common vector (InfoKey, InstallTime, CompactaInstalled, CloakerInstalled).
void QVT_UpdateInfoFile(int compressionPresent, int encryptionPresent);

// Enciphers (mode 0) or deciphers (mode 1) length bytes in place, in 8-byte blocks,
// with an 8-byte key. length is a multiple of 8; a partial last block is left alone.
void QVT_FieldCipher(int mode, const std::uint8_t* key, std::uint8_t* data, std::size_t length);

// Scrambles or unscrambles (both modes are the same) length bytes in place with a
// 5-byte key, of which bytes 3 and 4 take part.
void QVT_LocScramble(int mode, const std::uint8_t* key, std::uint8_t* data, std::size_t length);

// Bytes from the common vector's random generator (a process-local one without it).
void QVT_RandomBytes(std::uint8_t* data, std::size_t length);

namespace qvt {

// QVT_UpdateInfoFile with the program key given, for the process's common vector, or
// for block (whose MarlinPath names the file and whose generator draws a new key).
void UpdateInfoFile(bool compressionPresent, bool encryptionPresent, const Key8& programKey);
void UpdateInfoFile(COMMONVECTOR* block, bool compressionPresent, bool encryptionPresent,
                    const Key8& programKey);

// Bytes from the generator whose state is *seed.
void RandomBytes(std::uint32_t* seed, std::uint8_t* data, std::size_t length);

}  // namespace qvt
