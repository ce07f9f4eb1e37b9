// Arbitrary policy file contents: parsed into a table, written back and read again,
// which must give the same rules in the same order. The first byte picks the
// product's switches and whether the file is the international version's policy
// file. Names resolve offline; reports go to a product directory that does not
// exist, so they cost one failed open each.
#include <arpa/inet.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "common/address.h"
#include "common/cv.h"
#include "common/hash.h"
#include "policy/policy.h"

namespace {

const qvt::Resolver kOffline{
    [](const char* name, std::uint32_t* address) {
      if (std::strlen(name) % 2 == 0) return false;
      *address = htonl(0x0A000000u | static_cast<unsigned char>(name[0]));
      return true;
    },
    [](const char* name, const char* protocol, std::uint16_t* port) {
      if (name[0] == '\0' || name[0] == 'x') return false;
      *port = htons(static_cast<std::uint16_t>(static_cast<unsigned char>(name[0]) << 8 |
                                               static_cast<unsigned char>(protocol[0])));
      return true;
    }};

// A directory of the run's own for the written files; memory-backed where there is
// one, since every write is synced.
class Workspace {
 public:
  Workspace() {
    for (const char* base : {"/dev/shm", "/tmp"}) {
      std::string pattern = std::string(base) + "/qvt-policy-fuzz-XXXXXX";
      if (mkdtemp(pattern.data()) != nullptr) {
        dir_ = pattern;
        break;
      }
    }
    if (dir_.empty()) std::abort();
    std::filesystem::create_directory(dir_ + "/config");
  }
  ~Workspace() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string File(bool policyFile) const {
    return dir_ + (policyFile ? "/config/policy.cfg" : "/rules.cfg");
  }

 private:
  std::string dir_;
};

class Table {
 public:
  Table() {
    const HTABLE templ = QVT_PolicyTableTemplate();
    table_ = hCreateTable(&templ);
    if (table_ == nullptr) std::abort();
  }
  ~Table() { hDestroyTable(table_); }
  HTABLE* get() const { return table_; }
  const POLICYRULE* Next(const POLICYRULE* r) const {
    return static_cast<const POLICYRULE*>(hNextRec(table_, const_cast<POLICYRULE*>(r)));
  }

 private:
  HTABLE* table_;
};

// A text as the reader keeps it: at most 254 characters in a zeroed 255-byte block.
std::string_view TextOf(const POLICYRULE* r) {
  if (r->Text == nullptr) std::abort();
  std::size_t n = strnlen(r->Text, kRuleTextSize);
  if (n >= kRuleTextSize) std::abort();
  return {r->Text, n};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Workspace workspace;
  static COMMONVECTOR cv;
  std::strcpy(cv.MarlinPath, "/nonexistent/qvt-fuzz/");
  cv.TraceLevel = 1;
  pCommonVector = &cv;
  qvt::SetResolver(&kOffline);

  const std::uint8_t switches = size > 0 ? data[0] : 0;
  cv.Flags = (switches & 1) ? kFlagInternational : 0;
  cv.Features = (switches >> 2) & 3;
  cv.DebugEnableCompress = (switches >> 4) & 1;
  cv.DebugEnableEncrypt = (switches >> 5) & 1;
  const std::string path = workspace.File((switches & 2) != 0);
  const std::string_view text =
      size > 0 ? std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1) : "";

  Table first;
  const int anyHostAnyPort = qvt::ParsePolicyText(text, path.c_str(), first.get(), 1);
  if (anyHostAnyPort < 0) std::abort();
  int rules = 0;
  for (const POLICYRULE* r = first.Next(nullptr); r != nullptr; r = first.Next(r)) {
    TextOf(r);
    const POLICYRULE* next = first.Next(r);
    if (next != nullptr && QVT_RuleCompare(first.get(), r, next) >= 0) std::abort();
    ++rules;
  }
  if (QVT_WritePolicyFile(path.c_str(), first.get()) != rules) std::abort();

  Table second;
  if (QVT_ReadPolicyFile(path.c_str(), second.get(), 1) != anyHostAnyPort) std::abort();
  const POLICYRULE* a = first.Next(nullptr);
  const POLICYRULE* b = second.Next(nullptr);
  for (; a != nullptr && b != nullptr; a = first.Next(a), b = second.Next(b)) {
    if (a->Address != b->Address || a->Port != b->Port || a->Protocol != b->Protocol ||
        a->Direction != b->Direction || a->Capability != b->Capability) {
      std::abort();
    }
    // Written back, a text without a line end got one.
    std::string expected(TextOf(a));
    if (expected.empty() || expected.back() != '\n') expected += '\n';
    std::string_view read = TextOf(b);
    if (read != expected && !(expected.size() > kRuleTextSize - 1 && read == TextOf(a))) {
      std::abort();
    }
  }
  if (a != nullptr || b != nullptr) std::abort();

  qvt::SetResolver(nullptr);
  pCommonVector = nullptr;
  return 0;
}
