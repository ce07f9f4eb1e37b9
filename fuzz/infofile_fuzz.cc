// Arbitrary bytes as config/qvt.cfg while a new common vector is filled: the file is
// read, deciphered, checked and brought up to date in a product directory of the run's
// own. Afterwards its first 4032 bytes hold the facts that the block holds, and a
// second update that finds nothing new leaves it as it is. The first byte picks the
// block's version word, the products found and whether the file is filled up with
// zeros to its full length; the rest is the file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/infofile.h"
#include "common/io.h"

namespace {

// A product directory with config/ (and no logs/, so traces cost one failed open);
// memory-backed where there is one, since every write is synced.
class Workspace {
 public:
  Workspace() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/qvt-info-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern + "/";
        break;
      }
    }
    if (dir_.empty()) std::abort();
    std::filesystem::create_directory(dir_ + "config");
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  const std::string& dir() const { return dir_; }
  std::string file() const { return dir_ + "config/qvt.cfg"; }

 private:
  std::string dir_;
};

std::string Contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

constexpr qvt::Key8 kProgramKey = {0x13, 0x57, 0x9B, 0xDF, 0x02, 0x46, 0x8A, 0xCE};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  static COMMONVECTOR log;
  std::strcpy(log.MarlinPath, "/nonexistent/qvt-fuzz/");
  pCommonVector = &log;

  const std::uint8_t pick = size > 0 ? data[0] : 0;
  {
    const qvt::UniqueFd fd(
        open(workspace.file().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd || (size > 1 && qvt::WriteAll(fd.get(), data + 1, size - 1) != qvt::IoResult::kDone)) {
      std::abort();
    }
    // Most files are whole: the rest of one is zeros.
    if ((pick & 8) != 0 && size - 1 < kInfoFileSize && ftruncate(fd.get(), kInfoFileSize) != 0) {
      std::abort();
    }
  }
  COMMONVECTOR cv{};
  std::strcpy(cv.MarlinPath, workspace.dir().c_str());
  cv.VersInfo = (pick & 1) != 0 ? 0x0310 : 0x0210;
  cv.OSInfo = kOsFamilyLinux << 10;
  cv.RandomSeed = 0x12345678u + pick;
  const bool compression = (pick & 2) != 0, encryption = (pick & 4) != 0;
  qvt::UpdateInfoFile(&cv, compression, encryption, kProgramKey);

  const std::string file = Contents(workspace.file());
  // A longer file is read for its first 4032 bytes and left as it is when nothing
  // in them changes.
  if (file.size() < kInfoFileSize) std::abort();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(file.data());
  std::uint8_t key[8];
  std::memcpy(key, bytes + 8, 8);
  QVT_FieldCipher(1, kProgramKey.data(), key, 8);
  if (std::memcmp(key, cv.InfoKey, 8) != 0) std::abort();
  if (((qvt::LoadLittle16(bytes) ^ cv.VersInfo) & 0x1F00) != 0) std::abort();  // compat level
  if (cv.InstallTime == 0 || qvt::LoadLittle32(bytes + 16) != cv.InstallTime) std::abort();
  if (qvt::LoadLittle32(bytes + 24) != cv.CompactaInstalled ||
      qvt::LoadLittle32(bytes + 28) != cv.CloakerInstalled) {
    std::abort();
  }
  if ((compression && cv.CompactaInstalled == 0) || (encryption && cv.CloakerInstalled == 0)) {
    std::abort();
  }

  COMMONVECTOR again = cv;
  qvt::UpdateInfoFile(&again, compression, encryption, kProgramKey);
  if (Contents(workspace.file()) != file || std::memcmp(again.InfoKey, cv.InfoKey, 8) != 0) {
    std::abort();
  }
  pCommonVector = nullptr;
  return 0;
}
