/*
 * Tests how policy text becomes rules in a hashed table and goes back out to a file. Each test
 * writes a file under a scratch product directory and reads it into a PolicyTable through
 * QVT_ReadPolicyFile or qvt::ParsePolicyText, then checks three things: the table's records (as
 * Rule values, in table order), the read's result, and the lines in the product log. The
 * PolicyTest fixture points the common vector at that directory and installs a fake resolver, so
 * host and service names never leave the process. Other tests cover the precedence order of
 * QVT_RuleCompare, writing back, the table's callbacks and the binary record encoding.
 */
#include "policy/policy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "common/address.h"
#include "common/product_file.h"
#include "tests/planted.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Count;

using qvt::test::ReadFile;
using qvt::test::ScopedProduct;
using qvt::test::SplitLines;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// Packs four octets into one 32-bit value with the first octet highest, e.g. Ip(10, 1, 2, 3) =
// 0x0A010203; the expected rules compare their addresses with this value.
constexpr std::uint32_t Ip(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d) {
  return a << 24 | b << 16 | c << 8 | d;
}

// The capability word from the four numbers of a line, in the order %r prints them.
constexpr std::uint16_t Cap(int compressionOption, int compression, int encryptionOption,
                            int encryption) {
  return static_cast<std::uint16_t>(compressionOption << 12 | compression << 8 |
                                    encryptionOption << 4 | encryption);
}

// Names the tests know; nothing reaches a real resolver or /etc/services.
const std::map<std::string, std::string> kHosts = {{"gateway", "10.9.8.7"}};
// Keys are "name/protocol", matching how the service lookup below builds them. The "?unknown?"
// entry is the only one with port 9021, so an expected 9021 shows that the parser looked the name
// up under that protocol. "longservi" is the first nine characters of "longservice".
const std::map<std::string, std::uint16_t> kServices = {
    {"ftp/tcp", 21},         {"http/tcp", 80},        {"http/udp", 80},
    {"ftp/?unknown?", 9021}, {"longservi/tcp", 4242},
};

// An unknown name returns false, which the parser reports as QVT_E_0013; a known one is written in
// network byte order by inet_addr.
const qvt::Resolver kFakeResolver{[](const char* name, std::uint32_t* address) {
                                    auto it = kHosts.find(name);
                                    if (it == kHosts.end()) return false;
                                    *address = inet_addr(it->second.c_str());
                                    return true;
                                  },
                                  [](const char* name, const char* protocol, std::uint16_t* port) {
                                    // The lookup key joins name and protocol as kServices spells
                                    // them; any pair not listed fails, which the parser reports as
                                    // QVT_E_0012.
                                    auto it = kServices.find(std::string(name) + "/" + protocol);
                                    if (it == kServices.end()) return false;
                                    *port = htons(it->second);
                                    return true;
                                  }};

// The key fields and capability of a POLICYRULE as plain values, so a whole table compares with ==
// and prints readably when an expectation fails.
struct Rule {
  std::uint32_t address;
  std::uint16_t port;
  std::uint16_t protocol;
  std::uint32_t direction;
  std::uint16_t capability;
  bool operator==(const Rule&) const = default;
};

// Address and capability print in hex and the stream goes back to decimal after each, so port,
// protocol and direction read as decimal.
std::ostream& operator<<(std::ostream& out, const Rule& r) {
  return out << std::hex << "{0x" << r.address << std::dec << ", " << r.port << ", " << r.protocol
             << ", dir " << r.direction << ", cap 0x" << std::hex << r.capability << std::dec
             << "}";
}

// A policy table for one test.
class PolicyTable {
 public:
  // Each PolicyTable owns one table made from the policy template and destroys it in its
  // destructor; copying is deleted so no table is destroyed twice.
  PolicyTable() {
    const HTABLE templ = QVT_PolicyTableTemplate();
    table_ = hCreateTable(&templ);
  }
  ~PolicyTable() { hDestroyTable(table_); }
  PolicyTable(const PolicyTable&) = delete;
  PolicyTable& operator=(const PolicyTable&) = delete;

  HTABLE* get() const { return table_; }

  // Walks the table with hNextRec from nullptr until it returns nullptr; the tests take this walk
  // order as the precedence order.
  std::vector<POLICYRULE*> Records() const {
    std::vector<POLICYRULE*> records;
    for (void* r = hNextRec(table_, nullptr); r != nullptr; r = hNextRec(table_, r)) {
      records.push_back(static_cast<POLICYRULE*>(r));
    }
    return records;
  }
  std::vector<Rule> Rules() const {
    std::vector<Rule> rules;
    for (const POLICYRULE* r : Records()) {
      rules.push_back({r->Address, r->Port, r->Protocol, r->Direction, r->Capability});
    }
    return rules;
  }
  std::vector<std::string> Texts() const {
    std::vector<std::string> texts;
    // "(none)" stands for a record whose Text is null, as happens when keepText is 0, when the
    // text allocation fails, or for records made by Add.
    for (const POLICYRULE* r : Records()) texts.push_back(r->Text != nullptr ? r->Text : "(none)");
    return texts;
  }
  // Adds a rule by its key, as a program that builds rules itself would.
  POLICYRULE* Add(const Rule& rule) {
    // The key is zeroed first so every field not set here is zero, as in a record the parser would
    // make.
    POLICYRULE key{};
    key.Address = rule.address;
    key.Port = rule.port;
    key.Protocol = rule.protocol;
    key.Direction = rule.direction;
    // The result is used without a null check, so Add assumes the table accepts the key.
    auto* record = static_cast<POLICYRULE*>(hAddRec(table_, &key, nullptr));
    // Capability lies outside the 20-byte key the template declares, so it is set on the stored
    // record after the add rather than in the key.
    record->Capability = rule.capability;
    return record;
  }

 private:
  HTABLE* table_ = nullptr;
};

// Log lines that end in message, or in its beginning where the log cut the line
// (172 characters and a '*').
int Logged(const std::string& log, const std::string& message) {
  // Counts lines, not occurrences. A line is located by the message's first 30 characters and
  // compared from that point to its end. It matches when that rest equals the message, or when the
  // line is exactly 173 characters (172 plus '*') and the rest without its '*' is a prefix of the
  // message. A trailing CR LF is removed first so the comparison sees only the text.
  int n = 0;
  for (std::string line : SplitLines(log)) {
    if (line.ends_with("\r\n")) line.resize(line.size() - 2);
    std::size_t at = line.find(message.substr(0, 30));
    if (at == std::string::npos) continue;
    std::string_view rest = std::string_view(line).substr(at);
    const bool cut = line.size() == 173 && rest.ends_with('*') &&
                     std::string_view(message).starts_with(rest.substr(0, rest.size() - 1));
    if (rest == message || cut) ++n;
  }
  return n;
}

// What a test may change about the product before a file is read.
struct Product {
  // The defaults give a rule every capability bit. International stays off, and the file sits at
  // the product root, so the DES3 refusal (international only, path ending in config/policy.cfg)
  // does not apply unless a case asks for it.
  std::uint32_t features = kFeatureCompacta | kFeatureCloaker;
  std::int32_t enableCompress = 1;
  std::int32_t enableEncrypt = 1;
  bool international = false;
  std::string file = "policy.cfg";  // under the product directory
};

// A product directory with logs/ and config/, a common vector of the test's own
// pointing at it, and the fake resolver.
class PolicyTest : public ::testing::Test {
 protected:
  // The resolver is installed for each test and removed in the destructor, so no later code can
  // reach kFakeResolver.
  PolicyTest() {
    Apply(Product{});
    qvt::SetResolver(&kFakeResolver);
  }
  ~PolicyTest() override { qvt::SetResolver(nullptr); }

  COMMONVECTOR& cv() { return product_.cv(); }
  // Flags is replaced, not OR'ed into, so every bit other than the international one is cleared
  // for the case.
  void Apply(const Product& product) {
    cv().Features = product.features;
    cv().DebugEnableCompress = product.enableCompress;
    cv().DebugEnableEncrypt = product.enableEncrypt;
    cv().Flags = product.international ? kFlagInternational : 0;
  }
  std::string Path(const std::string& name) const { return product_ / name; }
  std::string Log() const { return product_.Log(); }
  void ClearLog() { product_.ClearLog(); }

  // Writes contents as the named file and reads it into table.
  int Read(const std::string& contents, PolicyTable& table, const std::string& name = "policy.cfg",
           int keepText = 1) {
    // The result is QVT_ReadPolicyFile's own. keepText defaults to 1, so rule texts are kept and
    // Texts() shows the lines as read.
    WriteFile(Path(name), contents);
    return QVT_ReadPolicyFile(Path(name).c_str(), table.get(), keepText);
  }

  ScopedProduct product_;
};

struct LineCase {
  std::string text;  // the file, without its last line feed
  std::vector<Rule> rules;
  std::vector<std::string> messages;  // each logged once; those with "QVT_E_" are the errors
  Product product = {};
};

TEST_F(PolicyTest, LinesBecomeRules) {
  constexpr std::uint32_t kHost = Ip(10, 1, 2, 3);
  // The general error that precedes the detail line for malformed records; cases below expect both
  // to be logged once.
  const std::string invalid =
      "QVT_E_0009 The policy configuration file contains invalid records.  Please correct the "
      "problem or re-install the product.";
  const Product compactaOnly{.features = kFeatureCompacta};
  const Product cloakerOnly{.features = kFeatureCloaker};
  const Product international{.international = true, .file = "config/policy.cfg"};
  const std::vector<LineCase> cases = {
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, Cap(0, 1, 1, 2)}}, {}},
      {"<INCOMING> 80 17 2 1 0 0", {{0, 80, 17, kRuleIncoming, Cap(1, 2, 0, 0)}}, {}},
      {"<incoming> 80 17 2 1 0 0", {{0, 80, 17, kRuleIncoming, Cap(1, 2, 0, 0)}}, {}},
      {"<Outgoing> ftp 6 0 0 1 0", {{0, 21, 6, kRuleOutgoing, Cap(0, 0, 0, 1)}}, {}},
      {"0 0 255 1 1 1 1", {{0, 0, 255, 0, Cap(1, 1, 1, 1)}}, {}},
      {"* * 255 1 1 1 1", {{0, 0, 255, 0, Cap(1, 1, 1, 1)}}, {}},
      {"gateway http 6 1 0 0 0", {{Ip(10, 9, 8, 7), 80, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      {"  10.1.2.3\t21 \t6\t1 0 0 0 \t", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      // Numbers are the leading digits of a field; other text reads as 0.
      {"10.1.2.3 21 17x 1x 0 0 0", {{kHost, 21, 17, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 21 6 1 Attempt 0 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      // Any other protocol is all protocols, and names a service for "?UNKNOWN?".
      {"10.1.2.3 21 7 1 0 0 0", {{kHost, 21, 255, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 ftp 7 1 0 0 0", {{kHost, 9021, 255, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 ftp tcp 1 0 0 0", {{kHost, 9021, 255, 0, Cap(0, 1, 0, 0)}}, {}},
      // Only the low byte counts, and only the low four bits are kept.
      {"10.1.2.3 21 6 3 0 0 0", {{kHost, 21, 6, 0, Cap(0, 3, 0, 0)}}, {}},
      {"10.1.2.3 21 6 16 1 0 0", {{kHost, 21, 6, 0, Cap(1, 0, 0, 0)}}, {}},
      {"10.1.2.3 21 6 1 256 0 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 21 6 1 0 23 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 7)}}, {}},
      // Columns: 9 characters for the service, 14 for the encryption.
      {"10.1.2.3 longservice 6 1 0 0 0", {{kHost, 4242, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 21 6 1 0 00000000000003 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 3)}}, {}},
      {"10.1.2.3 21 6 1 0 000000000000003 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}},
      {"10.1.2.3 21 6 0000000001 0 0 0", {{kHost, 21, 6, 0, Cap(0, 0, 0, 0)}}, {}},
      // Skipped without a word.
      {"; a comment 1 2 3 4 5 6 7", {}, {}},
      {" \t;indented", {}, {}},
      {" \t ", {}, {}},
      {"", {}, {}},
      // Refused.
      {"10.1.2.3 21 6 1 0 0 0 9",
       {},
       {invalid, "Invalid configuration line: 10.1.2.3 21 6 1 0 0 0 9"}},
      {"10.1.2.3 21 6 1 0 0", {}, {invalid, "Invalid configuration line: 10.1.2.3 21 6 1 0 0"}},
      {"nosuchhost 21 6 1 0 0 0",
       {},
       {"QVT_E_0013 'nosuchhost' is not a valid IP address or host name."}},
      {"10.1.2 21 6 1 0 0 0", {}, {"QVT_E_0013 '10.1.2' is not a valid IP address or host name."}},
      {"<ANY> nosuch 6 15 0 0 0",
       {},
       {"QVT_E_0013 '<ANY>' is not a valid IP address or host name."}},
      {"10.1.2.3 nosuch 6 15 0 0 0",
       {},
       {"QVT_E_0012 'nosuch' is not a valid network service name or port number."}},
      {"10.1.2.3 ftp 17 1 0 0 0",
       {},
       {"QVT_E_0012 'ftp' is not a valid network service name or port number."}},
      {"10.1.2.3 unknownservice 6 1 0 0 0",
       {},
       {"QVT_E_0012 'unknownse' is not a valid network service name or port number."}},
      {"10.1.2.3 21 6 15 0 0 0", {}, {invalid, "Could not convert compression 15"}},
      {"10.1.2.3 21 6 271 0 0 0", {}, {invalid, "Could not convert compression 271"}},
      {"10.1.2.3 21 6 -241 0 0 0", {}, {invalid, "Could not convert compression -241"}},
      {"10.1.2.3 21 6 1 2 7 0", {}, {invalid, "Could not convert compression option 2"}},
      {"10.1.2.3 21 6 1 0 7 0", {}, {invalid, "Could not convert encryption 7"}},
      {"10.1.2.3 21 6 1 0 263 0", {}, {invalid, "Could not convert encryption 263"}},
      {"10.1.2.3 21 6 1 0 0 2", {}, {invalid, "Could not convert encryption option 2"}},
      {"10.1.2.3 21 6 1 0 0 -1", {}, {invalid, "Could not convert encryption option -1"}},
      // A product that is not there, or is switched off, gets no bits.
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}, compactaOnly},
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}}, {}, {.enableEncrypt = 0}},
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, Cap(0, 0, 1, 2)}}, {}, cloakerOnly},
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, Cap(0, 0, 1, 2)}}, {}, {.enableCompress = 0}},
      {"10.1.2.3 21 6 1 0 2 1", {{kHost, 21, 6, 0, 0}}, {}, {.features = 0}},
      // DES3 is refused only to the international version, and only in its policy file.
      {"10.1.2.3 21 6 1 0 3 0",
       {},
       {"QVT_E_0007 DES3 is not available with this version of Cloaker."},
       international},
      {"10.1.2.3 21 6 1 0 259 0",
       {},
       {"QVT_E_0007 DES3 is not available with this version of Cloaker."},
       international},
      {"10.1.2.3 21 6 1 0 2 0", {{kHost, 21, 6, 0, Cap(0, 1, 0, 2)}}, {}, international},
      {"10.1.2.3 21 6 1 0 3 0",
       {{kHost, 21, 6, 0, Cap(0, 1, 0, 3)}},
       {},
       {.international = true, .file = "policy.cfg"}},
      {"10.1.2.3 21 6 1 0 3 0",
       {{kHost, 21, 6, 0, Cap(0, 1, 0, 3)}},
       {},
       {.international = true, .file = "config/policy.cfg.old"}},
      {"10.1.2.3 21 6 1 0 3 0",
       {{kHost, 21, 6, 0, Cap(0, 1, 0, 3)}},
       {},
       {.file = "config/policy.cfg"}},
      // The first of equal rules stays; the later one is reported (and shown).
      {"10.1.2.3 21 6 1 0 0 0\n10.1.2.3 ftp 6 2 0 0 0",
       {{kHost, 21, 6, 0, Cap(0, 1, 0, 0)}},
       {"QVT_E_0008 A duplicate policy rule has been entered for Host '10.1.2.3' and TCP "
        "Network Service 'ftp'.",
        "Duplicate rule: 10.1.2.3 ftp 6 2 0 0 0"}},
      {"* 80 17 1 0 0 0\n0 http 17 2 0 0 0",
       {{0, 80, 17, 0, Cap(0, 1, 0, 0)}},
       {"QVT_E_0008 A duplicate policy rule has been entered for Host '0' and UDP Network "
        "Service 'http'.",
        "Duplicate rule: 0 http 17 2 0 0 0"}},
      {"0 0 255 1 1 1 1\n* * 99 0 0 0 0",
       {{0, 0, 255, 0, Cap(1, 1, 1, 1)}},
       {"QVT_E_0008 A duplicate policy rule has been entered for Host '*' and ?UNKNOWN? "
        "Network Service '*'.",
        "Duplicate rule: * * 99 0 0 0 0"}},
      {"<INCOMING> 21 6 1 0 0 0\n<incoming> 21 6 2 0 0 0",
       {{0, 21, 6, kRuleIncoming, Cap(0, 1, 0, 0)}},
       {"QVT_E_0008 A duplicate policy rule has been entered for Host '<incoming>' and TCP "
        "Network Service '21'.",
        "Duplicate rule: <incoming> 21 6 2 0 0 0"}},
      // Other directions are other rules.
      {"<INCOMING> 21 6 1 0 0 0\n<OUTGOING> 21 6 1 0 0 0\n0 21 6 1 0 0 0",
       {{0, 21, 6, kRuleIncoming, Cap(0, 1, 0, 0)},
        {0, 21, 6, kRuleOutgoing, Cap(0, 1, 0, 0)},
        {0, 21, 6, 0, Cap(0, 1, 0, 0)}},
       {}},
  };
  // Each case gets its own product settings, a cleared log and a fresh table, so no rule or
  // message carries over from the previous case.
  for (const LineCase& c : cases) {
    SCOPED_TRACE(c.text);
    Apply(c.product);
    ClearLog();
    PolicyTable table;
    // Case texts leave out the final line feed; it is added here so most cases read as ordinary
    // complete lines.
    const int result = Read(c.text + "\n", table, c.product.file);
    EXPECT_EQ(table.Rules(), c.rules);
    EXPECT_EQ(result, std::count_if(c.rules.begin(), c.rules.end(),
                                    [](const Rule& r) { return r.address == 0 && r.port == 0; }));
    const std::string log = Log();
    int errors = 0;
    for (const std::string& message : c.messages) {
      EXPECT_EQ(Logged(log, message), 1) << message << "\n" << log;
      errors += message.starts_with("QVT_E_");
    }
    // Only the QVT_E_ messages count as errors; detail lines such as "Invalid configuration line:
    // ..." or "Duplicate rule: ..." are expected without an "ERROR: " line of their own.
    EXPECT_EQ(Count(log, "ERROR: "), errors) << log;
  }
}

// Three of the rules have address 0 and port 0: "0 0 6", "<INCOMING> 0 17" and "* * 255". "0 0 6
// 2" repeats the first key, so it is neither stored nor counted. Five rules are stored and the
// result is 3.
TEST_F(PolicyTest, ResultCountsNewRulesForAnyHostAndAnyPort) {
  PolicyTable table;
  EXPECT_EQ(Read("0 0 6 1 0 0 0\n"
                 "<INCOMING> 0 17 1 0 0 0\n"
                 "* * 255 1 0 0 0\n"
                 "10.1.2.3 0 6 1 0 0 0\n"
                 "0 21 6 1 0 0 0\n"
                 "0 0 6 2 0 0 0\n",  // a duplicate
                 table),
            3);
  EXPECT_EQ(table.Rules().size(), 5u);
}

// With no common vector, no product bits can be granted, so the capability is 0. keepText is 0, so
// no text is kept. The pointer is restored at once, before any expectation runs.
TEST_F(PolicyTest, WithoutACommonVectorNoProductBitsAreKept) {
  pCommonVector = nullptr;
  PolicyTable table;
  const int result = qvt::ParsePolicyText("10.1.2.3 21 6 1 1 2 1\n", "policy.cfg", table.get(), 0);
  pCommonVector = &cv();
  EXPECT_EQ(result, 0);
  EXPECT_EQ(table.Rules(), (std::vector<Rule>{{Ip(10, 1, 2, 3), 21, 6, 0, 0}}));
  EXPECT_EQ(table.Texts(), (std::vector<std::string>{"(none)"}));
}

// The cases show the refusal depends on the path being longer than "config/policy.cfg" and ending
// in it, compared case-sensitively. So "xconfig/policy.cfg" is refused, while the bare
// "config/policy.cfg", a ".bak" suffix, "Config" and a null path are not.
TEST_F(PolicyTest, Des3CheckWantsALongerPathEndingInThePolicyFile) {
  cv().Flags = kFlagInternational;
  struct Case {
    const char* path;
    bool refused;
  };
  const Case cases[] = {
      {"config/policy.cfg", false},          {"/opt/qvt/config/policy.cfg", true},
      {"xconfig/policy.cfg", true},          {"/opt/qvt/config/policy.cfg.bak", false},
      {"/opt/qvt/Config/policy.cfg", false}, {nullptr, false},
  };
  for (const Case& c : cases) {
    PolicyTable table;
    qvt::ParsePolicyText("10.1.2.3 21 6 1 0 3 0\n", c.path, table.get(), 1);
    EXPECT_EQ(table.Rules().empty(), c.refused) << (c.path != nullptr ? c.path : "(null)");
  }
}

// Pads with blanks up to length; callers keep length at least text.size(), since the subtraction
// is unsigned.
std::string Padded(const std::string& text, std::size_t length) {
  return text + std::string(length - text.size(), ' ');
}

// Lines are taken at most 254 characters at a time. A longer line splits, and its rest is parsed
// as a line of its own. A line feed beyond the 254th character becomes an empty line that is
// skipped.
TEST_F(PolicyTest, LongLinesAreReadAsSeveralLines) {
  const std::string a = "10.1.2.3 21 6 1 0 0 0";
  const std::string b = "10.1.2.4 22 6 1 0 0 0";
  const std::string x(250, 'x');
  struct Case {
    std::string text;
    std::vector<std::string> texts;  // of the rules, in table order
    std::vector<std::string> invalid;
  };
  const Case cases[] = {
      // 254 characters, and the rest of the line is a line of its own.
      {Padded(a, 254) + b + "\n", {Padded(a, 254), b + "\n"}, {}},
      // 253 and the line feed fit; 254 and the line feed leave an empty line.
      {Padded(a, 253) + "\n", {Padded(a, 253) + "\n"}, {}},
      {Padded(a, 254) + "\n", {Padded(a, 254)}, {}},
      {x + " 21 6 1 0 0 0\n",
       {},
       {"Invalid configuration line: " + x + " 21 ", "Invalid configuration line: 6 1 0 0 0"}},
  };
  // The read's result is not checked here; the rule texts and the invalid-line messages carry the
  // expectations.
  for (const Case& c : cases) {
    ClearLog();
    PolicyTable table;
    Read(c.text, table);
    EXPECT_EQ(table.Texts(), c.texts) << c.text;
    const std::string log = Log();
    for (const std::string& line : c.invalid) EXPECT_EQ(Logged(log, line), 1) << line;
    EXPECT_EQ(Count(log, "ERROR: "), static_cast<int>(c.invalid.size())) << log;
  }
}

// Covers texts that are stored exactly as read, with whatever line end they had, and a write that
// gives each rule one line with a line end.
TEST_F(PolicyTest, LineEnds) {
  struct Case {
    std::string text;
    std::vector<std::string> texts;  // of the rules, in table order
    std::string written;
  };
  const Case cases[] = {
      // A last line without a line end is a rule, and is written as a line of its own.
      {"10.1.2.4 22 6 1 0 0 0\n10.1.2.3 21 6 1 0 0 0",
       {"10.1.2.3 21 6 1 0 0 0", "10.1.2.4 22 6 1 0 0 0\n"},
       "10.1.2.3 21 6 1 0 0 0\n10.1.2.4 22 6 1 0 0 0\n"},
      // CR LF reads like LF: the blank before the CR leaves seven fields. Texts keep it.
      {"10.1.2.3 21 6 1 0 0 0 \r\n; note\r\n\r\n<INCOMING> 80 6 1 0 0 0\r\n",
       {"10.1.2.3 21 6 1 0 0 0 \r\n", "<INCOMING> 80 6 1 0 0 0\r\n"},
       "10.1.2.3 21 6 1 0 0 0 \r\n<INCOMING> 80 6 1 0 0 0\r\n"},
      {"10.1.2.3 21 6 1 0 0 0 \r", {"10.1.2.3 21 6 1 0 0 0 \r"}, "10.1.2.3 21 6 1 0 0 0 \r\n"},
      // The line was a C string: a NUL ends it.
      {std::string("10.1.2.3 21 6 1 0 0 0") + '\0' + " 9 9\n",
       {"10.1.2.3 21 6 1 0 0 0"},
       "10.1.2.3 21 6 1 0 0 0\n"},
  };
  for (const Case& c : cases) {
    ClearLog();
    PolicyTable table;
    Read(c.text, table);
    EXPECT_EQ(table.Texts(), c.texts) << c.text;
    // The write returns the number of rules it wrote, one per stored text here.
    EXPECT_EQ(QVT_WritePolicyFile(Path("written.cfg").c_str(), table.get()),
              static_cast<int>(c.texts.size()));
    EXPECT_EQ(ReadFile(Path("written.cfg")), c.written);
    EXPECT_EQ(Count(Log(), "ERROR: "), 0) << Log();
  }
}

// The table already holds one rule from a good read; each failed read must return -1 and leave
// that rule untouched.
TEST_F(PolicyTest, FilesThatCannotBeRead) {
  PolicyTable table;
  ASSERT_EQ(Read("0 0 255 1 0 0 0\n", table), 1);
  struct Case {
    std::string path;
    std::string message;
  };
  const Case cases[] = {
      {Path("missing.cfg"),
       "QVT_E_0004 A file error occurred with the 'open' function (2) for file '" +
           Path("missing.cfg") + "'."},
      // Not a regular file: refused as it is opened.
      {Path("config"), qvt::test::Refusal(EINVAL, Path("config"))},
  };
  for (const Case& c : cases) {
    ClearLog();
    EXPECT_EQ(QVT_ReadPolicyFile(c.path.c_str(), table.get(), 1), -1);
    EXPECT_EQ(Logged(Log(), c.message), 1) << Log();
    EXPECT_EQ(table.Rules(), (std::vector<Rule>{{0, 0, 255, 0, Cap(0, 1, 0, 0)}}));
  }
}

// What another user put in the policy file's place is neither read nor written: a
// link is not followed, a pipe is not waited on, another user's file is left alone.
TEST_F(PolicyTest, OnlyThePolicyFileOfTheProductsUserIsReadOrWritten) {
  // The root-only file is a target the planted entries point at. It is also checked afterwards to
  // see it was never overwritten.
  qvt::test::RootOnlyFile secret;
  PolicyTable table;
  // A good file read first gives the table a rule, so the write below has something it would
  // write.
  ASSERT_EQ(Read("10.1.2.3 21 6 1 0 0 0\n", table, "config/real.cfg"), 0);
  const std::string path = Path("config/policy.cfg");
  for (const qvt::test::PlantedCase& c : qvt::test::kPlantedCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(qvt::test::Plant(c.kind, path, secret.path()));
    ClearLog();
    PolicyTable read;
    EXPECT_EQ(qvt::test::NotWaitingOn(
                  path, [&] { return QVT_ReadPolicyFile(path.c_str(), read.get(), 1); }),
              -1);
    EXPECT_EQ(qvt::test::NotWaitingOn(
                  path, [&] { return QVT_WritePolicyFile(path.c_str(), table.get()); }),
              -1);
    // Two matching lines: one refusal from the read, one from the write, both naming the same
    // error for the planted kind.
    EXPECT_EQ(Logged(Log(), qvt::test::Refusal(c.error, path)), 2) << Log();
    EXPECT_EQ(Log().find("root only"), std::string::npos) << Log();
    EXPECT_TRUE(read.Rules().empty());
    EXPECT_EQ(secret.text(), secret.kText);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    // The planted entry must still be there with its refusal reason unchanged, so neither call
    // replaced or removed it.
    EXPECT_EQ(qvt::ProductFileRefusal(st), c.error) << "it is still there";
  }
}

// Whatever order the lines are read in, the table must come out in the listed order; eight seeded
// shuffles give repeatable orders to try.
TEST_F(PolicyTest, RulesFromAFileSortByPrecedence) {
  // In precedence order, with each rule's score.
  const std::vector<std::string> lines = {
      "10.1.2.3 21 6 1 0 0 0",     // 0: a host and a port
      "10.1.2.3 23 6 1 0 0 0",     // 0: then by address, then by port
      "10.1.2.4 21 6 1 0 0 0",     // 0
      "<INCOMING> 21 6 1 0 0 0",   // 5
      "<OUTGOING> 21 6 1 0 0 0",   // 6
      "10.1.2.0 21 6 1 0 0 0",     // 7: a network
      "0 21 6 1 0 0 0",            // 8
      "10.1.2.3 0 6 1 0 0 0",      // 9
      "<INCOMING> 0 6 1 0 0 0",    // 14
      "<OUTGOING> 0 6 1 0 0 0",    // 15
      "10.1.0.0 0 6 1 0 0 0",      // 16
      "0 0 6 1 0 0 0",             // 17
      "10.1.2.3 21 17 1 0 0 0",    // 20
      "<INCOMING> 21 17 1 0 0 0",  // 25
      "10.1.2.3 21 255 1 0 0 0",   // 60
      "0 0 255 1 0 0 0",           // 77: the catch-all
  };
  std::vector<std::string> expected;
  // Texts are kept with their line feeds, so the expected texts carry one too.
  for (const std::string& line : lines) expected.push_back(line + "\n");
  for (unsigned seed = 0; seed < 8; ++seed) {
    std::vector<std::string> shuffled = lines;
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(seed));
    std::string text;
    for (const std::string& line : shuffled) text += line + "\n";
    PolicyTable table;
    Read(text, table);
    EXPECT_EQ(table.Texts(), expected) << "seed " << seed;
  }
}

// QVT_RuleCompare must order every pair the same way as the list's indices. That checks it is
// antisymmetric, transitive over these keys and zero only for a key against itself. Capability
// stays 0 throughout, since only key fields are passed.
TEST(PolicyCompare, DirectionsAndTies) {
  constexpr std::uint32_t kHost = Ip(10, 1, 2, 3);
  constexpr std::uint32_t kBoth = kRuleIncoming | kRuleOutgoing;
  // In precedence order.
  const std::vector<Rule> keys = {
      {kHost, 21, 6, 0, 0},              // 0
      {0, 21, 6, kRuleIncoming, 0},      // 5, address 0 first
      {0, 21, 6, kBoth, 0},              // 5, after incoming only
      {kHost, 21, 6, kRuleIncoming, 0},  // 5
      {kHost, 21, 6, kBoth, 0},          // 5, after incoming only
      {0, 21, 6, kRuleOutgoing, 0},      // 6
      {kHost, 21, 6, kRuleOutgoing, 0},  // 6
      {Ip(10, 1, 2, 0), 21, 6, 0, 0},    // 7
      {0, 21, 6, 0, 0},                  // 8
      {kHost, 21, 7, 0, 0},              // 20, protocol 7 before 17
      {kHost, 21, 17, 0, 0},             // 20
      {0, 0, 255, 0, 0},                 // 77
  };
  auto compare = [](const Rule& a, const Rule& b) {
    POLICYRULE x{}, y{};
    x.Address = a.address, x.Port = a.port, x.Protocol = a.protocol, x.Direction = a.direction;
    y.Address = b.address, y.Port = b.port, y.Protocol = b.protocol, y.Direction = b.direction;
    // The table argument is nullptr, so the comparison is expected to work from the two records
    // alone.
    return QVT_RuleCompare(nullptr, &x, &y);
  };
  for (std::size_t i = 0; i < keys.size(); ++i) {
    for (std::size_t j = 0; j < keys.size(); ++j) {
      const int order = compare(keys[i], keys[j]);
      EXPECT_EQ(order < 0   ? -1
                : order > 0 ? 1
                            : 0,
                i < j   ? -1
                : i > j ? 1
                        : 0)
          << keys[i] << " against " << keys[j];
    }
  }
  std::vector<Rule> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(7));
  PolicyTable table;
  // Adding the same keys in a shuffled order must give the list's order, so the table keeps its
  // records sorted by this comparison.
  for (const Rule& key : shuffled) table.Add(key);
  EXPECT_EQ(table.Rules(), keys);
}

// The comment, blank, malformed, duplicate and refused lines are dropped; five rules remain. The
// written order follows precedence scores 0, 5, 6, 7, 77. The last line has no line feed, and one
// is added when it is written.
TEST_F(PolicyTest, WriteBackLeavesTheValidRulesInPrecedenceOrder) {
  PolicyTable table;
  Read(
      "; Policy for the demo\n"
      "0 0 255 1 0 0 0\n"
      "10.1.2.3 21 6 1 0 2 1\n"
      "bogus line\n"
      "<INCOMING> 8000 6 1 0 0 0\n"
      "10.1.2.3 ftp 6 2 0 0 0\n"
      "10.1.2.0 21 6 1 0 0 0\n"
      "\n"
      "10.1.2.9 21 6 15 0 0 0\n"
      "10.1.2.3 21 6 1 0 0 0 ; note\n"
      "<OUTGOING> 8001 6 0 0 0 0",
      table);
  // A non-default mode on the old file lets the test see that the replacement keeps the old file's
  // permissions.
  chmod(Path("policy.cfg").c_str(), 0640);
  EXPECT_EQ(QVT_WritePolicyFile(Path("policy.cfg").c_str(), table.get()), 5);
  EXPECT_EQ(ReadFile(Path("policy.cfg")),
            "10.1.2.3 21 6 1 0 2 1\n"
            "<INCOMING> 8000 6 1 0 0 0\n"
            "<OUTGOING> 8001 6 0 0 0 0\n"
            "10.1.2.0 21 6 1 0 0 0\n"
            "0 0 255 1 0 0 0\n");

  // The new file took the old one's place and permissions; nothing else is left.
  struct stat st {};
  ASSERT_EQ(stat(Path("policy.cfg").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  std::vector<std::string> names;
  // The product directory is listed to show that writing leaves no extra file beside policy.cfg.
  for (const auto& entry : std::filesystem::directory_iterator(product_.dir())) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"config", "logs", "policy.cfg"}));

  // Read again: the same rules, and nothing to complain about.
  ClearLog();
  PolicyTable again;
  // Only "0 0 255 1 0 0 0" has address 0 and port 0, so the re-read returns 1, and a clean file
  // logs nothing.
  EXPECT_EQ(QVT_ReadPolicyFile(Path("policy.cfg").c_str(), again.get(), 1), 1);
  EXPECT_EQ(again.Rules(), table.Rules());
  EXPECT_EQ(Log(), "");
}

TEST_F(PolicyTest, WriteFailures) {
  PolicyTable table;
  Read("0 0 255 1 0 0 0\n", table);
  const std::string path = Path("nodir/policy.cfg");
  // The directory does not exist, so opening fails with errno 2 and the write returns -1.
  EXPECT_EQ(QVT_WritePolicyFile(path.c_str(), table.get()), -1);
  EXPECT_EQ(Logged(Log(),
                   "QVT_E_0004 A file error occurred with the 'open' function (2) for "
                   "file '" +
                       path + "'."),
            1)
      << Log();
}

TEST_F(PolicyTest, RecordWithoutTextIsAnInternalError) {
  PolicyTable table;
  // This rule has no text, so the write skips it and reports it instead of writing it.
  table.Add({Ip(10, 1, 2, 3), 21, 6, 0, Cap(0, 1, 0, 0)});
  POLICYRULE* withText = table.Add({0, 0, 255, 0, 0});
  // The text comes from cGlobalHeap at kRuleTextSize, the same heap and size the table's release
  // callback frees.
  withText->Text = static_cast<char*>(cGlobalHeap->Alloc(kRuleTextSize));
  std::strcpy(withText->Text, "0 0 255 1 0 0 0\n");
  EXPECT_EQ(QVT_WritePolicyFile(Path("policy.cfg").c_str(), table.get()), 1);
  EXPECT_EQ(ReadFile(Path("policy.cfg")), "0 0 255 1 0 0 0\n");
  const std::string log = Log();
  EXPECT_EQ(Logged(log, "QVT_E_0002 An internal processing error has occurred."), 1) << log;
  EXPECT_EQ(Logged(log,
                   "No rule for record 10.1.2.3:21 (6) Marlin[CAPABLE] "
                   "Compress[Norm/Mandatory] Encrypt[None/Mandatory]"),
            1)
      << log;
}

// A heap that has no memory for rule texts.
QVT_HEAP g_noTextHeap{[](std::size_t bytes) -> void* {
                        // Only requests of exactly kRuleTextSize fail, with ENOMEM; every other
                        // allocation succeeds zeroed, so rules are still stored without text.
                        if (bytes == kRuleTextSize) {
                          errno = ENOMEM;
                          return nullptr;
                        }
                        return std::calloc(1, bytes);
                      },
                      std::free};

TEST_F(PolicyTest, NoMemoryForTheTextLeavesTheRuleWithoutIt) {
  PolicyTable table;
  QVT_HEAP* heap = cGlobalHeap;
  // The heap is swapped only for this read and restored right after, so the table's later
  // destruction frees through the normal heap.
  cGlobalHeap = &g_noTextHeap;
  const int result = Read("0 0 255 1 0 0 0\n10.1.2.3 21 6 1 0 0 0\n", table);
  cGlobalHeap = heap;
  // Both rules are kept without texts, and the one any-host any-port rule gives the result 1. One
  // allocation message is logged per rule.
  EXPECT_EQ(result, 1);
  EXPECT_EQ(table.Rules(), (std::vector<Rule>{{Ip(10, 1, 2, 3), 21, 6, 0, 0}, {0, 0, 255, 0, 0}}));
  EXPECT_EQ(table.Texts(), (std::vector<std::string>{"(none)", "(none)"}));
  EXPECT_EQ(Logged(Log(), "QVT_E_0006 Unable to allocate 255 bytes of memory (12)."), 2) << Log();
}

// A record size of only the key leaves no room for the capability and text. Parsing and writing
// each fail with -1 and log an internal error, and the failed write leaves no file behind.
TEST_F(PolicyTest, TableThatCannotHoldRules) {
  HTABLE templ = QVT_PolicyTableTemplate();
  templ.RecSize = kRuleKeySize;
  HTABLE* small = hCreateTable(&templ);
  EXPECT_EQ(qvt::ParsePolicyText("0 0 255 1 0 0 0\n", "policy.cfg", small, 1), -1);
  EXPECT_EQ(QVT_WritePolicyFile(Path("policy.cfg").c_str(), small), -1);
  EXPECT_EQ(Logged(Log(), "QVT_E_0002 An internal processing error has occurred."), 2);
  EXPECT_FALSE(qvt::test::FileExists(Path("policy.cfg")));
  hDestroyTable(small);
}

TEST_F(PolicyTest, PrintAndRelease) {
  // Trace level 3 is set so that PrintFn's line reaches the log.
  cv().TraceLevel = 3;
  PolicyTable table;
  Read("10.1.2.3 21 6 1 0 2 1\n", table);
  POLICYRULE* rule = table.Records().at(0);
  table.get()->PrintFn(table.get(), rule);
  EXPECT_EQ(Logged(Log(),
                   "Rule 10.1.2.3:21 (6) dir 0 Marlin[CAPABLE] Compress[Norm/Mandatory] "
                   "Encrypt[DES/Attempt]"),
            1)
      << Log();
  ASSERT_NE(rule->Text, nullptr);
  // The release callback frees the text and nulls the pointer, so a second call finds nothing to
  // free.
  table.get()->DeleteFn(table.get(), rule);
  EXPECT_EQ(rule->Text, nullptr);
  table.get()->DeleteFn(table.get(), rule);  // twice is harmless
}

TEST(PolicyTable, Template) {
  const HTABLE t = QVT_PolicyTableTemplate();
  EXPECT_STREQ(t.Name, "Policy Table");
  EXPECT_EQ(t.KeyType, HKEY_RUNTIME);
  // The key is the first 20 bytes of the record; Capability and Text lie past it.
  EXPECT_EQ(t.RecSize, sizeof(POLICYRULE));
  EXPECT_EQ(t.KeyOffs, 0);
  EXPECT_EQ(t.KeySize, 20);
  EXPECT_EQ(t.Buckets, 1);
  EXPECT_EQ(t.CompareFn, &QVT_RuleCompare);
  EXPECT_EQ(t.PrintFn, &QVT_RulePrint);
  EXPECT_EQ(t.InsertFn, nullptr);
  EXPECT_EQ(t.DeleteFn, &QVT_RuleRelease);
}

// Checks that each field is written in little-endian order with the reserved bytes zeroed. The
// rule is filled with 0xA5 and the output with 0xEE, so any padding byte copied or any output byte
// left unwritten would show.
TEST(PolicyRecord, EncodesLittleEndianWithReservedBytesZero) {
  POLICYRULE rule;
  std::memset(&rule, 0xA5, sizeof rule);
  rule.Address = Ip(10, 1, 2, 3);
  rule.Port = 0x1234;
  rule.Protocol = 6;
  rule.Direction = 0x01020304;
  // Cap(1, 1, 1, 2) is 0x1112, which appears as 0x12, 0x11 in the encoding.
  rule.Capability = Cap(1, 1, 1, 2);
  std::uint8_t out[kRuleRecordSize];
  std::memset(out, 0xEE, sizeof out);
  QVT_EncodeRuleRecord(rule, out);
  const std::vector<std::uint8_t> expected = {
      0x03, 0x02, 0x01, 0x0A,  // Address
      0x34, 0x12, 0x00, 0x00,  // Port
      0x06, 0x00, 0x00, 0x00,  // Protocol
      0x04, 0x03, 0x02, 0x01,  // Direction
      0x00, 0x00, 0x00, 0x00,  //
      0x12, 0x11, 0x00, 0x00,  // Capability
      0x00, 0x00, 0x00, 0x00,  // in place of the text
  };
  // The expected 28 bytes are seven 32-bit words. The text pointer is never encoded, and its four
  // bytes are zero.
  EXPECT_EQ(std::vector<std::uint8_t>(out, out + sizeof out), expected);
}

}  // namespace
