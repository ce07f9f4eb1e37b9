/*
 * Checks Profile against tables of INI text: each case parses a string, looks up one key in NET
 * and compares the value or its absence, integers go through GetInt with a default of 99, and a
 * last test shows that a failed Load empties what an earlier Parse held.
 */
#include "common/profile.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tests/test_util.h"

namespace {

using qvt::Profile;

struct Case {
  const char* name;
  std::string text;
  const char* key;
  const char* expected;  // nullptr: absent
};

TEST(Profile, ReadsValuesAsTheProductDoes) {
  // Cases cover case-insensitive names, trimmed values with quotes kept inside, comment lines, the
  // first of duplicate keys, and CR, CRLF or no line end; a 10000-character line must not split
  // into a second key.
  const Case cases[] = {
      {"plain", "[NET]\nPath=/opt/qvt\n", "Path", "/opt/qvt"},
      {"case of names", "[net]\npATH=x\n", "Path", "x"},
      {"trimmed", "[ NET ]\n  Path \t=  a b  \t\n", "Path", "a b"},
      {"quoted", "[NET]\nPath=\" spaced \"\n", "Path", " spaced "},
      {"empty value", "[NET]\nPath=\n", "Path", ""},
      {"comment", "[NET]\n;Path=x\n  ; Path=y\n", "Path", nullptr},
      {"semicolon in value", "[NET]\nPath=a;b\n", "Path", "a;b"},
      {"other section", "[OTHER]\nPath=x\n", "Path", nullptr},
      {"before any section", "Path=x\n[NET]\n", "Path", nullptr},
      {"first duplicate", "[NET]\nPath=1\nPath=2\n", "Path", "1"},
      {"duplicate section", "[NET]\nA=1\n[X]\n[NET]\nPath=2\n", "Path", "2"},
      {"CRLF", "[NET]\r\nPath=x\r\nNext=y\r\n", "Path", "x"},
      {"bare CR", "[NET]\rPath=x\rNext=y\r", "Next", "y"},
      {"no final line end", "[NET]\nPath=last", "Path", "last"},
      {"BOM", "\xEF\xBB\xBF[NET]\nPath=x\n", "Path", "x"},
      {"line without =", "[NET]\nPath\nPath=y\n", "Path", "y"},
      {"equals in value", "[NET]\nPath=a=b\n", "Path", "a=b"},
      // A long line is one line: the key hidden in its tail is not a key.
      {"long line", "[NET]\nJunk=" + std::string(10000, 'j') + "Path=hidden\n", "Path", nullptr},
      {"after long line", "[NET]\nJunk=" + std::string(10000, 'j') + "\nPath=seen\n", "Path",
       "seen"},
  };
  for (const Case& c : cases) {
    Profile p;
    p.Parse(c.text);
    const std::string* value = p.Find("NET", c.key);
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr) << c.name;
    } else {
      // ASSERT leaves the whole test on the first missing value, so *value is never read through
      // null.
      ASSERT_NE(value, nullptr) << c.name;
      EXPECT_EQ(*value, c.expected) << c.name;
    }
  }
}

TEST(Profile, IntegersAreLeadingDigits) {
  struct IntCase {
    const char* value;
    std::uint32_t expected;
  };
  // Overflow does not wrap: 4294967296 is one past the uint32 maximum and yields 0, as do a sign
  // or no digits.
  const IntCase cases[] = {{"42", 42},
                           {"42abc", 42},
                           {"abc", 0},
                           {"-5", 0},
                           {"", 0},
                           {"007", 7},
                           {"4294967295", 4294967295u},
                           {"4294967296", 0}};
  for (const IntCase& c : cases) {
    Profile p;
    p.Parse(std::string("[NET]\nN=") + c.value + "\n");
    EXPECT_EQ(p.GetInt("NET", "N", 99), c.expected) << c.value;
  }
  Profile p;
  p.Parse("[NET]\n");
  EXPECT_EQ(p.GetInt("NET", "Missing", 99), 99u);
  // The last argument limits the length: the default dflt comes back cut to two characters.
  EXPECT_EQ(p.GetString("NET", "Missing", "dflt", 2), "df");
}

TEST(Profile, MissingFileIsEmptyWithItsError) {
  qvt::test::TempDir dir;
  Profile p;
  p.Parse("[NET]\nA=1\n");
  errno = 0;
  EXPECT_FALSE(p.Load((dir / "absent.ini").c_str()));
  EXPECT_EQ(errno, ENOENT);
  // The earlier Parse is gone after the failed Load, while errno reports ENOENT.
  EXPECT_FALSE(p.HasSection("NET"));

  qvt::test::WriteFile(dir / "qvt.ini", "[NET]\r\nTraceLevel=3\r\n");
  ASSERT_TRUE(p.Load((dir / "qvt.ini").c_str()));
  EXPECT_EQ(p.GetInt("net", "tracelevel", 1), 3u);
}

}  // namespace
