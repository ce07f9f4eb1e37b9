/*
 * Tests the diagnostic formatter QVT_VFormat and its wrappers using tables of format text,
 * arguments, common-vector state and expected output. Expand prepares the common vector for each
 * row, fills a 512-byte buffer with 'Z' and formats into it, so text from an earlier call cannot
 * pass for a result. Other tests check that literal formats are matched against their argument
 * kinds at compile time. They also check that QVT_FormatMsg writes into, and cuts its output to,
 * the shared QVT_cTraceStr buffer, and that no call writes beyond the size it is given.
 */
#include "diag/format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/cv.h"
#include "tests/test_util.h"

namespace {

using qvt::FormatArg;
using qvt::MakeArg;
using qvt::test::ScopedCommonVector;

// Selects how Expand prepares the common vector: kNone maps none, kLinux maps one and changes
// nothing, the two OS cases set OSInfo, and the remaining cases set Features.
enum class Cv { kNone, kNT, kWin95, kLinux, kCompacta, kCloaker, kBoth, kNeither };

// One table row: the format, its arguments, the common-vector state to expand under, and the exact
// text the expansion must equal.
struct Case {
  const char* format;
  std::vector<FormatArg> args;
  Cv cv;
  const char* expected;
};

const ADDRPAIR kPair{0x0A010203, 1025, 0x0A010204, 8000, 6};
const ADDRPAIR kPairProto1{0x0A010203, 1025, 0x0A010204, 8000, 1};
const ADDRPAIR* const kNoPair = nullptr;

std::string Expand(const Case& c) {
  // Kept in an optional so kNone runs with no vector mapped; once emplaced it lives until Expand
  // returns, which covers the QVT_VFormat call.
  std::optional<ScopedCommonVector> cv;
  if (c.cv != Cv::kNone) {
    cv.emplace();
    auto& v = cv->get();
    switch (c.cv) {
      case Cv::kNT:
        // The OS family is shifted left by 10 and OR-ed with a small version; the table expects
        // %pd to print decimal under NT and under kLinux, but hex under Win95 or with no vector.
        v.OSInfo = kOsFamilyWinNT << 10 | 2;
        break;
      case Cv::kWin95:
        v.OSInfo = kOsFamilyWin95 << 10 | 1;
        break;
      case Cv::kCompacta:
        v.Features = kFeatureCompacta;
        break;
      case Cv::kCloaker:
        v.Features = kFeatureCloaker;
        break;
      case Cv::kBoth:
        v.Features = kFeatureCompacta | kFeatureCloaker;
        break;
      case Cv::kNeither:
        // Zero features still expand #P #V to "Compacta and Cloaker are active", the same text as
        // kBoth in the table.
        v.Features = 0;
        break;
      default:
        break;
    }
  }
  char out[512];
  // The filler makes any byte the formatter leaves unwritten visible in the returned string.
  std::memset(out, 'Z', sizeof out);
  QVT_VFormat(out, sizeof out, c.format, c.args);
  return out;
}

// Rows show the parser's rules. A width such as %5d is not understood, so its digits print
// literally. An l before a character other than d, u or x prints "format error", followed by that
// character. A trailing % or # is dropped, an unknown character after % or # prints by itself, and
// #P #V expand from the common vector's features.
TEST(Format, DirectiveTable) {
  const Case cases[] = {
      {"", {}, Cv::kLinux, ""},
      {"%%", {}, Cv::kLinux, "%"},
      {"%5d", {MakeArg(7)}, Cv::kLinux, "5d"},
      {"%ls", {}, Cv::kLinux, "format errors"},
      {"%l", {}, Cv::kLinux, "format error"},
      {"%l%d", {MakeArg(4)}, Cv::kLinux, "format error4"},
      {"%p", {MakeArg(255)}, Cv::kLinux, "0xff"},
      {"%pz", {MakeArg(255)}, Cv::kLinux, "0xffz"},
      {"%pd", {MakeArg(255)}, Cv::kNT, "255"},
      {"%pd", {MakeArg(255)}, Cv::kLinux, "255"},
      {"%pd", {MakeArg(255)}, Cv::kWin95, "0xff"},
      {"%pd", {MakeArg(255)}, Cv::kNone, "0xff"},
      {"%sd", {MakeArg(-1)}, Cv::kLinux, "-1"},
      {"%d", {MakeArg(-2147483647 - 1)}, Cv::kLinux, "-2147483648"},
      {"%u", {MakeArg(4294967295u)}, Cv::kLinux, "4294967295"},
      {"%d %u", {MakeArg(-1), MakeArg(-1)}, Cv::kLinux, "-1 4294967295"},
      {"%ld/%lu", {MakeArg(-5), MakeArg(5u)}, Cv::kLinux, "-5/5"},
      {"%x", {MakeArg(0)}, Cv::kLinux, "0x0"},
      {"%x", {MakeArg(-1)}, Cv::kLinux, "0xffffffff"},
      {"%lx", {MakeArg(0xABC)}, Cv::kLinux, "0xabc"},
      {"%c%c", {MakeArg('o'), MakeArg('k')}, Cv::kLinux, "ok"},
      {"a%cb", {MakeArg(0)}, Cv::kLinux, "ab"},
      {"%s!", {MakeArg("text")}, Cv::kLinux, "text!"},
      {"%s", {MakeArg(std::string_view("view", 2))}, Cv::kLinux, "vi"},
      {"%i", {MakeArg(0x7F000001)}, Cv::kLinux, "127.0.0.1"},
      {"%i", {MakeArg(0)}, Cv::kLinux, "0.0.0.0"},
      {"%i", {MakeArg(0xFFFFFFFFu)}, Cv::kLinux, "255.255.255.255"},
      {"%h", {MakeArg(0)}, Cv::kLinux, "ACCEPT"},
      {"%h", {MakeArg(15)}, Cv::kLinux, "WSASTARTUP"},
      {"%h", {MakeArg(16)}, Cv::kLinux, "***UNKNOWN***"},
      {"%h", {MakeArg(-1)}, Cv::kLinux, "***UNKNOWN***"},
      {"%v", {MakeArg(0x2305)}, Cv::kLinux, "version[1] compat[3] build[5]"},
      {"%v", {MakeArg(0x0210)}, Cv::kLinux, "version[0] compat[2] build[16]"},
      {"%o", {MakeArg(0x0C04)}, Cv::kLinux, "OS[3] OSvers[4]"},
      {"%o", {MakeArg(0x13FF)}, Cv::kLinux, "OS[4] OSvers[3ff]"},
      {"%r",
       {MakeArg(0x1103)},
       Cv::kLinux,
       "Marlin[CAPABLE] Compress[Norm/Attempt] Encrypt[DES3/Mandatory]"},
      {"%r",
       {MakeArg(0x0200)},
       Cv::kLinux,
       "Marlin[CAPABLE] Compress[Max/Mandatory] Encrypt[None/Mandatory]"},
      {"%r",
       {MakeArg(0)},
       Cv::kLinux,
       "Marlin[NOT_CAPABLE] Compress[None/Mandatory] Encrypt[None/Mandatory]"},
      {"%r",
       {MakeArg(0x0004)},
       Cv::kLinux,
       "Marlin[CAPABLE] Compress[None/Mandatory] Encrypt[?UNKNOWN?/Mandatory]"},
      {"%r",
       {MakeArg(0x2312)},
       Cv::kLinux,
       "Marlin[CAPABLE] Compress[?UNKNOWN?/?UNKNOWN?] Encrypt[DES/Attempt]"},
      {"%I", {MakeArg(&kPair)}, Cv::kLinux, "10.1.2.3:1025<->10.1.2.4:8000(TCP)"},
      {"%I", {MakeArg(&kPairProto1)}, Cv::kLinux, "10.1.2.3:1025<->10.1.2.4:8000(?UNKNOWN?)"},
      {"%I", {MakeArg(kNoPair)}, Cv::kLinux, " (BAD ADDRPAIR ADDRESS!!!)"},
      {"#P #V", {}, Cv::kNone, "*ERROR: CV NOT INITIALIZED* is"},
      {"QVT_I_0010 #P #V active.", {}, Cv::kCompacta, "QVT_I_0010 Compacta is active."},
      {"QVT_I_0010 #P #V active.", {}, Cv::kCloaker, "QVT_I_0010 Cloaker is active."},
      {"QVT_I_0010 #P #V active.", {}, Cv::kBoth, "QVT_I_0010 Compacta and Cloaker are active."},
      {"QVT_I_0010 #P #V active.", {}, Cv::kNeither, "QVT_I_0010 Compacta and Cloaker are active."},
      {"##", {}, Cv::kLinux, "#"},
      {"#X", {}, Cv::kLinux, "X"},
      {"abc%", {}, Cv::kLinux, "abc"},
      {"abc#", {}, Cv::kLinux, "abc"},
      {"%-+. q", {}, Cv::kLinux, "-+. q"},
  };
  for (const Case& c : cases) {
    // The format is streamed with each failure so the failing row can be found among many.
    EXPECT_EQ(Expand(c), c.expected) << "format \"" << c.format << "\"";
  }
}

// A format known only at run time may ask for more, or other, arguments than it is
// given; what it lacks prints as a harmless stand-in.
TEST(Format, RuntimeFormatWithMissingOrMismatchedArguments) {
  const Case cases[] = {
      {"%d %s %I %x", {}, Cv::kLinux, "0 (null)  (BAD ADDRPAIR ADDRESS!!!) 0x0"},
      {"%s", {MakeArg(42)}, Cv::kLinux, "(null)"},
      {"%s", {MakeArg(static_cast<const char*>(nullptr))}, Cv::kLinux, "(null)"},
      {"%I", {MakeArg("not a pair")}, Cv::kLinux, " (BAD ADDRPAIR ADDRESS!!!)"},
      {"%d", {MakeArg(1), MakeArg(2)}, Cv::kLinux, "1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Expand(c), c.expected) << "format \"" << c.format << "\"";
  }
}

TEST(Format, LiteralFormatsAreCheckedAtCompileTime) {
  using K = qvt::ArgKind;
  // FormatMatches is usable in a constant expression, so each static_assert fails the build rather
  // than the test run.
  static_assert(qvt::FormatMatches("%d %s %I", std::array{K::kInt, K::kStr, K::kPair}));
  // %p accepts an integer, a pointer or a string.
  static_assert(qvt::FormatMatches("%p %p %p", std::array{K::kInt, K::kPtr, K::kStr}));
  // Width digits, the %l error forms, # directives and %% consume no argument, so an empty kind
  // list matches.
  static_assert(qvt::FormatMatches("%5d %ls #P %%", std::array<K, 0>{}));
  // A null argument satisfies %I, in line with the runtime printing the bad-address text for
  // kNoPair.
  static_assert(qvt::FormatMatches("%I", std::array{K::kNull}));
  static_assert(!qvt::FormatMatches("%s", std::array{K::kInt}));
  static_assert(!qvt::FormatMatches("%d", std::array{K::kStr}));
  // The kind counts must match exactly: one too few or one too many both fail.
  static_assert(!qvt::FormatMatches("%d %d", std::array{K::kInt}));
  static_assert(!qvt::FormatMatches("%d", std::array{K::kInt, K::kInt}));
  static_assert(!qvt::FormatMatches("%I", std::array{K::kPtr}));
  // "%sd" takes an integer, "%s" followed by other text a string.
  static_assert(qvt::FormatMatches("%sd", std::array{K::kInt}));
  static_assert(qvt::FormatMatches("%sx", std::array{K::kStr}));
  char out[32];
  // QVT_FormatStr takes the buffer size from the array itself, as the 8-byte case below shows by
  // stopping at 7 characters.
  EXPECT_STREQ(QVT_FormatStr(out, "%s=%d%I", "n", 4, kNoPair), "n=4 (BAD ADDRPAIR ADDRESS!!!)");
}

TEST(Format, MessageGoesToTheSharedBuffer) {
  // The return value is the global buffer itself, not a separate copy.
  EXPECT_EQ(QVT_FormatMsg("QVT_E_0003 '%s' (%d).", "recv", 104), QVT_cTraceStr);
  EXPECT_STREQ(QVT_cTraceStr, "QVT_E_0003 'recv' (104).");
}

TEST(Format, LongMessageIsCutToTheSharedBuffer) {
  std::string text(300, 'm');
  // 600 characters of output are cut to kTraceStrSize - 1 leading characters plus the terminator.
  QVT_FormatMsg("%s%s", text, text);
  EXPECT_EQ(std::strlen(QVT_cTraceStr), kTraceStrSize - 1);
  EXPECT_EQ(std::string(QVT_cTraceStr), std::string(kTraceStrSize - 1, 'm'));

  // A 300-character format passes whole.
  std::string format(300, 'f');
  // RuntimeFormat marks text as a format known only at run time; with no directives it is copied
  // unchanged, so the trace buffer must hold at least 301 bytes.
  QVT_FormatMsg(qvt::RuntimeFormat{format.c_str()});
  EXPECT_EQ(std::string(QVT_cTraceStr), format);
}

TEST(Format, NeverWritesPastTheDestination) {
  // guard directly follows out in one struct of char arrays, so any write past out's 8 bytes
  // changes the '#' filler checked after each call.
  struct Guarded {
    char out[8];
    char guard[8];
  } g;
  std::memset(&g, '#', sizeof g);
  std::string longer(100, 's');
  QVT_FormatStr(g.out, "%s", longer);
  EXPECT_STREQ(g.out, "sssssss");
  EXPECT_EQ(std::string(g.guard, sizeof g.guard), std::string(8, '#'));

  // Each kind of output stops at the edge, whatever directive reaches it.
  const std::vector<FormatArg> number{MakeArg(0x7FFFFFFF), MakeArg(0x7FFFFFFF)};
  const std::vector<FormatArg> pair{MakeArg(&kPair)};
  const std::pair<const char*, const std::vector<FormatArg>*> edges[] = {
      {"%r", &number}, {"%v", &number}, {"%o", &number}, {"%i", &number}, {"%d%d", &number},
      {"%h", &number}, {"%x", &number}, {"#P", &number}, {"%I", &pair}};
  // Mapped for #P, which reads the common vector's features.
  ScopedCommonVector cv;
  for (const auto& [format, args] : edges) {
    std::memset(&g, '#', sizeof g);
    QVT_VFormat(g.out, sizeof g.out, format, *args);
    // Seven characters plus the terminator fill the 8-byte out exactly.
    EXPECT_EQ(std::strlen(g.out), 7u) << format;
    EXPECT_EQ(std::string(g.guard, sizeof g.guard), std::string(8, '#')) << format;
  }

  // A one-byte destination has room only for the terminator.
  char one[1] = {'x'};
  QVT_FormatStr(one, "%s", "abc");
  EXPECT_EQ(one[0], '\0');
  char untouched = 'u';
  // A size of zero writes nothing at all, not even a terminator.
  QVT_VFormat(&untouched, 0, "abc", {});
  EXPECT_EQ(untouched, 'u');
}

}  // namespace
