// The terminal display: the display model drawn with curses on the terminal thread,
// which is the thread that calls RunTerminal. Receive threads only write the model; this
// thread samples it about ten times a second and draws again when something changed.
#include <curses.h>
#include <langinfo.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/display.h"
#include "frontend/display.h"
#include "frontend/front_ends.h"
#include "frontend/rate_trace.h"
#include "frontend/rates.h"
#include "frontend/signal_pipe.h"
#include "frontend/tty/cells.h"
#include "frontend/tty/output_capture.h"
#include "frontend/tty/screen.h"
#include "frontend/tty/setup_editor.h"

namespace qvt::frontend {
namespace {

using Clock = std::chrono::steady_clock;
using tty::FormKey;
using tty::SetupEditor;

// The rates are sampled and the screen compared once per tick.
constexpr auto kTick = std::chrono::milliseconds(100);
constexpr int kEscape = 27;
constexpr int kControlC = 3;  // arrives as a key only where the terminal does not signal it
// Long enough for an arrow key's sequence, short enough that Esc answers at once.
constexpr int kEscapeDelayMs = 25;

// The screen set up by curses for the object's life; the terminal restored after.
class Curses {
 public:
  // Curses draws on the stream it is given and reads keys from stdin. It reads key by key without
  // echo, reports arrow and function keys as KEY_ codes, and never waits: getch returns ERR when
  // no key is queued, which the drain loop in Run relies on.
  explicit Curses(FILE* out) {
    screen_ = newterm(nullptr, out, stdin);
    // Left null on failure; ok() then reports it, and the destructor does nothing.
    if (screen_ == nullptr) return;
    set_term(screen_);
    cbreak();
    noecho();
    // Without newline translation, Enter arrives as '\r', which SetupKey maps alongside '\n'.
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    leaveok(stdscr, FALSE);
    set_escdelay(kEscapeDelayMs);
    // The cursor stays hidden except while Paint shows it in the Setup form.
    curs_set(0);
  }
  ~Curses() {
    if (screen_ == nullptr) return;
    // endwin restores the terminal's modes before the screen is freed.
    endwin();
    delscreen(screen_);
  }
  Curses(const Curses&) = delete;
  Curses& operator=(const Curses&) = delete;
  bool ok() const { return screen_ != nullptr; }

 private:
  SCREEN* screen_ = nullptr;
};

// A task queued by Later, run by RunDue on the terminal thread once due has passed.
struct Pending {
  Clock::time_point due;
  std::function<void()> task;
};

class Terminal final : public DisplayView {
 public:
  Terminal(SignalPipe* signals, tty::OutputCapture* output, bool unicode)
      : signals_(signals), output_(output) {
    // Colours can be queried here because RunOnTerminal sets up Curses before it makes the
    // Terminal.
    look_.Start(unicode);
  }
  // Closes the display on every way out of Run, before the terminal is restored.
  ~Terminal() override {
    controller_.Close();
    FeedRatesFromEngine(nullptr);
    DemoDisplay::Get().SetVisible(false);
  }

  // Returns when the display closes: a key, a termination signal, the terminal gone.
  int Run();

  void ShowPortFields(bool show) override {
    showPorts_ = show;
    // Setting dirty_ forces a paint on the next pass even when the snapshot is unchanged.
    dirty_ = true;
  }
  void EnableReset(bool enabled) override {
    resetEnabled_ = enabled;
    dirty_ = true;
  }
  void Later(std::chrono::milliseconds delay, std::function<void()> task) override {
    pending_.push_back({Clock::now() + delay, std::move(task)});
  }

 private:
  int TimeToWait() const;
  void RunDue();
  bool InputEnded(short events) const;
  void Key(int key);
  void DisplayKey(int key);
  void SetupKey(int key);
  tty::Frame Snapshot() const;
  void Paint();

  SignalPipe* const signals_;
  tty::OutputCapture* const output_;
  tty::Look look_;
  std::string message_;  // the last line written to standard output or error
  bool showPorts_ = false;
  bool resetEnabled_ = true;
  bool closing_ = false;
  bool dirty_ = true;
  bool about_ = false;
  std::optional<SetupEditor> setup_;
  std::vector<Pending> pending_;  // dropped when the display closes
  Clock::time_point nextTick_;
  tty::Frame shown_;
  DisplayController controller_{this};
};

int Terminal::Run() {
  {
    // Threads started during Open inherit the blocked mask. The block ends before the loop, so
    // signals and SIGWINCH reach this thread.
    ScopedSignalBlock block;
    DemoDisplay::Get().SetVisible(true);
    FeedRatesFromEngine(&DisplayRates());
    controller_.Open();
  }
  nextTick_ = Clock::now();
  while (!closing_) {
    // The poll wakes on a key, a caught signal, captured output, or the next timer.
    pollfd fds[3] = {{0, POLLIN, 0}, {signals_->fd(), POLLIN, 0}, {output_->fd(), POLLIN, 0}};
    poll(fds, 3, TimeToWait());
    // A signal or a lost terminal ends the loop just as Close does; the destructor then closes the
    // controller.
    if (signals_->Take() != 0 || InputEnded(fds[0].revents)) break;
    for (const std::string& line : output_->TakeLines()) {
      // Only non-blank lines replace the message, so a blank line leaves the last message showing.
      if (!tty::OneLine(line).empty()) message_ = tty::OneLine(line);
    }
    // All queued keys are handled in one pass, stopping at the key that closes the display.
    for (int key = getch(); key != ERR && !closing_; key = getch()) Key(key);
    RunDue();
    const Clock::time_point now = Clock::now();
    if (now >= nextTick_) {
      nextTick_ = now + kTick;
      SampleEngineRates(&DisplayRates(), now);
      // A changed model only marks the screen for drawing; an unchanged one costs no paint.
      if (Snapshot() != shown_) dirty_ = true;
    }
    if (dirty_ && !closing_) Paint();
  }
  return 0;
}

int Terminal::TimeToWait() const {
  Clock::time_point until = nextTick_;
  for (const Pending& p : pending_) until = std::min(until, p.due);
  const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
  // Truncating to milliseconds could wake the poll just before the deadline, so 1 is added: 40.7
  // ms left gives 41, and a deadline already past gives 1.
  return static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, wait.count()) + 1);
}

void Terminal::RunDue() {
  const Clock::time_point now = Clock::now();
  std::vector<std::function<void()>> due;
  // Due tasks are taken out before any runs, since a task may call Later and grow pending_ while
  // it is iterated.
  for (auto p = pending_.begin(); p != pending_.end();) {
    if (p->due <= now) {
      due.push_back(std::move(p->task));
      p = pending_.erase(p);
    } else {
      ++p;
    }
  }
  if (due.empty()) return;
  // Tasks run with the signals blocked, so any thread they start inherits the mask.
  ScopedSignalBlock block;
  for (std::function<void()>& task : due) task();
}

// The terminal has gone (hung up, and not necessarily with a SIGHUP to this process,
// which only a session leader gets): nothing more can be read or shown.
bool Terminal::InputEnded(short events) const {
  return (events & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Terminal::Key(int key) {
  // Every key marks the screen dirty; KEY_RESIZE does nothing else, so a resize alone causes a
  // paint at the new size.
  dirty_ = true;
  if (key == KEY_RESIZE) return;
  if (key == kControlC) {
    closing_ = true;
    return;
  }
  // Drawn over by the notice, the display takes only the keys that leave it.
  if (tty::TooSmall(COLS, LINES)) {
    if (key == kEscape) {
      setup_.reset();
      about_ = false;
    } else if ((key == 'q' || key == 'Q') && !setup_ && !about_) {
      closing_ = true;
    }
    return;
  }
  if (about_) {
    // Any key dismisses the about box.
    about_ = false;
  } else if (setup_) {
    SetupKey(key);
  } else {
    DisplayKey(key);
  }
}

void Terminal::DisplayKey(int key) {
  switch (key) {
    case 'r':
    case 'R':
      if (resetEnabled_) {
        ScopedSignalBlock block;
        controller_.Reset();
      }
      break;
    case 's':
    case 'S':
      // A new editor is made from the current settings on each s, so edits from a cancelled form
      // are not kept.
      setup_.emplace(controller_.SetupFormNow());
      break;
    case 'a':
    case 'A':
      about_ = true;
      break;
    case 'q':
    case 'Q':
      closing_ = true;
      break;
    default:
      break;
  }
}

void Terminal::SetupKey(int key) {
  struct Mapping {
    int key;
    FormKey form;
  };
  static const Mapping kKeys[] = {
      {'\t', FormKey::kNext},         {KEY_DOWN, FormKey::kNext},
      {KEY_BTAB, FormKey::kPrevious}, {KEY_UP, FormKey::kPrevious},
      {KEY_LEFT, FormKey::kLeft},     {KEY_RIGHT, FormKey::kRight},
      {' ', FormKey::kSpace},         {KEY_BACKSPACE, FormKey::kBackspace},
      {127, FormKey::kBackspace},     {8, FormKey::kBackspace},
      {'\r', FormKey::kEnter},        {'\n', FormKey::kEnter},
      {KEY_ENTER, FormKey::kEnter},   {kEscape, FormKey::kEscape},
  };
  FormKey form = FormKey::kChar;
  bool mapped = false;
  for (const Mapping& m : kKeys) {
    if (m.key == key) {
      form = m.form;
      mapped = true;
    }
  }
  // Unmapped keys outside printable ASCII, such as function keys, are ignored.
  if (!mapped && (key < ' ' || key > '~')) return;
  // The character is passed only for unmapped keys; a mapped key such as Space reaches Press with
  // 0.
  switch (setup_->Press(form, static_cast<char>(mapped ? 0 : key))) {
    case SetupEditor::Outcome::kEditing:
      break;
    case SetupEditor::Outcome::kCancel:
      setup_.reset();
      break;
    case SetupEditor::Outcome::kOk: {
      ScopedSignalBlock block;
      // An error keeps the form open, with focus on the field in error; no error closes it.
      if (std::optional<SetupError> error = controller_.AcceptSetup(setup_->form())) {
        setup_->Refuse(*error);
      } else {
        setup_.reset();
      }
      break;
    }
  }
}

// Called on every tick and every paint. Comparing its result with shown_ decides whether the
// screen is drawn again.
tty::Frame Terminal::Snapshot() const {
  DemoDisplay& display = DemoDisplay::Get();
  RateBoard& rates = DisplayRates();
  tty::Frame f;
  // The size is part of the frame, so a resize alone changes the snapshot.
  f.columns = COLS;
  f.rows = LINES;
  const int bars[2] = {CompactaProgress, NoCompactaProgress};
  const int statuses[2] = {CompactaStatus, NoCompactaStatus};
  const int ports[2] = {CompactaPortField, NoCompactaPortField};
  for (int i = 0; i < 2; ++i) {
    const TextProgressBar& bar = display.Bar(bars[i]);
    tty::PortFrame& p = f.ports[i];
    p.bar = {bar.lower(), bar.upper(), bar.pos(), bar.style(), bar.barColour(), bar.backColour()};
    p.port = showPorts_ ? display.Text(ports[i]) : std::string();
    p.status = tty::OneLine(display.Text(statuses[i]));
    p.rate = rates.Describe(i);
    p.history = rates.History(i);
  }
  f.remoteHost = tty::OneLine(display.Text(RemoteHostField));
  f.bytes = tty::OneLine(display.Text(NumberOfBytesField));
  f.statusLine = tty::OneLine(display.Text(StatusLine));
  f.traceTop = TraceTop(rates);
  f.comparison = rates.Comparison();
  f.message = message_;
  f.resetEnabled = resetEnabled_;
  return f;
}

void Terminal::Paint() {
  // The snapshot is taken as it is drawn, so the next tick compares against what is actually on
  // screen.
  dirty_ = false;
  shown_ = Snapshot();
  erase();
  std::optional<std::pair<int, int>> cursor;
  // When too small, only the notice is drawn, but the Setup or about state is kept and returns
  // once the terminal is large enough.
  if (tty::TooSmall(COLS, LINES)) {
    tty::DrawTooSmall(COLS, LINES);
  } else {
    tty::DrawDisplay(shown_, look_);
    if (setup_) {
      cursor = tty::DrawSetup(*setup_, COLS, LINES);
    } else if (about_) {
      tty::DrawAbout(COLS, LINES);
    }
  }
  // The cursor shows only while the Setup form gives a position for it.
  curs_set(cursor ? 1 : 0);
  if (cursor) move(cursor->first, cursor->second);
  refresh();
}

// Objects are built in the order signals, output capture, curses, Terminal, and destroyed in
// reverse. The display is closed first, then curses restores the terminal, then the capture puts
// descriptors 1 and 2 back and writes what it kept, and last the signal handling is restored.
int RunOnTerminal() {
  SignalPipe signals;
  if (!signals.ok()) {
    std::fprintf(stderr, "cpa_s_display: cannot catch the termination signals\n");
    return 1;
  }
  // Only the character type: numbers are written the same in every locale.
  std::setlocale(LC_CTYPE, "");
  // Unicode drawing is used only when the codeset name is exactly "UTF-8".
  const bool unicode = std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0;
  tty::OutputCapture output;
  // If capture could not be set up, curses draws on stdout directly.
  Curses curses(output.ok() ? output.terminal() : stdout);
  if (!curses.ok()) {
    const char* term = std::getenv("TERM");
    std::fprintf(stderr, "cpa_s_display: cannot draw on this terminal (TERM=%s)\n",
                 term != nullptr ? term : "");
    return 1;
  }
  Terminal terminal(&signals, &output, unicode);
  return terminal.Run();
}

}  // namespace

int RunTerminal() {
  try {
    return RunOnTerminal();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "cpa_s_display: %s\n", e.what());
    return 1;
  }
}

}  // namespace qvt::frontend
