// The demo server application's logic without a toolkit: its settings and profile, the
// Setup dialog's checks, the painting of the progress bars, and the signals that close
// a display.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <string>
#include <variant>
#include <vector>

#include "frontend/progress_paint.h"
#include "frontend/rates.h"
#include "frontend/settings.h"
#include "frontend/setup.h"
#include "frontend/signal_pipe.h"
#include "tests/test_util.h"

namespace {

using qvt::frontend::BarPaint;
using qvt::frontend::BarState;
using qvt::frontend::DemoSettings;
using qvt::frontend::PaintBar;
using qvt::frontend::PaintRect;
using qvt::frontend::SetupError;
using qvt::frontend::SetupForm;
using qvt::test::ReadFile;
using qvt::test::ScopedEnv;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// Parses the text as a profile and reads the demo's settings from it, so each case can start from
// plain INI text.
DemoSettings Read(const std::string& text) {
  qvt::Profile profile;
  profile.Parse(text);
  return qvt::frontend::ReadSettings(profile);
}

// Any value that is missing, not a number, negative, or too large for its field falls back to the
// default. So does a buffer size below 256. The cases therefore equal DemoSettings{} unless a key
// is valid. A boolean key counts as true for any nonzero number, as DemoSkipRules=2 shows. Section
// and key names match without regard to case, and blanks around them are ignored.
TEST(DemoSettings, DefaultsAndAdjustments) {
  struct Case {
    const char* name;
    std::string profile;
    DemoSettings expected;
  };
  // Starts from the defaults and applies one change, so each expected value lists only what
  // differs.
  auto with = [](auto change) {
    DemoSettings s;
    change(s);
    return s;
  };
  const std::string section = "[Compacta Demo]\n";
  const Case cases[] = {
      {"no file", "", DemoSettings{}},
      {"missing section", "[Other]\nDemoCPAPort=9000\n", DemoSettings{}},
      {"every key",
       section + "DemoCPAPort=9000\nDemoNoCPAPort=9001\nDemoTCP=0\n"
                 "DemoReceiveBufferSize=4096\nDemoSetSockOpt=65536\nDemoTestMode=1\n"
                 "DemoSkipRules=2\n",
       with([](DemoSettings& s) {
         s.cpaPort = 9000;
         s.noCpaPort = 9001;
         s.tcp = false;
         s.blockSize = 4096;
         s.socketBuffer = 65536;
         s.testMode = true;
         s.skipRules = true;
       })},
      {"block size below 256", section + "DemoReceiveBufferSize=200\nDemoSetSockOpt=255\n",
       DemoSettings{}},
      {"block size 256 stays", section + "DemoReceiveBufferSize=256\nDemoSetSockOpt=256\n",
       with([](DemoSettings& s) {
         s.blockSize = 256;
         s.socketBuffer = 256;
       })},
      {"letters", section + "DemoCPAPort=abc\nDemoTCP=yes\nDemoReceiveBufferSize=big\n",
       DemoSettings{}},
      {"negative", section + "DemoCPAPort=-5\nDemoReceiveBufferSize=-8192\n", DemoSettings{}},
      {"huge", section + "DemoCPAPort=99999999999999999999\nDemoSetSockOpt=4294967296\n",
       DemoSettings{}},
      {"port beyond 65535", section + "DemoNoCPAPort=70000\n", DemoSettings{}},
      {"case and blanks", "[compacta demo]\n  democpaport =  8100 \n",
       with([](DemoSettings& s) { s.cpaPort = 8100; })},
  };
  for (const Case& c : cases) EXPECT_EQ(Read(c.profile), c.expected) << c.name;
}

// WithProfileValue returns the text with one key set. An existing key in the named section is
// rewritten in place under the given spelling. A missing key goes after the section's last line,
// before any blank line. A missing section is appended, with a blank line before it when the text
// is not empty. Comments, other sections and CR LF endings are kept.
TEST(DemoSettings, ProfileValuesAreSetWhereTheyStand) {
  struct Case {
    const char* name;
    std::string before;
    std::string after;
  };
  const Case cases[] = {
      {"empty file", "", "[Compacta Demo]\nDemoTCP=0\n"},
      {"other section", "[Other]\nA=1\n", "[Other]\nA=1\n\n[Compacta Demo]\nDemoTCP=0\n"},
      {"key replaced in place", "; mine\n[Compacta Demo]\nDemoTCP=1\nDemoTestMode=1\n",
       "; mine\n[Compacta Demo]\nDemoTCP=0\nDemoTestMode=1\n"},
      {"key added to its section", "[compacta demo]\nDemoTestMode=1\n\n[Other]\nA=1\n",
       "[compacta demo]\nDemoTestMode=1\nDemoTCP=0\n\n[Other]\nA=1\n"},
      {"names without case, CR LF kept", "[Compacta Demo]\r\n demotcp = 1\r\n",
       "[Compacta Demo]\r\nDemoTCP=0\r\n"},
      {"a key of another section is not it", "[Other]\nDemoTCP=1\n",
       "[Other]\nDemoTCP=1\n\n[Compacta Demo]\nDemoTCP=0\n"},
      {"no final line end", "[Compacta Demo]\nDemoTestMode=1",
       "[Compacta Demo]\nDemoTestMode=1\nDemoTCP=0\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvt::frontend::WithProfileValue(c.before, "Compacta Demo", "DemoTCP", "0"), c.after)
        << c.name;
  }
}

TEST(DemoSettings, SavedInOrderIntoTheUsersProfile) {
  TempDir home;
  // Points the configuration directory into the temporary one, which ProfilePath then follows.
  ScopedEnv config("XDG_CONFIG_HOME", home / "config");
  ASSERT_EQ(qvt::frontend::ProfilePath(), home / "config/qvt/cpa_s.ini");
  DemoSettings s;
  s.cpaPort = 9000;
  s.tcp = false;
  s.blockSize = 4096;
  s.testMode = true;  // not written
  ASSERT_TRUE(qvt::frontend::SaveSettings(s));
  // Keys come in a fixed order, and the fields left unset are written with their defaults, 8001
  // and 32768.
  EXPECT_EQ(ReadFile(home / "config/qvt/cpa_s.ini"),
            "[Compacta Demo]\nDemoCPAPort=9000\nDemoNoCPAPort=8001\nDemoReceiveBufferSize=4096\n"
            "DemoSetSockOpt=32768\nDemoTCP=0\n");
  struct stat st;
  ASSERT_EQ(stat((home / "config/qvt").c_str(), &st), 0);
  // The qvt directory is created for its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // testMode is not saved, so the loaded settings equal s only once it is cleared.
  s.testMode = false;
  EXPECT_EQ(qvt::frontend::LoadSettings(), s);

  // What else the file holds stays.
  WriteFile(home / "config/qvt/cpa_s.ini", "; notes\n[Compacta Demo]\nDemoTestMode=1\n");
  ASSERT_TRUE(qvt::frontend::SaveSettings(s));
  // The saved keys go after the line already in the section, in the same fixed order, and the
  // comment above stays.
  EXPECT_EQ(ReadFile(home / "config/qvt/cpa_s.ini"),
            "; notes\n[Compacta Demo]\nDemoTestMode=1\nDemoCPAPort=9000\nDemoNoCPAPort=8001\n"
            "DemoReceiveBufferSize=4096\nDemoSetSockOpt=32768\nDemoTCP=0\n");
}

// The Setup dialog's OK: fields checked in the dialog's order, hidden ones too.
TEST(SetupDialog, FieldsAreCheckedInOrder) {
  struct Case {
    const char* name;
    SetupForm form;
    int control;  // in error, or 0
    const char* message;
  };
  // FormFrom turns settings into the form's text fields; the form made from the defaults passes
  // every check.
  SetupForm good = qvt::frontend::FormFrom(DemoSettings{});
  auto with = [&good](auto change) {
    SetupForm f = good;
    change(f);
    return f;
  };
  // Only the first failing field is reported, in the order Compacta port, other port, block size,
  // socket buffer. Both ports accept 1..60000, the block size 128..65536 and the socket buffer
  // 1024..65536. An empty field fails, and blanks around a number are allowed.
  const Case cases[] = {
      {"defaults", good, 0, ""},
      {"Compacta port 0", with([](SetupForm& f) { f.cpaPort = "0"; }), 1011,
       "Please enter an integer between 1 and 60000 for Remote port (w/ Compacta)."},
      {"Compacta port 60001", with([](SetupForm& f) { f.cpaPort = "60001"; }), 1011, nullptr},
      {"letters", with([](SetupForm& f) { f.noCpaPort = "80a"; }), 1012,
       "Please enter an integer between 1 and 60000 for Remote port (w/o Compacta)."},
      {"both ports wrong: the first", with([](SetupForm& f) {
         f.cpaPort = "";
         f.noCpaPort = "x";
       }),
       1011, nullptr},
      {"hidden block size", with([](SetupForm& f) { f.blockSize = "127"; }), 1026,
       "Please enter an integer between 128 and 65536 for Receive Buffer Size."},
      {"hidden socket buffer", with([](SetupForm& f) { f.socketBuffer = "65537"; }), 1025,
       "Please enter an integer between 1024 and 65536 for setsockopt(SO_RCVBUF)."},
      {"block size before socket buffer", with([](SetupForm& f) {
         f.blockSize = "0";
         f.socketBuffer = "0";
       }),
       1026, nullptr},
      {"blanks around a number", with([](SetupForm& f) { f.cpaPort = " 9000 "; }), 0, ""},
  };
  for (const Case& c : cases) {
    // Returns either the new settings or the first SetupError, checked here against default
    // current settings.
    const auto outcome = qvt::frontend::AcceptSetup(c.form, DemoSettings{});
    if (c.control == 0) {
      EXPECT_TRUE(std::holds_alternative<DemoSettings>(outcome)) << c.name;
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SetupError>(outcome)) << c.name;
    EXPECT_EQ(std::get<SetupError>(outcome).control, c.control) << c.name;
    if (c.message != nullptr) {
      EXPECT_EQ(std::get<SetupError>(outcome).message, c.message);
    }
  }
}

// Over UDP a 16384-byte block is lowered to 8192 and the change is logged, while over TCP the same
// form keeps 16384.
TEST(SetupDialog, UdpBlockSizeIsClampedAndOneThreadTaken) {
  // Gives AcceptSetup a product whose log the test can read back.
  qvt::test::ScopedProduct product;
  SetupForm form = qvt::frontend::FormFrom(DemoSettings{});
  form.tcp = false;
  form.blockSize = "16384";
  form.oneThread = true;
  form.cpaPort = "9100";
  const auto outcome = qvt::frontend::AcceptSetup(form, DemoSettings{});
  ASSERT_TRUE(std::holds_alternative<DemoSettings>(outcome));
  const DemoSettings& s = std::get<DemoSettings>(outcome);
  EXPECT_FALSE(s.tcp);
  EXPECT_EQ(s.blockSize, 8192u);
  EXPECT_TRUE(s.oneThread);
  EXPECT_EQ(s.cpaPort, 9100u);
  EXPECT_NE(product.Log().find("] Changing UDP send buffer size to 8192\r\n"), std::string::npos);

  // Over TCP a large block stays.
  form.tcp = true;
  EXPECT_EQ(std::get<DemoSettings>(qvt::frontend::AcceptSetup(form, DemoSettings{})).blockSize,
            16384u);
}

// Distinct bar and back colours, so each fill shows which part it paints.
constexpr std::uint32_t kBar = 0x00808080;
constexpr std::uint32_t kBack = 0x00F0F0F0;

// Builds a bar in the order lower, upper, pos, style, bar colour, back colour, with the range
// defaulting to 0..100.
BarState Bar(std::uint32_t pos, int style, std::uint32_t lower = 0, std::uint32_t upper = 100) {
  return BarState{lower, upper, pos, style, kBar, kBack};
}

// Style 2 draws the percentage text and style 1 draws none. The bar fills pos / (upper - lower) of
// the width from the left and is clipped at full. For example, Bar(50, 2) over a width of 200
// fills 100 pixels, 10..110, and the back then runs from 111 to 210.
TEST(ProgressBarPainting, SolidStyles) {
  struct Case {
    const char* name;
    BarState bar;
    std::vector<PaintRect> fills;
    const char* text;  // null: none
  };
  // A client rectangle of 200 x 20 at (10, 5).
  const Case cases[] = {
      {"0 % with text: only the back colour", Bar(0, 2), {{10, 5, 210, 25, kBack}}, "0 %"},
      {"100 % with text: only the bar colour", Bar(100, 2), {{10, 5, 210, 25, kBar}}, "100 %"},
      {"half: the back starts a pixel after the bar",
       Bar(50, 2),
       {{10, 5, 110, 25, kBar}, {111, 5, 210, 25, kBack}},
       "50 %"},
      {"solid without text", Bar(25, 1), {{10, 5, 60, 25, kBar}, {61, 5, 210, 25, kBack}}, nullptr},
      // pos is not reduced by lower: 100 of 50..150 is 100 %.
      {"lower not 0", Bar(100, 2, 50, 150), {{10, 5, 210, 25, kBar}}, "100 %"},
      {"lower not 0, at lower",
       Bar(50, 2, 50, 150),
       {{10, 5, 110, 25, kBar}, {111, 5, 210, 25, kBack}},
       "50 %"},
      {"beyond 100 % stays inside", Bar(150, 2, 50, 150), {{10, 5, 210, 25, kBar}}, "150 %"},
      {"an empty range is 0 %", Bar(7, 2, 9, 9), {{10, 5, 210, 25, kBack}}, "0 %"},
  };
  for (const Case& c : cases) {
    // The client rectangle at (10, 5) that is 200 by 20 has right edge 210 and bottom 25 in every
    // fill.
    const BarPaint paint = PaintBar(c.bar, 10, 5, 200, 20);
    EXPECT_EQ(paint.fills, c.fills) << c.name;
    EXPECT_EQ(paint.hasText, c.text != nullptr) << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(paint.text, c.text) << c.name;
    }
  }
}

TEST(ProgressBarPainting, Blocks) {
  // Height 20: pitch 15, inset 1; 40 % of 100 is 40 pixels: blocks at 0, 15 and 30.
  const BarPaint paint = PaintBar(Bar(40, 0), 0, 0, 100, 20);
  const std::vector<PaintRect> expected = {
      {1, 1, 14, 19, kBar}, {16, 1, 29, 19, kBar}, {31, 1, 44, 19, kBar}, {45, 0, 100, 20, kBack}};
  EXPECT_EQ(paint.fills, expected);
  EXPECT_FALSE(paint.hasText);
  // A tall bar: the inset is 5 % of the height; full: no back colour.
  const BarPaint full = PaintBar(Bar(100, 0), 0, 0, 150, 100);
  ASSERT_EQ(full.fills.size(), 2u);  // pitch 75: blocks at 0 and 75
  EXPECT_EQ(full.fills[0], (PaintRect{5, 5, 70, 95, kBar}));
  EXPECT_EQ(full.fills[1], (PaintRect{80, 5, 145, 95, kBar}));
  // A bar one pixel high has no room inside its inset, and painting it ends.
  EXPECT_TRUE(PaintBar(Bar(100, 0), 0, 0, 50, 1).fills.empty());
  // A bar of zero width paints nothing.
  EXPECT_TRUE(PaintBar(Bar(50, 0), 0, 0, 0, 20).fills.empty());
}

// The comparison uses only the latest size both ports have completed, and gives the ratio of the
// other port's time to the Compacta port's. For example, 0.032 s against 0.01 s reads 3.2x faster.
// A single run each must differ widely to count. With three runs each, a ratio as small as 1.04 is
// claimed when the two ports' times do not overlap.
TEST(RateBoard, ComparesTransfersOfOneSizeAndClaimsOnlyWhatItMeasured) {
  struct Transfer {
    int port;  // 0 Compacta, 1 the other
    std::uint32_t bytes;
    double seconds;
  };
  struct Case {
    const char* name;
    std::vector<Transfer> done;  // in the order they completed
    const char* comparison;
  };
  constexpr std::uint32_t k10M = 10000000, k20M = 20000000;
  const Case cases[] = {
      {"one each, far apart", {{0, k10M, 0.01}, {1, k10M, 0.032}}, "Compacta port 3.2x faster"},
      {"one each, slower", {{0, k10M, 0.04}, {1, k10M, 0.02}}, "Compacta port 2.0x slower"},
      // One transfer each cannot tell 1.3x from chance.
      {"one each, a third apart", {{0, k10M, 0.01}, {1, k10M, 0.013}}, "no difference measured"},
      {"three each, apart all the time",
       {{0, k10M, 0.010}, {1, k10M, 0.013}, {0, k10M, 0.0105}, {1, k10M, 0.0135},
        {0, k10M, 0.0098}, {1, k10M, 0.0128}},
       "Compacta port 1.3x faster"},
      {"three each, close but apart",
       {{0, k10M, 0.0100}, {1, k10M, 0.0104}, {0, k10M, 0.0101}, {1, k10M, 0.0105},
        {0, k10M, 0.0100}, {1, k10M, 0.0104}},
       "Compacta port 1.04x faster"},
      {"three each, spreads overlap",
       {{0, k10M, 0.010}, {1, k10M, 0.012}, {0, k10M, 0.014}, {1, k10M, 0.011},
        {0, k10M, 0.009}, {1, k10M, 0.013}},
       "no difference measured"},
      // The latest size both have: the 20 MB ones, not the older 10 MB pair.
      {"the latest common size",
       {{0, k10M, 0.01}, {1, k10M, 0.05}, {0, k20M, 0.02}, {1, k20M, 0.02}},
       "no difference measured"},
      {"sizes differ", {{0, k10M, 0.01}, {1, k20M, 0.02}}, ""},
      {"one port only", {{0, k10M, 0.01}}, ""},
  };
  for (const Case& c : cases) {
    qvt::frontend::RateBoard board;
    // Transfers are fed in completion order, which decides which size counts as the latest.
    for (const Transfer& t : c.done) board.Completed(t.port, t.bytes, t.seconds);
    EXPECT_EQ(board.Comparison(), c.comparison) << c.name;
  }
}

TEST(RateBoard, TransferUnderWayAndTheLastMinute) {
  using Clock = qvt::frontend::RateClock;
  qvt::frontend::RateBoard board;
  const Clock::time_point t0 = Clock::now();
  qvt::frontend::LiveTransfer live[2];
  live[0] = {true, 10000000, 10000000, t0};
  // The first sample only sets the starting point; the two later ones each add a history entry.
  board.Sample(live, t0);
  // Two seconds in, 4 MB received: 2 MB/s so far, 2 MB in each second.
  live[0].remaining = 8000000;
  board.Sample(live, t0 + std::chrono::seconds(1));
  live[0].remaining = 6000000;
  board.Sample(live, t0 + std::chrono::seconds(2));
  const qvt::frontend::PortFigures f = board.Figures(0);
  EXPECT_TRUE(f.underWay);
  EXPECT_DOUBLE_EQ(f.currentMBps, 2.0);
  EXPECT_EQ(board.History(0), (std::vector<double>{2.0, 2.0}));
  // Port 1 has no live transfer but still gains a zero entry for every sampled second.
  EXPECT_EQ(board.History(1), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(board.Describe(0), "2.0 MB/s, 2.00 s");
  // A long pause is a minute of nothing at most.
  live[0].active = false;
  board.Completed(0, 10000000, 2.5);
  // A 98-second gap adds at most kHistorySeconds entries in all, whatever its length.
  board.Sample(live, t0 + std::chrono::seconds(100));
  EXPECT_EQ(board.History(0).size(),
            static_cast<std::size_t>(qvt::frontend::RateBoard::kHistorySeconds));
  // With the transfer no longer active, the last completed one is described: 10 MB in 2.5 s is 4.0
  // MB/s.
  EXPECT_EQ(board.Describe(0), "last 4.0 MB/s in 2.50 s");
  // Port 1 never completed or ran a transfer, so it has nothing to describe.
  EXPECT_EQ(board.Describe(1), "");
}

}  // namespace

namespace {

// SignalPipe turns SIGTERM and SIGINT into data on a readable descriptor, and Take returns a
// pending signal's number or 0 when none is pending.
TEST(SignalPipe, TheTerminationSignalsBecomeReadableAndThePreviousHandlingComesBack) {
  struct sigaction ignored = {};
  ignored.sa_handler = SIG_IGN;
  sigemptyset(&ignored.sa_mask);
  struct sigaction before = {};
  // SIGHUP is ignored first, as under nohup, and the earlier action is kept so the end of the test
  // can restore it.
  sigaction(SIGHUP, &ignored, &before);
  {
    qvt::frontend::SignalPipe pipe;
    ASSERT_TRUE(pipe.ok());
    // One at a time: a second one catches nothing.
    qvt::frontend::SignalPipe second;
    EXPECT_FALSE(second.ok());
    // Nothing is pending before a signal is raised.
    EXPECT_EQ(pipe.Take(), 0);
    for (int number : {SIGTERM, SIGINT}) {
      raise(number);
      pollfd readable = {pipe.fd(), POLLIN, 0};
      // poll waits up to two seconds for the descriptor to become readable after raise.
      ASSERT_EQ(poll(&readable, 1, 2000), 1) << number;
      EXPECT_EQ(pipe.Take(), number);
      // Each signal is taken exactly once.
      EXPECT_EQ(pipe.Take(), 0);
    }
    // Started ignoring a hang-up (nohup): it stays ignored.
    struct sigaction now = {};
    sigaction(SIGHUP, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_IGN);
  }
  struct sigaction now = {};
  sigaction(SIGTERM, nullptr, &now);
  // Once the pipe is destroyed, SIGTERM is back to its default action.
  EXPECT_EQ(now.sa_handler, SIG_DFL);
  // Puts back the SIGHUP action that was in place before the test.
  sigaction(SIGHUP, &before, nullptr);
}

}  // namespace
