/*
 * RuleString parses one policy line into a host, a service, a protocol and four option numbers,
 * throwing RuleString::Error for a line it cannot take. DemoPolicySetup makes sure the policy file
 * holds the rules for both demo ports with the demo options. It parses the file and keeps every
 * other rule; if either demo rule is missing or has other options, it writes the demo rules
 * followed by the kept ones as a whole replacement. QVT_CFG_Update then reads the file through a
 * policy table and writes it back, and, unless the product is in demo mode, sends the file's bytes
 * in an RPC request.
 */
#include "frontend/policy_setup.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include "common/cv.h"
#include "common/file.h"
#include "common/hash.h"
#include "common/io.h"
#include "diag/trace.h"
#include "policy/policy.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"

QVT_TRACE_MODULE("CPA_SDlg");

namespace {

constexpr char kNullLine[] = "Null pointer passed to rule object constructor.";
constexpr char kBlankLine[] = "Blank line (or worse) passed to rule object constructor.";
constexpr char kBadToken[] = "Bad token encountered while parsing rule string.";
constexpr std::size_t kLineChars = 254;
constexpr std::size_t kHostChars = 127;
constexpr std::size_t kServiceChars = 9;
constexpr std::size_t kPathChars = 259;
constexpr std::size_t kBufferBytes = 40000;

// Only space, newline and carriage return separate fields; a tab stays inside its field.
bool Separator(char c) { return c == ' ' || c == '\n' || c == '\r'; }

// The next field of rest, or nothing at its end.
bool NextField(std::string_view* rest, std::string_view* field) {
  std::size_t begin = 0;
  while (begin < rest->size() && Separator((*rest)[begin])) ++begin;
  if (begin == rest->size()) return false;
  std::size_t end = begin;
  while (end < rest->size() && !Separator((*rest)[end])) ++end;
  *field = rest->substr(begin, end - begin);
  rest->remove_prefix(end);
  return true;
}

// The leading decimal integer of a field (with its sign), cut to 16 bits.
std::uint16_t Leading(std::string_view field) {
  // Copied so that strtol sees a terminated string; the cast keeps the low 16 bits, so "70000"
  // reads as 4464 and "-1" as 65535.
  std::string text(field);
  return static_cast<std::uint16_t>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

RuleString::RuleString(const char* line) {
  if (line == nullptr) throw Error(kNullLine);
  // Scans at most 256 characters, which is enough to tell that a line is over the 254 allowed
  // without reading all of it.
  const std::size_t length = strnlen(line, kLineChars + 2);
  if (length == 0 || length > kLineChars) throw Error(kBlankLine);
  std::string_view text(line, length);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  line_ = std::string(text);

  std::string_view rest = text;
  std::string_view field;
  if (!NextField(&rest, &field) || field.size() > kHostChars) throw Error(kBadToken);
  host_ = std::string(field);
  if (!NextField(&rest, &field) || field.size() > kServiceChars) throw Error(kBadToken);
  service_ = std::string(field);
  struct Number {
    std::uint16_t* value;
    std::uint16_t highest;
  };
  if (!NextField(&rest, &field)) throw Error(kBadToken);
  protocol_ = Leading(field);
  // Only protocols 6, 17 and 255 parse; DemoRule writes 6 for TCP and 17 otherwise.
  if (protocol_ != 6 && protocol_ != 17 && protocol_ != 255) throw Error(kBadToken);
  // Upper bounds: compression 2, its option 1, encryption 3, its option 1; a negative field wraps
  // above them and is refused.
  const Number numbers[] = {
      {&compression_, 2}, {&compressionOption_, 1}, {&encryption_, 3}, {&encryptionOption_, 1}};
  // Fields past the seventh are never read, so trailing text is accepted.
  for (const Number& n : numbers) {
    if (!NextField(&rest, &field)) throw Error(kBadToken);
    *n.value = Leading(field);
    if (*n.value > n.highest) throw Error(kBadToken);
  }
}

bool RuleString::SameRule(const RuleString& other) const {
  // The service is compared as text, so "5000" and "05000" are different rules.
  return host_ == other.host_ && service_ == other.service_ && protocol_ == other.protocol_;
}

bool RuleString::SameRuleAndOptions(const RuleString& other) const {
  return SameRule(other) && compression_ == other.compression_ &&
         compressionOption_ == other.compressionOption_ && encryption_ == other.encryption_ &&
         encryptionOption_ == other.encryptionOption_;
}

namespace qvt::frontend {

std::string DemoRule(std::uint32_t port, bool tcp) {
  char text[64];
  // Port 5000 over TCP gives "<INCOMING> 5000 6 0 1 0 1": host <INCOMING>, service 5000, protocol
  // 6, then compression 0, option 1, encryption 0, option 1.
  QVT_FormatStr(text, "<INCOMING> %d %d %d %d %d %d", port, tcp ? 6 : 17, 0, 1, 0, 1);
  return text;
}

std::string PolicyFilePath() {
  const COMMONVECTOR* cv = pCommonVector;
  const std::string dir =
      cv != nullptr ? std::string(cv->MarlinPath, strnlen(cv->MarlinPath, kPathChars)) : "";
  return dir + "config/policy.cfg";
}

}  // namespace qvt::frontend

namespace {

void FileError(const char* call, int error, const std::string& path) {
  QVT_REPORT(QVT_LOG_ERROR,
             "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.", call,
             error, path);
}

// The policy file for reading: a regular file, not through a link, never waiting on a
// pipe; -1 with errno otherwise.
qvt::UniqueFd OpenForReading(const std::string& path) {
  // O_NOFOLLOW refuses a link as the last part of the path, and O_NONBLOCK keeps the open from
  // waiting on a FIFO; fstat then refuses anything that is not a regular file.
  qvt::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (fd && (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode))) {
    fd.reset();
    errno = EINVAL;
  }
  return fd;
}

// The file's lines as the product's line reader takes them: at most 254 characters
// each (the rest of a longer line is read as the next one), up to the end or a line
// that starts with a NUL byte.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty() && text.front() != '\0') {
    std::size_t end = text.find('\n');
    end = end == std::string_view::npos ? text.size() : end + 1;
    // A 300-character line with its newline comes out as one line of 254 characters and one of 47,
    // the second keeping the newline.
    end = std::min(end, kLineChars);
    std::string_view line = text.substr(0, end);
    // A NUL inside a line ends that line; a NUL at a line's start ends the list.
    line = line.substr(0, line.find('\0'));
    lines.emplace_back(line);
    text.remove_prefix(end);
  }
  return lines;
}

std::string ReadAllText(int fd) {
  std::string text;
  char chunk[8192];
  std::size_t got = 0;
  while (qvt::ReadAll(fd, chunk, sizeof chunk, &got) == qvt::IoResult::kDone && got > 0) {
    text.append(chunk, got);
    // A chunk shorter than 8192 bytes is taken as the end of the file.
    if (got < sizeof chunk) break;
  }
  return text;
}

}  // namespace

void DemoPolicySetup(const qvt::frontend::DemoSettings& settings) {
  const std::string compactaText = qvt::frontend::DemoRule(settings.cpaPort, settings.tcp);
  const std::string otherText = qvt::frontend::DemoRule(settings.noCpaPort, settings.tcp);
  // The demo texts pass through the same parser, so they compare with the file's rules field by
  // field.
  const RuleString compacta(compactaText.c_str());
  const RuleString other(otherText.c_str());
  const std::string path = qvt::frontend::PolicyFilePath();

  std::string text;
  {
    qvt::UniqueFd fd = OpenForReading(path);
    if (!fd) {
      FileError("open", errno, path);
      // Without a readable file nothing is written, so a missing file is not created.
      return;
    }
    text = ReadAllText(fd.get());
  }
  bool compactaPresent = false;
  bool otherPresent = false;
  std::vector<std::unique_ptr<RuleString>> kept;
  for (const std::string& line : Lines(text)) {
    std::unique_ptr<RuleString> rule;
    try {
      rule = std::make_unique<RuleString>(line.c_str());
    } catch (const RuleString::Error& e) {
      QVT_TRACE(0, "%s", e.what());
      // Lines that do not parse are left out of any rewrite.
      continue;
    }
    if (!rule->SameRule(compacta) && !rule->SameRule(other)) {
      kept.push_back(std::move(rule));
    } else if (rule->SameRuleAndOptions(compacta)) {
      compactaPresent = true;
      kept.push_back(std::move(rule));
    } else if (rule->SameRuleAndOptions(other)) {
      otherPresent = true;
      kept.push_back(std::move(rule));
    }
    // Otherwise a demo port's rule with other options: replaced by the demo rule.
  }
  // When both demo rules are present with the demo options, the file is left as it is and
  // QVT_CFG_Update is not run.
  if (compactaPresent && otherPresent) return;

  // The new contents replace the old whole, or not at all.
  qvt::FileReplacement file;
  if (!file.Open(path.c_str(), 0644)) return;
  QVT_TRACE(5, "Rules in Policy.cfg:");
  std::string written;
  auto add = [&written](const std::string& line) {
    QVT_TRACE(5, "%s", line);
    written += line + "\n";
  };
  if (!compactaPresent) add(compactaText);
  if (!otherPresent) add(otherText);
  // Missing demo rules go first, then the kept rules in the file's order, each followed by one
  // newline.
  for (const auto& rule : kept) add(rule->line());
  // After a failed write or commit the old file stays and no update follows.
  if (!file.Write(written) || !file.Commit()) return;
  QVT_TRACE(3, "Demo server incoming rule(s) added to policy configuration file.");
  QVT_CFG_Update();
}

void QVT_CFG_Update() {
  const std::string path = qvt::frontend::PolicyFilePath();
  const HTABLE templ = QVT_PolicyTableTemplate();
  HTABLE* table = hCreateTable(&templ);
  if (table != nullptr) {
    QVT_ReadPolicyFile(path.c_str(), table, 1);
    QVT_WritePolicyFile(path.c_str(), table);
    // When the table cannot be created the tidying is skipped, but the update goes on.
    hDestroyTable(table);
  }
  // A product in demo mode keeps the rules it has: the file is tidied, nothing sent.
  if (const COMMONVECTOR* cv = pCommonVector; cv != nullptr && cv->DemoMode != 0) return;

  // Zero-filled, and ReadAll is given one byte less than its size, so the last byte stays zero.
  std::unique_ptr<char[]> buffer(new (std::nothrow) char[kBufferBytes]());
  if (!buffer) {
    QVT_REPORT(QVT_LOG_ERROR, "QVT_E_0006 Unable to allocate %d bytes of memory (%d).",
               kBufferBytes, ENOMEM);
    return;
  }
  std::size_t got = 0;
  {
    qvt::UniqueFd fd = OpenForReading(path);
    if (!fd) {
      QVT_TRACE(0, "Bad RC in _open %s %d", path, errno);
      return;
    }
    if (qvt::ReadAll(fd.get(), buffer.get(), kBufferBytes - 1, &got) != qvt::IoResult::kDone) {
      return;
    }
  }
  // An empty file sends no request.
  if (got == 0) {
    QVT_TRACE(0, "No config entries found for request - %d", got);
    return;
  }
  RpcHeader request = qvt::rpc::RequestHeader('S', 1, static_cast<std::uint32_t>(got));
  qvt::rpc::SetCredentials(&request, "", "");
  RpcHeader response;
  void* answer = nullptr;
  const int rc = QVT_RPC(0, &request, buffer.get(), &response, &answer);
  std::free(answer);
  if (rc != 0) {
    QVT_TRACE(0, "Bad RC on QVT_CFG_Update %d", rc);
  } else {
    QVT_TRACE(3, "Policy configuration file updated.");
  }
}
