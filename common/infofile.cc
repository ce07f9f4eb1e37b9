/*
 * Keeps the install record at config/qvt.cfg under the common vector's path. It reads and
 * deciphers the record, and resets it when it is short or its compat level differs. It then fills
 * in the header, key and install time on first use, and stamps the compression and encryption
 * times the first time those are present. A changed record is enciphered and written whole through
 * FileReplacement. The clear key and times are always copied into the common vector. The same
 * two-word block cipher seals the record's key with the program key and the record body with the
 * record's own key.
 */
#include "common/infofile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <string>

#include "common/bytes.h"
#include "common/file.h"
#include "common/io.h"
#include "common/product_file.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("cutil");

namespace {

using qvt::LoadBig32;
using qvt::LoadLittle16;
using qvt::LoadLittle32;
using qvt::StoreBig32;
using qvt::StoreLittle16;
using qvt::StoreLittle32;

// The round constant: adding it subtracts 0x718A9847, and 32 of it make the
// deciphering start 0xCEACF720.
constexpr std::uint32_t kDelta = 0x8E7567B9;
static_assert(kDelta + 0x718A9847u == 0 && kDelta * 32 == 0xCEACF720u);
constexpr std::size_t kKeyOffset = 8;
constexpr std::size_t kInstallTimeOffset = 16;
constexpr std::size_t kCompactaOffset = 24;
constexpr std::size_t kCloakerOffset = 28;
constexpr std::size_t kBodyOffset = 32;

// Bits 8 to 12 of VersInfo: 0x0A05 gives 10.
int CompatLevel(std::uint16_t versInfo) { return (versInfo >> 8) & 0x1F; }

std::uint32_t Now() { return static_cast<std::uint32_t>(time(nullptr)); }

// Reads the whole file into record; false when it cannot be opened. A file that is
// there but not the product's own is reported.
bool ReadRecord(const std::string& path, std::uint8_t* record, std::size_t* got) {
  const qvt::UniqueFd fd = qvt::OpenProductFile(path, O_RDONLY);
  if (!fd) {
    if (errno != ENOENT) {
      QVT_REPORT(QVT_LOG_ERROR,
                 "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
                 "open", errno, path);
    }
    return false;
  }
  qvt::ReadAll(fd.get(), record, kInfoFileSize, got);
  return true;
}

}  // namespace

void QVT_FieldCipher(int mode, const std::uint8_t* key, std::uint8_t* data, std::size_t length) {
  const std::uint32_t k0 = LoadBig32(key);
  const std::uint32_t k1 = LoadBig32(key + 4);
  // Only whole 8-byte blocks are processed; a tail shorter than 8 bytes is left as it is.
  for (std::size_t at = 0; at + 8 <= length; at += 8) {
    std::uint32_t y = LoadBig32(data + at);
    std::uint32_t z = LoadBig32(data + at + 4);
    // Mode 0 enciphers. Any other mode runs the 32 rounds in reverse, with sum starting from its
    // final value, which undoes it.
    if (mode == 0) {
      std::uint32_t sum = 0;
      for (int round = 0; round < 32; ++round) {
        sum += kDelta;
        y += ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        z += ((y << 4) + k1) ^ (y + sum) ^ ((y >> 5) + k0);
      }
    } else {
      std::uint32_t sum = kDelta * 32;
      for (int round = 0; round < 32; ++round) {
        z -= ((y << 4) + k1) ^ (y + sum) ^ ((y >> 5) + k0);
        y -= ((z << 4) + k0) ^ (z + sum) ^ ((z >> 5) + k1);
        sum -= kDelta;
      }
    }
    StoreBig32(data + at, y);
    StoreBig32(data + at + 4, z);
  }
}

void QVT_LocScramble(int, const std::uint8_t* key, std::uint8_t* data, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    // XORs each byte with a mask from the key, so a second call restores the data; mode plays no
    // part. For i=3 and key[4]=2 the mask is key[3] ^ 11.
    data[i] ^= static_cast<std::uint8_t>(key[3] ^ ((i * i + key[4]) & 0xFF));
  }
}

void QVT_RandomBytes(std::uint8_t* data, std::size_t length) {
  // Seeded once from the clock, and used only when there is no common vector.
  static std::uint32_t localSeed = Now();
  qvt::RandomBytes(pCommonVector != nullptr ? &pCommonVector->RandomSeed : &localSeed, data,
                   length);
}

void QVT_UpdateInfoFile(int compressionPresent, int encryptionPresent) {
  qvt::UpdateInfoFile(compressionPresent != 0, encryptionPresent != 0,
                      qvt::ProgramKey(qvt::LoadSettings()));
}

namespace qvt {

void RandomBytes(std::uint32_t* seed, std::uint8_t* data, std::size_t length) {
  // Other threads may draw at the same time: the seed is read and written whole.
  std::uint32_t state = CvLoad(*seed);
  for (std::size_t i = 0; i < length; ++i) {
    // Each byte is the low 8 bits of the state after one linear congruential step.
    state = state * 214013u + 2531011u;
    data[i] = static_cast<std::uint8_t>(state);
  }
  CvStore(*seed, state);
}

void UpdateInfoFile(bool compressionPresent, bool encryptionPresent, const Key8& programKey) {
  // Without a common vector, nothing is read or written.
  if (pCommonVector != nullptr) {
    UpdateInfoFile(pCommonVector, compressionPresent, encryptionPresent, programKey);
  }
}

void UpdateInfoFile(COMMONVECTOR* cv, bool compressionPresent, bool encryptionPresent,
                    const Key8& programKey) {
  std::uint8_t record[kInfoFileSize] = {};
  const std::string path =
      std::string(cv->MarlinPath, strnlen(cv->MarlinPath, sizeof cv->MarlinPath)) +
      "config/qvt.cfg";

  std::size_t got = 0;
  // A missing file leaves record all zero, so its install time reads 0 and a new record is built
  // below.
  if (ReadRecord(path, record, &got)) {
    if (got < kInfoFileSize) {
      QVT_TRACE(0, "Marlin config file (qvt.cfg) has wrong length - reinitialize");
      // Bytes 16 to 31 are never ciphered, so after zeroing they stay zero. The install time
      // therefore reads 0 and the record is rebuilt.
      std::memset(record, 0, sizeof record);
    }
    // The record's key, bytes 8 to 15, is stored enciphered with the program key; once in the
    // clear, it deciphers the body from byte 32. Bytes 0 to 7 and 16 to 31 are stored as they are.
    QVT_FieldCipher(1, programKey.data(), record + kKeyOffset, 8);
    QVT_FieldCipher(1, record + kKeyOffset, record + kBodyOffset, kInfoFileSize - kBodyOffset);
    if (CompatLevel(LoadLittle16(record)) != CompatLevel(cv->VersInfo)) {
      QVT_TRACE(0, "Marlin config file (qvt.cfg) has wrong compat - reinitialize");
      std::memset(record, 0, sizeof record);
    }
  }

  bool changed = false;
  // An install time of 0 marks a new or reset record, which gets its header, a fresh random key
  // and the current time.
  if (LoadLittle32(record + kInstallTimeOffset) == 0) {
    StoreLittle16(record, cv->VersInfo);
    StoreLittle16(record + 2, cv->OSInfo);
    record[4] = cv->Flags;
    record[5] = cv->OSFlags;
    record[6] = cv->Reserved162[0];
    record[7] = cv->Reserved162[1];
    RandomBytes(&cv->RandomSeed, record + kKeyOffset, 8);
    StoreLittle32(record + kInstallTimeOffset, Now());
    changed = true;
  }
  // Each time stamp is set only once, the first time its feature is reported present.
  if (compressionPresent && LoadLittle32(record + kCompactaOffset) == 0) {
    StoreLittle32(record + kCompactaOffset, Now());
    changed = true;
  }
  if (encryptionPresent && LoadLittle32(record + kCloakerOffset) == 0) {
    StoreLittle32(record + kCloakerOffset, Now());
    changed = true;
  }

  if (changed) {
    QVT_TRACE(0, "Writing Marlin info file");
    // Enciphering a copy keeps record in the clear for the common vector below. The order reverses
    // the reading: first the body with the clear record key, then the key itself.
    std::uint8_t sealed[kInfoFileSize];
    std::memcpy(sealed, record, sizeof sealed);
    QVT_FieldCipher(0, record + kKeyOffset, sealed + kBodyOffset, kInfoFileSize - kBodyOffset);
    QVT_FieldCipher(0, programKey.data(), sealed + kKeyOffset, 8);
    // Owner-only, whole or not at all.
    FileReplacement file;
    if (file.Open(path.c_str(), 0600, true)) {
      file.Write(std::string_view(reinterpret_cast<const char*>(sealed), sizeof sealed)) &&
          file.Commit();
    }
  }

  // The common vector receives the clear key and times whether or not a write was attempted or
  // succeeded.
  std::memcpy(cv->InfoKey, record + kKeyOffset, 8);
  cv->InstallTime = LoadLittle32(record + kInstallTimeOffset);
  cv->CompactaInstalled = LoadLittle32(record + kCompactaOffset);
  cv->CloakerInstalled = LoadLittle32(record + kCloakerOffset);
}

}  // namespace qvt
