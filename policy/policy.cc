#include "policy/policy.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "common/address.h"
#include "common/bytes.h"
#include "common/cv.h"
#include "common/file.h"
#include "common/product_file.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("crule");

namespace qvt {
namespace {

// The file was always read into a 255-byte line buffer, so a line holds at most 254
// characters, its line end included; the rest of a longer line is read as the next
// line. Files in the field rely on it, so it stays.
constexpr std::size_t kLineChars = kRuleTextSize - 1;
constexpr std::size_t kFields = 7;
constexpr char kPolicyFile[] = "config/policy.cfg";

// Columns: a field longer than its column is cut to it before it is used.
constexpr std::size_t kHostChars = 127;
constexpr std::size_t kEncryptionChars = 14;
constexpr std::size_t kFieldChars = 9;

constexpr std::uint8_t kRefusedCompression = 15;
constexpr std::uint8_t kRefusedEncryption = 7;
constexpr std::uint8_t kEncryptionDes3 = 3;

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i] >= 'a' && a[i] <= 'z' ? static_cast<char>(a[i] - 'a' + 'A') : a[i];
    char y = b[i] >= 'a' && b[i] <= 'z' ? static_cast<char>(b[i] - 'a' + 'A') : b[i];
    if (x != y) return false;
  }
  return true;
}

// "0" and "*" stand for any host, or any port.
bool IsAny(std::string_view field) { return field == "0" || field == "*"; }

// A field cut to its column, NUL-terminated for the address and service parsers.
template <std::size_t N>
void CopyField(std::string_view field, char (&out)[N]) {
  std::size_t n = field.size() < N - 1 ? field.size() : N - 1;
  std::memcpy(out, field.data(), n);
  out[n] = '\0';
}

// The leading decimal integer of text, as atoi gives it here: strtol's value cut to
// an int (fields are at most 14 digits, far from strtol's limit, so the wrapping
// arithmetic below gives the same bits). No number reads as 0.
int LeadingInteger(const char* text) {
  const char* p = text;
  while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
  bool negative = false;
  if (*p == '-' || *p == '+') negative = *p++ == '-';
  std::uint64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) value = value * 10 + static_cast<std::uint64_t>(*p - '0');
  if (negative) value = ~value + 1;
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
}

// Of fields 4 to 7 only the low byte counts.
std::uint8_t LowByte(const char* text) { return static_cast<std::uint8_t>(LeadingInteger(text)); }

std::uint16_t ProtocolNumber(const char* name) {
  if (std::strcmp(name, "TCP") == 0) return 6;
  if (std::strcmp(name, "UDP") == 0) return 17;
  return 255;
}

bool EndsWithPolicyFile(const char* path) {
  if (path == nullptr) return false;
  std::string_view p(path);
  std::string_view suffix(kPolicyFile);
  return p.size() > suffix.size() && p.substr(p.size() - suffix.size()) == suffix;
}

// Whether table's records have room for a rule, with the key where rules keep it.
bool HoldsRules(const HTABLE* table) {
  if (table != nullptr && table->HashPtr != nullptr && table->KeyOffs == 0 &&
      table->RecSize >= sizeof(POLICYRULE)) {
    return true;
  }
  QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0002 An internal processing error has occurred.");
  if (table == nullptr) {
    QVT_TRACE(0, "No table for policy rules");
  } else {
    QVT_TRACE(0, "Table %s cannot hold policy rules (record %u bytes, key at %u)",
              std::string_view(table->Name, strnlen(table->Name, sizeof table->Name)),
              table->RecSize, table->KeyOffs);
  }
  return false;
}

void ReportFileError(const char* call, int error, std::string_view path) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             error, path);
}

void ReportInvalidRecords() {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0009 The policy configuration file contains invalid records.  Please correct "
             "the problem or re-install the product.");
}

// Turns lines into records of one table.
class RuleReader {
 public:
  RuleReader(const char* path, HTABLE* table, bool keepText)
      : table_(table),
        keepText_(keepText),
        noDes3_(pCommonVector != nullptr &&
                (qvt::CvLoad(pCommonVector->Flags) & kFlagInternational) != 0 &&
                EndsWithPolicyFile(path)) {
    const COMMONVECTOR* cv = pCommonVector;
    encryption_ = cv != nullptr && cv->DebugEnableEncrypt != 0 && (cv->Features & kFeatureCloaker);
    compression_ =
        cv != nullptr && cv->DebugEnableCompress != 0 && (cv->Features & kFeatureCompacta);
  }

  // Rules added whose Address and Port are both 0.
  int anyHostAnyPort() const { return anyHostAnyPort_; }

  // One line as read, with its line end if it has one (at most kLineChars).
  void Read(std::string_view line);

 private:
  void Add(std::string_view line, std::string_view work, const std::string_view (&fields)[kFields]);

  HTABLE* table_;
  bool keepText_;
  bool noDes3_;
  bool encryption_ = false;
  bool compression_ = false;
  int anyHostAnyPort_ = 0;
};

void RuleReader::Read(std::string_view line) {
  // The line lived in a C string: a NUL ends it.
  line = line.substr(0, line.find('\0'));
  // The working line loses its line end. A CR before it is part of the line end (the
  // file may come from a system that writes CR LF). A CR that ends a line without a
  // line feed goes as well: written back, that line gets its line feed and must read
  // the same.
  std::string_view work = line;
  if (!work.empty() && work.back() == '\n') work.remove_suffix(1);
  if (!work.empty() && work.back() == '\r') work.remove_suffix(1);

  std::string_view fields[kFields];
  std::size_t count = 0;
  bool extra = false;
  for (std::size_t at = 0;;) {
    while (at < work.size() && IsBlank(work[at])) ++at;
    if (at == work.size()) break;
    std::size_t end = at;
    while (end < work.size() && !IsBlank(work[end])) ++end;
    if (count == kFields) {
      extra = true;
      break;
    }
    fields[count++] = work.substr(at, end - at);
    at = end;
  }
  if (count == 0 || fields[0].front() == ';') return;  // a blank line or a comment
  if (count != kFields || extra) {
    ReportInvalidRecords();
    QVT_TRACE(0, "Invalid configuration line: %s", work);
    return;
  }
  Add(line, work, fields);
}

void RuleReader::Add(std::string_view line, std::string_view work,
                     const std::string_view (&fields)[kFields]) {
  POLICYRULE key{};

  char host[kHostChars + 1];
  CopyField(fields[0], host);
  if (EqualsIgnoringCase(host, "<INCOMING>")) {
    key.Direction = kRuleIncoming;
  } else if (EqualsIgnoringCase(host, "<OUTGOING>")) {
    key.Direction = kRuleOutgoing;
  } else if (!IsAny(host)) {
    key.Address = ntohl(QVT_ParseAddress(host));
    if (key.Address == 0) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0013 '%s' is not a valid IP address or host name.", host);
      return;
    }
  }

  char protocol[kFieldChars + 1];
  CopyField(fields[2], protocol);
  const char* protocolName = ProtocolName(LeadingInteger(protocol));

  char service[kFieldChars + 1];
  CopyField(fields[1], service);
  if (!IsAny(service)) {
    key.Port = ntohs(QVT_GetPort(service, protocolName));
    if (key.Port == 0) {
      QVT_REPORT(QVT_LOG_ERROR,
                 "QVT_E_0012 '%s' is not a valid network service name or port number.", service);
      return;
    }
  }
  key.Protocol = ProtocolNumber(protocolName);

  char compressionField[kFieldChars + 1];
  char compressionOptionField[kFieldChars + 1];
  char encryptionField[kEncryptionChars + 1];
  char encryptionOptionField[kFieldChars + 1];
  CopyField(fields[3], compressionField);
  CopyField(fields[4], compressionOptionField);
  CopyField(fields[5], encryptionField);
  CopyField(fields[6], encryptionOptionField);
  const std::uint8_t compression = LowByte(compressionField);
  const std::uint8_t compressionOption = LowByte(compressionOptionField);
  const std::uint8_t encryption = LowByte(encryptionField);
  const std::uint8_t encryptionOption = LowByte(encryptionOptionField);
  if (compression == kRefusedCompression) {
    ReportInvalidRecords();
    QVT_TRACE(0, "Could not convert compression %s", compressionField);
    return;
  }
  if (compressionOption > 1) {
    ReportInvalidRecords();
    QVT_TRACE(0, "Could not convert compression option %s", compressionOptionField);
    return;
  }
  if (encryption == kRefusedEncryption) {
    ReportInvalidRecords();
    QVT_TRACE(0, "Could not convert encryption %s", encryptionField);
    return;
  }
  if (encryptionOption > 1) {
    ReportInvalidRecords();
    QVT_TRACE(0, "Could not convert encryption option %s", encryptionOptionField);
    return;
  }
  if (noDes3_ && encryption == kEncryptionDes3) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0007 DES3 is not available with this version of Cloaker.");
    return;
  }

  // The table keeps its own comparator for every other use.
  const HCompareFn own = table_->CompareFn;
  table_->CompareFn = QVT_RuleCompare;
  int existed = 0;
  auto* rule = static_cast<POLICYRULE*>(hAddRec(table_, &key, &existed));
  table_->CompareFn = own;
  if (rule == nullptr) return;  // out of memory, reported
  if (existed) {
    QVT_MESSAGE(QVT_LOG_ERROR,
                "QVT_E_0008 A duplicate policy rule has been entered for Host '%s' and %s Network "
                "Service '%s'.",
                host, protocolName, service);
    QVT_TRACE(0, "Duplicate rule: %s", work);
    return;
  }
  if (rule->Address == 0 && rule->Port == 0) ++anyHostAnyPort_;

  if (keepText_) {
    auto* text = static_cast<char*>(cGlobalHeap->Alloc(kRuleTextSize));
    if (text == nullptr) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).",
                 kRuleTextSize, errno);
      return;
    }
    std::memcpy(text, line.data(), line.size());  // at most kLineChars: stays terminated
    rule->Text = text;
  }

  std::uint16_t capability =
      static_cast<std::uint16_t>(compressionOption * 4096 + (compression & 15) * 256 +
                                 encryptionOption * 16 + (encryption & 15));
  if (!encryption_) capability &= 0xFF00;
  if (!compression_) capability &= 0x00FF;
  rule->Capability = capability;
}

struct KeyFields {
  std::uint32_t address;
  std::uint16_t port;
  std::uint16_t protocol;
  std::uint32_t direction;
};

KeyFields LoadKey(const void* key) {
  const auto* bytes = static_cast<const unsigned char*>(key);
  KeyFields k;
  std::memcpy(&k.address, bytes + offsetof(POLICYRULE, Address), sizeof k.address);
  std::memcpy(&k.port, bytes + offsetof(POLICYRULE, Port), sizeof k.port);
  std::memcpy(&k.protocol, bytes + offsetof(POLICYRULE, Protocol), sizeof k.protocol);
  std::memcpy(&k.direction, bytes + offsetof(POLICYRULE, Direction), sizeof k.direction);
  return k;
}

// How general a rule is: the lower, the narrower the rule and the sooner it applies.
int Generality(const KeyFields& k) {
  int score = k.protocol == 6 ? 0 : k.protocol == 255 ? 60 : 20;
  if (k.direction & kRuleIncoming) {
    score += 5;
  } else if (k.direction & kRuleOutgoing) {
    score += 6;
  } else if (k.address == 0) {
    score += 8;
  }
  if (k.address != 0) {
    for (int shift = 0; shift < 32; shift += 8) {
      if (((k.address >> shift) & 0xFF) == 0) {
        score += 7;  // a network rather than a host
        break;
      }
    }
  }
  if (k.port == 0) score += 9;
  return score;
}

template <class T>
int Order(T a, T b) {
  return a < b ? -1 : a > b ? 1 : 0;
}

}  // namespace

int ParsePolicyText(std::string_view text, const char* path, HTABLE* table, int keepText) {
  if (!HoldsRules(table)) return -1;
  RuleReader reader(path, table, keepText != 0);
  while (!text.empty()) {
    std::size_t length = text.size() < kLineChars ? text.size() : kLineChars;
    std::size_t end = text.substr(0, length).find('\n');
    if (end != std::string_view::npos) length = end + 1;
    reader.Read(text.substr(0, length));
    text.remove_prefix(length);
  }
  return reader.anyHostAnyPort();
}

}  // namespace qvt

void QVT_EncodeRuleRecord(const POLICYRULE& rule, std::uint8_t (&out)[kRuleRecordSize]) {
  std::memset(out, 0, sizeof out);
  qvt::StoreLittle32(out + 0, rule.Address);
  qvt::StoreLittle16(out + 4, rule.Port);
  qvt::StoreLittle16(out + 8, rule.Protocol);
  qvt::StoreLittle32(out + 12, rule.Direction);
  qvt::StoreLittle16(out + 20, rule.Capability);
}

HTABLE QVT_PolicyTableTemplate() {
  HTABLE t{};
  static constexpr char kName[] = "Policy Table";
  static_assert(sizeof kName <= sizeof t.Name);
  std::memcpy(t.Name, kName, sizeof kName);
  t.KeyType = HKEY_RUNTIME;
  t.RecSize = sizeof(POLICYRULE);
  t.KeyOffs = 0;
  t.KeySize = kRuleKeySize;
  t.Buckets = 1;
  t.CompareFn = QVT_RuleCompare;
  t.PrintFn = QVT_RulePrint;
  t.InsertFn = nullptr;
  t.DeleteFn = QVT_RuleRelease;
  return t;
}

int QVT_ReadPolicyFile(const char* path, HTABLE* table, int keepText) {
  const char* name = path != nullptr ? path : "";
  const qvt::UniqueFd fd = qvt::OpenProductFile(name, O_RDONLY);
  if (!fd) {
    qvt::ReportFileError("open", errno, name);
    return -1;
  }
  // Read whole before any rule is taken: a file that fails half-way leaves the
  // table as it was.
  std::string text;
  char buffer[16384];
  for (;;) {
    ssize_t n = read(fd.get(), buffer, sizeof buffer);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      qvt::ReportFileError("read", errno, name);
      return -1;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return qvt::ParsePolicyText(text, name, table, keepText);
}

int QVT_WritePolicyFile(const char* path, HTABLE* table) {
  if (!qvt::HoldsRules(table)) return -1;
  qvt::FileReplacement file;
  if (!file.Open(path, 0666)) return -1;
  std::string text;
  int written = 0;
  for (void* r = hNextRec(table, nullptr); r != nullptr; r = hNextRec(table, r)) {
    const auto* rule = static_cast<const POLICYRULE*>(r);
    if (rule->Text == nullptr) {
      QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0002 An internal processing error has occurred.");
      QVT_TRACE(0, "No rule for record %i:%d (%d) %r", rule->Address, rule->Port, rule->Protocol,
                rule->Capability);
      continue;
    }
    // Every rule a line of its own, also one read from a last line without a line end.
    std::size_t n = strnlen(rule->Text, kRuleTextSize);
    text.append(rule->Text, n);
    if (n == 0 || rule->Text[n - 1] != '\n') text.push_back('\n');
    ++written;
  }
  if (!file.Write(text) || !file.Commit()) return -1;
  return written;
}

int QVT_RuleCompare(HTABLE*, const void* key, const void* recordKey) {
  const qvt::KeyFields a = qvt::LoadKey(key);
  const qvt::KeyFields b = qvt::LoadKey(recordKey);
  if (int o = qvt::Order(qvt::Generality(a), qvt::Generality(b))) return o;
  if (int o = qvt::Order(a.protocol, b.protocol)) return o;
  if (int o = qvt::Order(a.address, b.address)) return o;
  if (int o = qvt::Order(a.port, b.port)) return o;
  // The same rule for other directions: first the one without the incoming bit, then
  // the one without the outgoing bit.
  if (int o = qvt::Order(a.direction & kRuleIncoming, b.direction & kRuleIncoming)) return o;
  return qvt::Order(a.direction & kRuleOutgoing, b.direction & kRuleOutgoing);
}

void QVT_RulePrint(HTABLE*, void* record) {
  if (record == nullptr) return;
  const auto* rule = static_cast<const POLICYRULE*>(record);
  QVT_TRACE(3, "Rule %i:%d (%d) dir %u %r", rule->Address, rule->Port, rule->Protocol,
            rule->Direction, rule->Capability);
}

void QVT_RuleRelease(HTABLE*, void* record) {
  if (record == nullptr) return;
  auto* rule = static_cast<POLICYRULE*>(record);
  if (rule->Text != nullptr) cGlobalHeap->Free(rule->Text);
  rule->Text = nullptr;
}
