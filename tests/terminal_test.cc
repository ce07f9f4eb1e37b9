// The terminal display end to end: the real cpa_s_display --terminal in a tmux pane of
// the test's own (a tmux server of its own, a fixed size), on a product installation of
// the test's own, its screen read back with capture-pane and driven with send-keys.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "tests/demo_peers.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using qvt::test::Eventually;
using qvt::test::FreePort;
using qvt::test::Serves;
using qvt::test::ProductHost;
using qvt::test::TempDir;

// Long enough for a start under the sanitizers.
constexpr auto kStart = 20s;
constexpr auto kWithin = 10s;

struct Ran {
  int status = -1;
  std::string output;
};

std::string Which(const char* program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const std::string candidate = dir + "/" + program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::string();
}

// Runs argv to its end (killed after timeout) with its output; without TMUX in its
// environment, so that a test run inside tmux does not count as nesting.
Ran RunCommand(const std::vector<std::string>& argv, std::chrono::milliseconds timeout = 10s) {
  Ran ran;
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "TMUX=", 5) != 0) env.push_back(*e);
  }
  env.push_back(nullptr);
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return ran;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(args[0], args.data(), env.data());
    _exit(127);
  }
  close(out[1]);
  qvt::UniqueFd reader(out[0]);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{reader.get(), POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) != 1) {
      kill(pid, SIGKILL);
      break;
    }
    char chunk[4096];
    const ssize_t n = read(reader.get(), chunk, sizeof chunk);
    if (n <= 0) break;
    ran.output.append(chunk, static_cast<std::size_t>(n));
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

std::string Quoted(const std::string& text) {
  std::string quoted = "'";
  for (char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::stringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The index of the first line that holds what, or -1.
int LineOf(const std::vector<std::string>& lines, const std::string& what) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i].find(what) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// The column of the character at byte offset in a UTF-8 line (box lines are drawn with
// characters of several bytes in a UTF-8 locale).
int Column(const std::string& line, std::size_t offset) {
  int column = 0;
  for (std::size_t i = 0; i < offset && i < line.size(); ++i) {
    if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) ++column;
  }
  return column;
}

// One cell of a captured line with its attributes.
struct Cell {
  char c;
  bool reverse;
  int background;  // -1 the default
  bool dim;
};

// A line of capture-pane -e: the characters with what its SGR sequences set.
std::vector<Cell> Cells(const std::string& line) {
  std::vector<Cell> cells;
  bool reverse = false;
  int background = -1;
  bool dim = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\x1b' || i + 1 >= line.size() || line[i + 1] != '[') {
      if ((static_cast<unsigned char>(line[i]) & 0xC0) != 0x80) {
        cells.push_back({line[i], reverse, background, dim});
      }
      continue;
    }
    const std::size_t end = line.find('m', i);
    if (end == std::string::npos) break;
    std::vector<int> codes;
    std::stringstream params(line.substr(i + 2, end - i - 2));
    for (std::string p; std::getline(params, p, ';');)
      codes.push_back(p.empty() ? 0 : std::stoi(p));
    if (codes.empty()) codes.push_back(0);
    for (std::size_t k = 0; k < codes.size(); ++k) {
      const int code = codes[k];
      if (code == 0) {
        reverse = false;
        background = -1;
        dim = false;
      } else if (code == 2) {
        dim = true;
      } else if (code == 22) {
        dim = false;
      } else if (code == 7) {
        reverse = true;
      } else if (code == 27) {
        reverse = false;
      } else if (code >= 40 && code <= 47) {
        background = code - 40;
      } else if (code >= 100 && code <= 107) {
        background = code - 100 + 8;
      } else if (code == 49) {
        background = -1;
      } else if ((code == 48 || code == 38) && k + 2 < codes.size() && codes[k + 1] == 5) {
        if (code == 48) background = codes[k + 2];
        k += 2;
      }
    }
    i = end;
  }
  return cells;
}

// A tmux server and session of the test's own, running one command in a pane that
// stays after the command ends; the server is ended with the object.
class TmuxPane {
 public:
  TmuxPane(const std::string& command, const std::string& term, int columns, int rows)
      : session_("qvt-tty-" + std::to_string(getpid()) + "-" + std::to_string(++made_)),
        tmux_(Which("tmux")) {
    qvt::test::WriteFile(dir_ / "tmux.conf",
                         "set -g status off\n"
                         "set -g remain-on-exit on\n"
                         "set -g default-terminal " +
                             term + "\n");
    started_ = Tmux({"-f", dir_ / "tmux.conf", "new-session", "-d", "-s", session_, "-x",
                     std::to_string(columns), "-y", std::to_string(rows), command})
                   .status == 0;
  }
  ~TmuxPane() {
    if (!tmux_.empty()) Tmux({"kill-server"});
  }
  TmuxPane(const TmuxPane&) = delete;
  TmuxPane& operator=(const TmuxPane&) = delete;

  bool started() const { return started_; }
  std::string Screen() { return Tmux({"capture-pane", "-p", "-t", session_}).output; }
  // The screen with the lines scrolled off it (tmux scrolls a pane whose process ended).
  std::string History() { return Tmux({"capture-pane", "-p", "-S", "-", "-t", session_}).output; }
  std::vector<std::string> ScreenLines() { return Lines(Screen()); }
  std::vector<std::string> Attributed() {
    return Lines(Tmux({"capture-pane", "-p", "-e", "-N", "-t", session_}).output);
  }
  std::string Query(const std::string& format) {
    std::string out = Tmux({"display-message", "-p", "-t", session_, format}).output;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  void Keys(const std::vector<std::string>& keys) {
    std::vector<std::string> args = {"send-keys", "-t", session_};
    args.insert(args.end(), keys.begin(), keys.end());
    Tmux(args);
  }
  void Type(const std::string& text) { Tmux({"send-keys", "-t", session_, "-l", text}); }
  void Resize(int columns, int rows) {
    Tmux({"resize-window", "-t", session_, "-x", std::to_string(columns), "-y",
          std::to_string(rows)});
  }

  // Waits until the screen shows (or, with shows false, no longer shows) text.
  bool Shows(const std::string& text, bool shows = true,
             std::chrono::milliseconds within = kWithin) {
    return Eventually(
        [&] {
          // capture-pane starts a process: a few dozen a second are plenty.
          std::this_thread::sleep_for(40ms);
          return (Screen().find(text) != std::string::npos) == shows;
        },
        within);
  }

 private:
  Ran Tmux(std::vector<std::string> args) {
    // The server's socket in the test's own directory: removed with it.
    args.insert(args.begin(), {tmux_, "-S", dir_ / "tmux.sock"});
    return RunCommand(args);
  }

  static inline std::atomic<int> made_{0};
  TempDir dir_;
  std::string session_;
  std::string tmux_;
  bool started_ = false;
};

class TerminalDisplayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(Which("tmux").empty()) << "tmux is needed (scripts/setup.sh installs it)";
    ASSERT_TRUE(host_.Start());
    cpaPort_ = FreePort();
    do {
      noCpaPort_ = FreePort();
    } while (noCpaPort_ == cpaPort_);
    mkdir((config_ / "qvt").c_str(), 0700);
    WriteProfile(true);
  }

  // However the test left its panes, every program ended well when its tmux server
  // went (which hangs its terminal up).
  void TearDown() override {
    for (const std::string& status : statuses_) {
      EXPECT_TRUE(Eventually([&] { return !qvt::test::ReadFile(status).empty(); }, kWithin));
      EXPECT_EQ(qvt::test::ReadFile(status), "0\n") << status;
    }
    EXPECT_EQ(SanitizerReports(), "");
  }

  void WriteProfile(bool testMode) {
    qvt::test::WriteFile(config_ / "qvt/cpa_s.ini",
                         "[Compacta Demo]\nDemoCPAPort=" + std::to_string(cpaPort_) +
                             "\nDemoNoCPAPort=" + std::to_string(noCpaPort_) +
                             "\nDemoSkipRules=1\nDemoTestMode=" + (testMode ? "1" : "0") +
                             "\nDemoReceiveBufferSize=8192\n");
  }
  std::string Profile() const { return qvt::test::ReadFile(config_ / "qvt/cpa_s.ini"); }

  // The display in a pane of the given terminal type and size, once it serves.
  std::unique_ptr<TmuxPane> Open(const std::string& term = "screen", int columns = 100,
                                 int rows = 30) {
    // A shell runs the program and writes down how it ended: tmux itself now and then
    // misses the end of a pane's process.
    const std::string n = std::to_string(++opened_);
    status_ = runs_ / ("status" + n);
    statuses_.push_back(status_);
    std::string script =
        "trap true INT TERM HUP\n"
        "env -u DISPLAY -u WAYLAND_DISPLAY -u TMUX";
    for (const char* name : {"QVT_INI", "QVT_CV_NAME", "QVT_REGISTRY", "QVT_RUNTIME_DIR",
                             "XDG_STATE_HOME", "XDG_RUNTIME_DIR", "PATH", "HOME", "LSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) {
        script += " " + std::string(name) + "=" + Quoted(value);
      }
    }
    // A sanitizer's report would go where the display catches standard error, and be
    // lost with a process it ends: into a file beside the status instead.
    for (const char* name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
      const char* value = std::getenv(name);
      script +=
          " " + std::string(name) + "=" +
          Quoted((value != nullptr ? std::string(value) + ":" : "") + "log_path=" + sanitizerLog_);
    }
    script += " XDG_CONFIG_HOME=" + Quoted(config_.path());
    script += " " + Quoted(CPA_S_DISPLAY_PATH) + " --terminal\n";
    script += "echo $? > " + Quoted(status_) + "\n";
    qvt::test::WriteFile(runs_ / ("run" + n + ".sh"), script);
    auto pane = std::make_unique<TmuxPane>("exec sh " + Quoted(runs_ / ("run" + n + ".sh")), term,
                                           columns, rows);
    EXPECT_TRUE(pane->started());
    EXPECT_TRUE(pane->Shows(
        "Listening for incoming connection on port " + std::to_string(noCpaPort_), true, kStart))
        << pane->Screen();
    return pane;
  }

  // The program's process: the only child of the pane's shell.
  int ProgramPid(TmuxPane& pane) {
    const std::string shell = pane.Query("#{pane_pid}");
    return std::atoi(
        qvt::test::ReadFile("/proc/" + shell + "/task/" + shell + "/children").c_str());
  }

  // What a sanitizer reported (its log files are named after the log path and the
  // process).
  std::string SanitizerReports() {
    std::string reports;
    if (DIR* dir = opendir(runs_.path().c_str())) {
      while (const dirent* entry = readdir(dir)) {
        if (std::strncmp(entry->d_name, "sanitizer.", 10) == 0) {
          reports += qvt::test::ReadFile(runs_ / entry->d_name);
        }
      }
      closedir(dir);
    }
    return reports;
  }

  // Ends with the program gone, successfully, the terminal out of the alternate screen
  // it draws on.
  void ExpectClosedCleanly(TmuxPane& pane, const std::string& how) {
    std::string status;
    EXPECT_TRUE(Eventually(
        [&] {
          std::this_thread::sleep_for(20ms);
          status = qvt::test::ReadFile(status_);
          return !status.empty();
        },
        kWithin))
        << how << "\n"
        << pane.Screen();
    EXPECT_EQ(status, "0\n") << how << "\n" << pane.Screen() << SanitizerReports();
    EXPECT_EQ(pane.Query("#{alternate_on}"), "0") << how;
    EXPECT_FALSE(Serves(cpaPort_)) << how;
  }

  ProductHost host_;
  qvt::test::ShownMessages shown_;
  TempDir config_;
  TempDir runs_;
  int opened_ = 0;
  std::string status_;                 // how the program of the last pane opened ended
  std::vector<std::string> statuses_;  // of every pane opened
  const std::string sanitizerLog_ = runs_ / "sanitizer";
  std::uint16_t cpaPort_ = 0, noCpaPort_ = 0;
};

// The cells of a bar row of a 100-column pane (columns 1 to 98): filled ones in reverse
// video, or in the palette's grey (244) where the bar has its colours, the back colour
// being its near-white (255).
struct BarFill {
  int filled = 0;
  int back = 0;
};
BarFill FillOf(const std::string& attributed, bool coloured) {
  const std::vector<Cell> cells = Cells(attributed);
  BarFill fill;
  for (std::size_t i = 1; i <= 98 && i < cells.size(); ++i) {
    if (coloured ? cells[i].background == 244 : cells[i].reverse) ++fill.filled;
    if (coloured ? cells[i].background == 255 : !cells[i].reverse) ++fill.back;
  }
  return fill;
}

TEST_F(TerminalDisplayTest, ShowsTheFieldsAndATransferMovesTheBar) {
  struct Case {
    const char* term;
    bool coloured;  // the bar in its colours, else in reverse video
  };
  for (const Case& c : {Case{"screen", false}, Case{"screen-256color", true}}) {
    SCOPED_TRACE(c.term);
    std::unique_ptr<TmuxPane> pane = Open(c.term);
    ASSERT_TRUE(
        pane->Shows("Listening for incoming connection on port " + std::to_string(cpaPort_)));
    std::vector<std::string> screen = pane->ScreenLines();
    const std::string text = pane->Screen();
    for (const std::string& field :
         {std::string("Compacta Demonstration Program - Server Display"),
          std::string("Powered By Compacta"), std::string("Normal Speed"),
          "Port " + std::to_string(cpaPort_), "Port " + std::to_string(noCpaPort_),
          std::string("Remote Host"), std::string("Number of Bytes  0"), std::string("Waiting..."),
          std::string("Rate"), std::string("Last minute"), std::string("Comparison"),
          std::string("r Reset"), std::string("s Setup"), std::string("a About"),
          std::string("q Close")}) {
      EXPECT_NE(text.find(field), std::string::npos) << field << "\n" << text;
    }
    const int compactaBar = LineOf(screen, "Powered By Compacta") + 1;
    const int otherBar = LineOf(screen, "Normal Speed") + 1;
    ASSERT_GT(compactaBar, 0);
    ASSERT_GT(otherBar, 0);
    EXPECT_NE(screen[compactaBar].find("0 %"), std::string::npos) << text;
    EXPECT_EQ(FillOf(pane->Attributed()[compactaBar], c.coloured).back, 98);

    // 100 blocks announced, 50 sent: the Compacta bar stands at half.
    constexpr std::uint32_t kBlock = 8192;
    auto transfer = qvt::test::DemoTcpClient::Announcing(cpaPort_, 100 * kBlock);
    ASSERT_TRUE(transfer.connected());
    ASSERT_TRUE(transfer.Send(50 * kBlock));
    EXPECT_TRUE(pane->Shows("Receiving 819200 bytes from TCP client...")) << pane->Screen();
    EXPECT_TRUE(pane->Shows("Number of Bytes  819200")) << pane->Screen();
    EXPECT_TRUE(Eventually(
        [&] {
          std::this_thread::sleep_for(40ms);
          screen = pane->ScreenLines();
          return screen.size() > static_cast<std::size_t>(compactaBar) &&
                 screen[compactaBar].find(" 50 %") != std::string::npos;
        },
        kWithin))
        << pane->Screen();
    const std::vector<std::string> attributed = pane->Attributed();
    const BarFill half = FillOf(attributed[compactaBar], c.coloured);
    EXPECT_EQ(half.filled, 49) << attributed[compactaBar];
    EXPECT_EQ(half.back, 49) << attributed[compactaBar];
    EXPECT_EQ(FillOf(attributed[otherBar], c.coloured).filled, 0) << attributed[otherBar];
    EXPECT_NE(screen[otherBar].find("0 %"), std::string::npos);
    EXPECT_NE(screen[compactaBar + 2].find("MB/s"), std::string::npos) << pane->Screen();

    // The rest: the bar is full, the reply confirms and the rate of it is shown.
    ASSERT_TRUE(transfer.Send(50 * kBlock));
    EXPECT_EQ(transfer.Reply(), 100 * kBlock);
    EXPECT_TRUE(pane->Shows("100 %")) << pane->Screen();
    EXPECT_TRUE(pane->Shows("last ")) << pane->Screen();
    EXPECT_EQ(FillOf(pane->Attributed()[compactaBar], c.coloured).filled, 98);

    pane->Keys({"q"});
    ExpectClosedCleanly(*pane, "q");
  }
}

TEST_F(TerminalDisplayTest, PortsOnlyInTestMode) {
  WriteProfile(false);
  std::unique_ptr<TmuxPane> pane = Open();
  const std::string text = pane->Screen();
  EXPECT_EQ(text.find("Port " + std::to_string(cpaPort_)), std::string::npos) << text;
  EXPECT_NE(text.find("Remote Host"), std::string::npos);
  // Nor does Setup show the Debug group.
  pane->Keys({"s"});
  ASSERT_TRUE(pane->Shows("Compacta Demo Program"));
  EXPECT_TRUE(pane->Shows("Remote port (w/o Compacta)"));
  EXPECT_EQ(pane->Screen().find("One Thread"), std::string::npos) << pane->Screen();
  pane->Keys({"Escape"});
  EXPECT_TRUE(pane->Shows("Compacta Demo Program", false));
}

TEST_F(TerminalDisplayTest, SetupShowsTheRangeMessageAtTheFieldAndCancelChangesNothing) {
  struct Case {
    std::vector<std::string> moves;  // from the first field
    const char* typed;
    const char* label;
    const char* message;
  };
  const Case cases[] = {
      {{},
       "0",
       "Remote port (w/ Compacta)",
       "Please enter an integer between 1 and 60000 for Remote port (w/ Compacta)."},
      {{"Tab"},
       "60001",
       "Remote port (w/o Compacta)",
       "Please enter an integer between 1 and 60000 for Remote port (w/o Compacta)."},
      {{"Down", "Down", "Down", "Down"},
       "127",
       "Receive Buffer Size",
       "Please enter an integer between 128 and 65536 for Receive Buffer Size."},
      {{"Tab", "Tab", "Tab", "Tab", "Tab"},
       "big",
       "setsockopt(SO_RCVBUF)",
       "Please enter an integer between 1024 and 65536 for setsockopt(SO_RCVBUF)."},
  };
  const std::string profile = Profile();
  std::unique_ptr<TmuxPane> pane = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    pane->Keys({"s"});
    ASSERT_TRUE(pane->Shows("Compacta Demo Program")) << pane->Screen();
    EXPECT_TRUE(pane->Shows("One Thread"));
    if (!c.moves.empty()) pane->Keys(c.moves);
    pane->Type(c.typed);
    pane->Keys({"Enter"});
    ASSERT_TRUE(pane->Shows(c.message)) << pane->Screen();
    // The cursor stands in the field in error, after the text.
    const std::vector<std::string> screen = pane->ScreenLines();
    const int row = LineOf(screen, c.label);
    EXPECT_EQ(pane->Query("#{cursor_y}"), std::to_string(row)) << pane->Screen();
    const std::size_t text = screen[row].find(std::string("[") + c.typed);
    ASSERT_NE(text, std::string::npos) << screen[row];
    EXPECT_EQ(pane->Query("#{cursor_x}"),
              std::to_string(Column(screen[row], text) + 1 + std::strlen(c.typed)));
    EXPECT_EQ(pane->Query("#{cursor_flag}"), "1");

    pane->Keys({"Escape"});
    EXPECT_TRUE(pane->Shows("Compacta Demo Program", false)) << pane->Screen();
    EXPECT_EQ(Profile(), profile);
    EXPECT_TRUE(pane->Shows("Port " + std::to_string(cpaPort_)));
    EXPECT_TRUE(Serves(cpaPort_));
  }
}

TEST_F(TerminalDisplayTest, SetupOkSavesAndServesTheNewPort) {
  std::unique_ptr<TmuxPane> pane = Open();
  std::uint16_t moved;
  do {
    moved = FreePort();
  } while (moved == cpaPort_ || moved == noCpaPort_);
  pane->Keys({"s"});
  ASSERT_TRUE(pane->Shows("Compacta Demo Program"));
  pane->Type(std::to_string(moved));
  pane->Keys({"Enter"});
  EXPECT_TRUE(pane->Shows("Compacta Demo Program", false)) << pane->Screen();
  EXPECT_TRUE(pane->Shows("Port " + std::to_string(moved))) << pane->Screen();
  EXPECT_TRUE(pane->Shows("Listening for incoming connection on port " + std::to_string(moved)))
      << pane->Screen();
  EXPECT_NE(Profile().find("DemoCPAPort=" + std::to_string(moved)), std::string::npos) << Profile();
  EXPECT_TRUE(Serves(moved));
}

TEST_F(TerminalDisplayTest, AboutBoxClosesWithAnyKey) {
  std::unique_ptr<TmuxPane> pane = Open();
  pane->Keys({"a"});
  ASSERT_TRUE(pane->Shows("Compacta Demo Server Version 1.1")) << pane->Screen();
  EXPECT_TRUE(pane->Shows("About Compacta Demo Server"));
  // Even the Close key only closes the box.
  pane->Keys({"q"});
  EXPECT_TRUE(pane->Shows("Compacta Demo Server Version 1.1", false)) << pane->Screen();
  // The display still takes its keys.
  pane->Keys({"a"});
  EXPECT_TRUE(pane->Shows("Compacta Demo Server Version 1.1")) << pane->Screen();
  pane->Keys({"Enter"});
  EXPECT_TRUE(pane->Shows("Compacta Demo Server Version 1.1", false)) << pane->Screen();
  EXPECT_EQ(qvt::test::ReadFile(status_), "");
}

TEST_F(TerminalDisplayTest, TooSmallATerminalIsSaidAndTheDisplayComesBack) {
  struct Case {
    int columns, rows;
    bool fits;
  };
  const Case cases[] = {
      {40, 10, false}, {100, 30, true}, {79, 30, false},
      {80, 19, false}, {80, 20, true},  {100, 30, true},
  };
  std::unique_ptr<TmuxPane> pane = Open();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.columns) + "x" + std::to_string(c.rows));
    pane->Resize(c.columns, c.rows);
    const std::string size = std::to_string(c.columns) + "x" + std::to_string(c.rows);
    if (c.fits) {
      // Drawn for the new size: the bars as wide as the terminal, the keys on its last
      // line.
      EXPECT_TRUE(Eventually(
          [&] {
            std::this_thread::sleep_for(40ms);
            const std::vector<std::string> screen = pane->ScreenLines();
            const int bar = LineOf(screen, "Powered By Compacta") + 1;
            return bar > 0 && LineOf(screen, "Make the terminal") < 0 &&
                   LineOf(screen, "Remote Host") > 0 && LineOf(screen, "q Close") == c.rows - 1 &&
                   screen[bar].size() == static_cast<std::size_t>(c.columns) &&
                   screen[bar].back() == ']';
          },
          kWithin))
          << pane->Screen();
    } else {
      EXPECT_TRUE(pane->Shows("Make the terminal at least 80x20")) << pane->Screen();
      EXPECT_TRUE(pane->Shows("(now " + size + ")")) << pane->Screen();
      EXPECT_EQ(pane->Screen().find("Remote Host"), std::string::npos) << pane->Screen();
    }
  }
  EXPECT_GT(ProgramPid(*pane), 0);  // still running
}

// Whether the keys line shows Reset as off.
bool ResetShownOff(TmuxPane& pane) {
  for (const std::string& line : pane.Attributed()) {
    const std::vector<Cell> cells = Cells(line);
    std::string text;
    for (const Cell& c : cells) text += c.c;
    const std::size_t at = text.find("r Reset");
    if (at != std::string::npos) return cells[at + 2].dim;
  }
  return false;
}

TEST_F(TerminalDisplayTest, ResetCutsTheTransferOffAndServesAgain) {
  std::unique_ptr<TmuxPane> pane = Open();
  auto transfer = qvt::test::DemoTcpClient::Announcing(cpaPort_, 819200);
  ASSERT_TRUE(transfer.connected());
  ASSERT_TRUE(transfer.Send(409600));
  ASSERT_TRUE(pane->Shows(" 50 %")) << pane->Screen();
  EXPECT_FALSE(ResetShownOff(*pane));

  pane->Keys({"r"});
  // Off for the second after, then on again.
  EXPECT_TRUE(Eventually([&] { return ResetShownOff(*pane); }, kWithin));
  EXPECT_EQ(transfer.Reply(), 0u);  // the connection was closed, nothing confirmed
  EXPECT_TRUE(pane->Shows(" 50 %", false)) << pane->Screen();
  EXPECT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(40ms);
        return !ResetShownOff(*pane);
      },
      kWithin));
  EXPECT_TRUE(pane->Shows("Listening for incoming connection on port " + std::to_string(cpaPort_)))
      << pane->Screen();
  EXPECT_TRUE(Serves(cpaPort_));
}

TEST_F(TerminalDisplayTest, TransfersOfOneSizeOnBothPortsAreCompared) {
  std::unique_ptr<TmuxPane> pane = Open();
  constexpr std::uint32_t kSize = 64 * 8192;
  for (std::uint16_t port : {cpaPort_, noCpaPort_}) {
    auto transfer = qvt::test::DemoTcpClient::Announcing(port, kSize);
    ASSERT_TRUE(transfer.connected());
    ASSERT_TRUE(transfer.Send(kSize));
    EXPECT_EQ(transfer.Reply(), kSize);
  }
  EXPECT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(40ms);
        const std::string text = pane->Screen();
        return text.find("Compacta port ") != std::string::npos ||
               text.find("no difference measured") != std::string::npos;
      },
      kWithin))
      << pane->Screen();
  // Each port's rate and, once its second is over, its trace.
  std::vector<std::string> screen;
  EXPECT_TRUE(Eventually(
      [&] {
        std::this_thread::sleep_for(40ms);
        screen = pane->ScreenLines();
        for (const char* banner : {"Powered By Compacta", "Normal Speed"}) {
          const int row = LineOf(screen, banner);
          if (row < 0 || screen[row + 3].find("last ") == std::string::npos ||
              screen[row + 4].find_first_not_of(' ', 18) == std::string::npos) {
            return false;
          }
        }
        return true;
      },
      kWithin))
      << pane->Screen();
  EXPECT_NE(pane->Screen().find("trace top "), std::string::npos);
}

// The product's message program writes to standard error where no display server
// answers: the display shows the message on its own line instead of being written over,
// and the terminal gets it when the display closes.
TEST_F(TerminalDisplayTest, MessagesAreShownOnTheirLineAndKeptForTheTerminal) {
  std::unique_ptr<TmuxPane> pane = Open();
  // The engine's console lines are messages of the display's too.
  const std::string served =
      "serving TCP " + std::to_string(cpaPort_) + " (Compacta) and " + std::to_string(noCpaPort_);
  ASSERT_TRUE(pane->Shows(served)) << pane->Screen();
  EXPECT_EQ(LineOf(pane->ScreenLines(), served), LineOf(pane->ScreenLines(), "Message"))
      << pane->Screen();
  {
    auto transfer = qvt::test::DemoTcpClient::Announcing(cpaPort_, 819200);
    ASSERT_TRUE(transfer.connected());
    ASSERT_TRUE(transfer.Send(8192));
  }  // closed part-way: the receive thread reports the broken transfer
  const std::string message = "QVT_E_0003 A socket error occurred with the 'recv' function";
  ASSERT_TRUE(pane->Shows(message)) << pane->Screen();
  const std::vector<std::string> screen = pane->ScreenLines();
  EXPECT_EQ(LineOf(screen, message), LineOf(screen, "Message")) << pane->Screen();
  EXPECT_EQ(qvt::test::Count(pane->Screen(), message), 1) << pane->Screen();
  EXPECT_EQ(LineOf(screen, "Compacta Demonstration Program - Server Display"), 0);
  EXPECT_EQ(LineOf(screen, "q Close"), 29) << pane->Screen();

  pane->Keys({"q"});
  ExpectClosedCleanly(*pane, "q");
  const std::string after = pane->History();
  EXPECT_EQ(qvt::test::Count(after, "Error: " + message), 1) << after;
  EXPECT_EQ(qvt::test::Count(after, served), 1) << after;
}

TEST_F(TerminalDisplayTest, ClosesAndRestoresTheTerminal) {
  struct Case {
    const char* name;
    const char* key;  // sent to the pane, or
    int signal;       // sent to the program
    bool inSetup;     // with the Setup form open
  };
  const Case cases[] = {
      {"q", "q", 0, false},
      {"Ctrl-C", "C-c", 0, false},
      {"SIGTERM", nullptr, SIGTERM, false},
      {"SIGTERM in Setup", nullptr, SIGTERM, true},
      {"SIGINT", nullptr, SIGINT, false},
      {"SIGHUP", nullptr, SIGHUP, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TmuxPane> pane = Open();
    EXPECT_EQ(pane->Query("#{alternate_on}"), "1");
    if (c.inSetup) {
      pane->Keys({"s"});
      ASSERT_TRUE(pane->Shows("Compacta Demo Program"));
    }
    if (c.key != nullptr) {
      pane->Keys({c.key});
    } else {
      const int pid = ProgramPid(*pane);
      ASSERT_GT(pid, 0);
      kill(pid, c.signal);
    }
    ExpectClosedCleanly(*pane, c.name);
  }
}

}  // namespace
