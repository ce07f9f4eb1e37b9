/*
 * Tests the field cipher, the location scramble, the random byte generator and the info file that
 * `UpdateInfoFile` keeps at `config/qvt.cfg`. The cipher tests check fixed blocks and round trips,
 * with 0 meaning encipher and 1 meaning decipher. The info file tests run in a scoped product
 * directory with a fixed random seed, then read the file back. From the file they decode the
 * version bytes, the OS byte, the key enciphered under the program key, little-endian time words
 * at 16, 24 and 28, and a body from offset 32 enciphered under that key.
 */
#include "common/infofile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "tests/test_util.h"

namespace {

using qvt::Key8;
using qvt::test::Count;
using qvt::test::ReadFile;
using qvt::test::ScopedCommonVector;
using qvt::test::ScopedProduct;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// Each block is enciphered and compared with its stored result, then deciphered back to the plain
// text.
TEST(FieldCipher, GoldenBlocks) {
  // Worked out once, outside this code, from the cipher's definition.
  struct Case {
    Key8 key;
    std::array<std::uint8_t, 8> plain, sealed;
  };
  const Case cases[] = {
      {{'M', 'a', 'r', 'l', 'i', 'n', 'Q', 'V'},
       {0, 1, 2, 3, 4, 5, 6, 7},
       {0x53, 0x7e, 0x17, 0xfd, 0xca, 0x8d, 0xb4, 0xf3}},
      {{}, {}, {0x1f, 0x11, 0x9e, 0x96, 0x20, 0x1f, 0xf9, 0x17}},
      {{0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff},
       {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'},
       {0xbc, 0xe1, 0x45, 0xc6, 0xfc, 0xb4, 0x5f, 0xd7}},
  };
  for (const Case& c : cases) {
    std::array<std::uint8_t, 8> block = c.plain;
    QVT_FieldCipher(0, c.key.data(), block.data(), block.size());
    EXPECT_EQ(block, c.sealed);
    QVT_FieldCipher(1, c.key.data(), block.data(), block.size());
    EXPECT_EQ(block, c.plain);
  }
}

// The fixed seed makes every round repeatable; lengths cycle through 8, 32 and 4000 bytes, and
// enciphering must change the data.
TEST(FieldCipher, DeciphersWhatItEnciphered) {
  std::mt19937 random(7);
  for (int round = 0; round < 50; ++round) {
    Key8 key;
    for (auto& b : key) b = static_cast<std::uint8_t>(random());
    std::vector<std::uint8_t> data(round % 3 == 0 ? 8 : round % 3 == 1 ? 32 : 4000);
    for (auto& b : data) b = static_cast<std::uint8_t>(random());
    const std::vector<std::uint8_t> original = data;
    QVT_FieldCipher(0, key.data(), data.data(), data.size());
    EXPECT_NE(data, original);
    QVT_FieldCipher(1, key.data(), data.data(), data.size());
    EXPECT_EQ(data, original);
  }
}

// Only `key[3]` and `key[4]` feed the scramble; the first three key bytes do not affect the
// result.
TEST(LocScramble, UsesKeyBytesThreeAndFourAndUndoesItself) {
  const std::uint8_t key[5] = {0xAA, 0xBB, 0xCC, 0x5A, 0x11};
  std::vector<std::uint8_t> data(17, 0);
  QVT_LocScramble(0, key, data.data(), data.size());
  // 0x5A ^ (i * i + 0x11) mod 256
  EXPECT_EQ(data[0], 0x4B);
  // i = 1: 0x5A ^ 0x12 = 0x48; i = 2: 0x5A ^ 0x15 = 0x4F; i = 3: 0x5A ^ 0x1A = 0x40.
  EXPECT_EQ(data[1], 0x48);
  EXPECT_EQ(data[2], 0x4F);
  EXPECT_EQ(data[3], 0x40);
  // 16 × 16 = 256 wraps to 0, so byte 16 repeats byte 0.
  EXPECT_EQ(data[16], 0x4B);
  // Mode 1 applies the same XOR stream, so a second pass restores the zeros.
  QVT_LocScramble(1, key, data.data(), data.size());
  EXPECT_EQ(data, std::vector<std::uint8_t>(17, 0));
}

// The bytes come from the common vector's `RandomSeed`, which each call advances.
TEST(RandomBytes, AdvanceTheBlocksGenerator) {
  ScopedCommonVector cv;
  cv->RandomSeed = 1;
  std::uint8_t bytes[4];
  QVT_RandomBytes(bytes, sizeof bytes);
  EXPECT_EQ(std::vector<std::uint8_t>(bytes, bytes + 4),
            (std::vector<std::uint8_t>{0xC0, 0x83, 0x3A, 0x15}));
  EXPECT_NE(cv->RandomSeed, 1u);
}

// Equals the hex value `0102030405060708` that the `ProgramKey` test parses.
constexpr Key8 kKey = {1, 2, 3, 4, 5, 6, 7, 8};

// Builds the value from the highest byte down, so the bytes 01 00 00 00 read as 1.
std::uint32_t Little32(const std::string& file, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<std::uint8_t>(file[at + i]);
  return v;
}

class InfoFileTest : public ::testing::Test {
 protected:
  // A fixed seed makes the info key generated for a new file repeatable.
  InfoFileTest() { cv().RandomSeed = 12345; }
  std::string File() { return ReadFile(product_ / "config/qvt.cfg"); }
  std::string Log() { return product_.Log(); }
  COMMONVECTOR& cv() { return product_.cv(); }

  ScopedProduct product_;
};

// Calling with `false` leaves words 24 and 28 zero; calling with `true` records a time at 24 while
// keeping the first 24 bytes, which hold the key and the install time.
TEST_F(InfoFileTest, MadeWhenMissingThenGrowsFacts) {
  qvt::UpdateInfoFile(false, false, kKey);
  std::string file = File();
  ASSERT_EQ(file.size(), kInfoFileSize);
  struct stat st;
  ASSERT_EQ(stat((product_ / "config/qvt.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(file.substr(0, 2), std::string("\x10\x02", 2));
  EXPECT_EQ(static_cast<std::uint8_t>(file[3]), kOsFamilyLinux << 2);
  const std::uint32_t installed = Little32(file, 16);
  EXPECT_NE(installed, 0u);
  EXPECT_EQ(Little32(file, 24), 0u);
  EXPECT_EQ(Little32(file, 28), 0u);
  EXPECT_EQ(cv().InstallTime, installed);

  // The key is enciphered under the program key, the body under the key.
  std::uint8_t key[8];
  std::memcpy(key, file.data() + 8, 8);
  QVT_FieldCipher(1, kKey.data(), key, 8);
  EXPECT_EQ(std::memcmp(key, cv().InfoKey, 8), 0);
  std::vector<std::uint8_t> body(file.begin() + 32, file.end());
  QVT_FieldCipher(1, key, body.data(), body.size());
  // The body of a new file deciphers to 4000 zero bytes.
  EXPECT_EQ(body, std::vector<std::uint8_t>(4000, 0));

  qvt::UpdateInfoFile(true, false, kKey);
  std::string second = File();
  EXPECT_NE(Little32(second, 24), 0u);
  EXPECT_EQ(Little32(second, 28), 0u);
  EXPECT_EQ(second.substr(0, 24), file.substr(0, 24));
  EXPECT_EQ(cv().CompactaInstalled, Little32(second, 24));
  EXPECT_EQ(Count(Log(), "Writing Marlin info file"), 2);
}

// The second call has nothing new to record: the same inode and content show the file was not
// rewritten, and `InfoKey` is still read back from it.
TEST_F(InfoFileTest, NothingNewLeavesTheFileUntouched) {
  qvt::UpdateInfoFile(true, true, kKey);
  struct stat before;
  ASSERT_EQ(stat((product_ / "config/qvt.cfg").c_str(), &before), 0);
  const std::string file = File();
  std::uint8_t key[8];
  std::memcpy(key, cv().InfoKey, 8);
  // Zeroing the key in the common vector makes the later check prove that it was reloaded from the
  // file.
  std::memset(cv().InfoKey, 0, 8);

  qvt::UpdateInfoFile(true, true, kKey);
  struct stat after;
  ASSERT_EQ(stat((product_ / "config/qvt.cfg").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(File(), file);
  EXPECT_EQ(std::memcmp(cv().InfoKey, key, 8), 0);
  EXPECT_EQ(Count(Log(), "Writing Marlin info file"), 1);
}

// A file written under version 0x0310 is rejected under 0x0210 and made anew, and since this call
// passes `false`, word 24 is zero again.
TEST_F(InfoFileTest, OtherCompatibilityLevelIsMadeAnew) {
  cv().VersInfo = 0x0310;
  qvt::UpdateInfoFile(true, false, kKey);
  ASSERT_EQ(File().substr(0, 2), std::string("\x10\x03", 2));
  cv().VersInfo = 0x0210;
  qvt::UpdateInfoFile(false, false, kKey);
  std::string file = File();
  EXPECT_EQ(file.substr(0, 2), std::string("\x10\x02", 2));
  EXPECT_EQ(Little32(file, 24), 0u);  // made anew: the old facts are gone
  EXPECT_EQ(Count(Log(), "Marlin config file (qvt.cfg) has wrong compat - reinitialize"), 1);
}

// A 100-byte file fails the length check and then the compat check, logged in that order, and is
// replaced at full size.
TEST_F(InfoFileTest, ShortFileIsMadeAnewWithBothTraces) {
  WriteFile(product_ / "config/qvt.cfg", std::string(100, 'x'));
  qvt::UpdateInfoFile(false, false, kKey);
  EXPECT_EQ(File().size(), kInfoFileSize);
  const std::string log = Log();
  std::size_t length = log.find("has wrong length - reinitialize");
  std::size_t compat = log.find("has wrong compat - reinitialize");
  ASSERT_NE(length, std::string::npos);
  ASSERT_NE(compat, std::string::npos);
  EXPECT_LT(length, compat);
}

// With the `config` directory gone, `open` fails with error 2 and is logged, but the install times
// still reach the common vector.
TEST_F(InfoFileTest, UnwritableDirectoryIsReportedAndTheBlockStillFilled) {
  rmdir((product_ / "config").c_str());
  qvt::UpdateInfoFile(true, false, kKey);
  EXPECT_NE(Log().find("QVT_E_0004 A file error occurred with the 'open' function (2) for file '" +
                       product_.dir() + "/config/qvt.cfg'."),
            std::string::npos);
  EXPECT_NE(cv().InstallTime, 0u);
  EXPECT_NE(cv().CompactaInstalled, 0u);
}

// An invalid hex value yields the same key as an empty profile and is logged without echoing the
// bad value.
TEST_F(InfoFileTest, ProgramKeySetting) {
  qvt::Profile settings;
  settings.Parse("[NET]\nProgramKey=0102030405060708\n");
  EXPECT_EQ(qvt::ProgramKey(settings), kKey);
  qvt::Profile bad;
  bad.Parse("[NET]\nProgramKey=01020304050607zz\n");
  const Key8 fallback = qvt::ProgramKey(qvt::Profile());
  EXPECT_EQ(qvt::ProgramKey(bad), fallback);
  EXPECT_NE(Log().find("Invalid ProgramKey parameter"), std::string::npos);
  EXPECT_EQ(Log().find("01020304050607zz"), std::string::npos);
}

}  // namespace
