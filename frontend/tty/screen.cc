/*
 * Draws the terminal display's screens with curses from plain values: a Frame for the main
 * display, a SetupEditor for the Setup form, and fixed text for the about box and the too-small
 * notice. The Put helpers drop text that starts off screen and cut the rest at the right edge, so
 * the draw functions can place text at fixed rows and columns without checking the size. Look
 * finds the colour depth once in Start and then hands out curses colour pairs on demand, caching
 * each foreground and background combination. The draw functions only write to curses' buffer; the
 * caller erases before them and refreshes after.
 */
#include "frontend/tty/screen.h"

#include <curses.h>

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "frontend/display.h"
#include "frontend/rates.h"
#include "frontend/tty/cells.h"

namespace qvt::frontend::tty {
namespace {

constexpr char kTitle[] = "Compacta Demonstration Program - Server Display";
constexpr char kSetupTitle[] = "Compacta Demo Program";
constexpr char kAboutTitle[] = "About Compacta Demo Server";
// Values and the trace start at column 18: one column of margin plus this width.
constexpr int kLabelWidth = 17;  // "Number of Bytes" and two blanks
// One trace cell per second of rate history, so a wide enough screen shows the whole history.
constexpr int kTraceCells = RateBoard::kHistorySeconds;

// text at row, col in attr, cut at the right edge of the screen.
void Put(int row, int col, std::string_view text, attr_t attr = A_NORMAL) {
  // LINES and COLS are curses' current size, so after a resize the same call may keep or drop
  // different text.
  if (row < 0 || row >= LINES || col < 0 || col >= COLS) return;
  // Fit gets the cells left on the row: at column 70 on an 80-column screen, 10.
  const std::string fit = Fit(text, COLS - col);
  attrset(attr);
  mvaddstr(row, col, fit.c_str());
  // Without this reset, the attribute would carry into later curses calls that set none of their
  // own, such as the trace's mvaddstr in DrawPort.
  attrset(A_NORMAL);
}

void PutCentred(int row, std::string_view text, attr_t attr = A_NORMAL) {
  // Centres by byte count: a 40-byte text on 80 columns starts at column 20, and text wider than
  // the screen starts at 0 and is cut by Put.
  Put(row, std::max(0, (COLS - static_cast<int>(text.size())) / 2), text, attr);
}

void PutLabelled(int row, std::string_view label, std::string_view value) {
  Put(row, 1, label, A_BOLD);
  Put(row, 1 + kLabelWidth, value);
}

// The bar fills columns 1 to COLS-2. Each cell from BarCells is bold where it carries text. In
// colour, its background is the cell's colour mapped to the nearest palette entry, with a
// foreground that TextColourOn picks against it. Otherwise, filled cells are reversed.
void DrawBar(int row, const BarState& bar, Look& look) {
  const int width = COLS - 2;
  const int colours = look.colours();
  // Where the two colours would look the same, the filled part is shown in reverse.
  const bool coloured = colours > 0 && NearestColour(bar.barColour, colours) !=
                                           NearestColour(bar.backColour, colours);
  // The brackets mark the bar's ends only in monochrome; in colour, the coloured background shows
  // the extent.
  if (!coloured) {
    Put(row, 0, "[");
    Put(row, COLS - 1, "]");
  }
  const std::vector<BarCell> cells = BarCells(bar, width);
  // Exactly width cells are read from the vector, one per column.
  for (int x = 0; x < width; ++x) {
    const BarCell& cell = cells[static_cast<std::size_t>(x)];
    attr_t attr = cell.hasText ? A_BOLD : A_NORMAL;
    if (coloured) {
      const int back = NearestColour(cell.colour, colours);
      // Pair gives 0 once pairs run out, and such a cell then keeps the default colours with only
      // its bold.
      attr |= look.Pair(TextColourOn(kWhite, back, colours), back);
    } else if (cell.filled) {
      attr |= A_REVERSE;
    }
    // Casting through unsigned char first keeps bytes above 127 from sign-extending into chtype's
    // attribute bits.
    mvaddch(row, 1 + x, static_cast<chtype>(static_cast<unsigned char>(cell.text)) | attr);
  }
}

// Takes five rows from row: the banner, the bar, the port and status line, the rate, and the
// trace.
void DrawPort(int row, const char* banner, const PortFrame& port, double top, Look& look) {
  Put(row, 1, banner, A_BOLD);
  DrawBar(row + 1, port.bar, look);
  int col = 1;
  if (!port.port.empty()) {
    Put(row + 2, col, "Port", A_BOLD);
    Put(row + 2, col + 5, port.port);
    // "Port", a blank, and eight columns for the number; the status then starts at column 14
    // instead of 1.
    col += 13;
  }
  Put(row + 2, col, port.status);
  PutLabelled(row + 3, "Rate", port.rate.empty() ? "no transfer yet" : port.rate);
  Put(row + 4, 1, "Last minute", A_BOLD);
  // At 80 columns, at most 80 - 2 - 17 = 61 cells fit after the label column.
  const int cells = std::min(kTraceCells, COLS - 2 - kLabelWidth);
  // Both ports are given the same top, so their traces share one scale.
  const std::string trace = Sparkline(port.history, top, cells, look.unicode());
  // Written without Put; the cells limit above already keeps the trace within the screen.
  mvaddstr(row + 4, 1 + kLabelWidth, trace.c_str());
}

// Each entry is the key letter in reverse, a blank, the name and a gap. For "Reset" at column 1,
// the name is at 3 and the next key starts at 1 + 4 + 5 + 2 = 12.
void DrawKeys(int row, bool resetEnabled) {
  struct Key {
    const char* key;
    const char* name;
  };
  static const Key kKeys[] = {{"r", "Reset"}, {"s", "Setup"}, {"a", "About"}, {"q", "Close"}};
  int col = 1;
  for (const Key& k : kKeys) {
    // A disabled Reset is dimmed, matching the r key being ignored in DisplayKey while reset is
    // off.
    const attr_t dim = k.key[0] == 'r' && !resetEnabled ? A_DIM : A_NORMAL;
    Put(row, col, k.key, A_BOLD | A_REVERSE | dim);
    Put(row, col + 2, k.name, dim);
    col += 4 + static_cast<int>(std::string_view(k.name).size()) + 2;
  }
}

// A box with a border and its title on it, blank inside.
void DrawBox(int top, int left, int height, int width, const char* title) {
  // The whole rectangle is blanked first, so the box covers whatever the display drew beneath it.
  for (int r = top; r < top + height; ++r) mvhline(r, left, ' ', width);
  // The border lines start one cell in and are two cells shorter than the box, leaving the corners
  // to the four mvaddch calls.
  mvhline(top, left + 1, ACS_HLINE, width - 2);
  mvhline(top + height - 1, left + 1, ACS_HLINE, width - 2);
  mvvline(top + 1, left, ACS_VLINE, height - 2);
  mvvline(top + 1, left + width - 1, ACS_VLINE, height - 2);
  mvaddch(top, left, ACS_ULCORNER);
  mvaddch(top, left + width - 1, ACS_URCORNER);
  mvaddch(top + height - 1, left, ACS_LLCORNER);
  mvaddch(top + height - 1, left + width - 1, ACS_LRCORNER);
  // The blanks on either side separate the title from the border line it sits on.
  const std::string name = std::string(" ") + title + " ";
  Put(top, left + (width - static_cast<int>(name.size())) / 2, name, A_BOLD);
}

}  // namespace

// Either side alone is enough: 80x19 is too small.
bool TooSmall(int columns, int rows) { return columns < kLeastColumns || rows < kLeastRows; }

void Look::Start(bool unicode) {
  unicode_ = unicode;
  // Reset first, so a terminal without colours, or one where start_color fails, is drawn in
  // monochrome.
  colours_ = 0;
  if (!has_colors() || start_color() != OK) return;
  use_default_colors();
  // Beyond 256 the numbers are colours themselves (direct colour): keep to the eight
  // that every palette has.
  if (COLORS >= 8) colours_ = COLORS > 256 ? 8 : COLORS >= 256 ? 256 : COLORS >= 16 ? 16 : 8;
}

// New pairs are numbered from 1 upward and remembered by their foreground and background. A
// combination that init_pair refuses is not cached, so it is tried again on the next call.
unsigned long Look::Pair(int fg, int bg) {
  const auto found = pairs_.find({fg, bg});
  if (found != pairs_.end()) return COLOR_PAIR(found->second);
  // A pair number must fit the attribute's pair bits.
  if (nextPair_ >= std::min(COLOR_PAIRS, 256)) return 0;
  if (init_pair(static_cast<short>(nextPair_), static_cast<short>(fg), static_cast<short>(bg)) !=
      OK) {
    return 0;
  }
  pairs_[{fg, bg}] = nextPair_;
  return COLOR_PAIR(nextPair_++);
}

// Rows are fixed: the title at 0, the ports at 2 and 8 (five rows each), the comparison to the
// message at 14 to 18, and the keys on the last row. At the least size of 20 rows, the keys are at
// row 19.
void DrawDisplay(const Frame& frame, Look& look) {
  // The whole top row is reversed first, so the title bar spans the full width and not just the
  // text.
  mvhline(0, 0, ' ' | A_REVERSE, COLS);
  PutCentred(0, kTitle, A_BOLD | A_REVERSE);

  const double top = frame.traceTop;
  DrawPort(2, "Powered By Compacta", frame.ports[0], top, look);
  DrawPort(8, "Normal Speed", frame.ports[1], top, look);

  const std::string comparison =
      frame.comparison.empty() ? "after a transfer of one size on each port" : frame.comparison;
  PutLabelled(14, "Comparison", comparison);
  // The scale appears only once a trace has a top to show.
  if (top > 0) {
    char scale[48];
    std::snprintf(scale, sizeof scale, "trace top %.1f MB/s", top);
    const int length = static_cast<int>(std::string_view(scale).size());
    // Right-aligned where there is room beside the comparison.
    if (1 + kLabelWidth + static_cast<int>(comparison.size()) + 2 + length < COLS) {
      Put(14, COLS - 1 - length, scale);
    }
  }
  PutLabelled(15, "Remote Host", frame.remoteHost);
  PutLabelled(16, "Number of Bytes", frame.bytes);
  Put(17, 1, frame.statusLine);
  // The message row stays blank until a non-empty line has been caught.
  if (!frame.message.empty()) PutLabelled(18, "Message", frame.message);
  DrawKeys(LINES - 1, frame.resetEnabled);
}

void DrawTooSmall(int columns, int rows) {
  // The notice is wrapped to the current width, and the current size is added as a last, plain
  // line; every line above it is bold.
  std::vector<std::string> lines = Wrap(kTooSmall, columns);
  char now[40];
  std::snprintf(now, sizeof now, "(now %dx%d)", columns, rows);
  lines.emplace_back(now);
  // Centred vertically: two lines in 10 rows start at row 4. With more lines than rows, the list
  // starts at row 0 and Put drops what falls below.
  const int first = std::max(0, (rows - static_cast<int>(lines.size())) / 2);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    PutCentred(first + static_cast<int>(i), lines[i], i + 1 < lines.size() ? A_BOLD : A_NORMAL);
  }
}

void DrawAbout(int columns, int rows) {
  const int width = 44, height = 7;
  // The box is a fixed 44x7, centred, with the text two rows below the top border and the button
  // four rows below it.
  const int top = std::max(0, (rows - height) / 2), left = std::max(0, (columns - width) / 2);
  DrawBox(top, left, height, width, kAboutTitle);
  PutCentred(top + 2, kAboutText);
  PutCentred(top + 4, "[ OK ]", A_REVERSE);
}

// Builds a list of rows from Controls, sizes the box to that list plus two border rows, then draws
// each row. The cursor defaults to the first inner row and moves to the focused control as its row
// is drawn.
std::pair<int, int> DrawSetup(const SetupEditor& editor, int columns, int rows) {
  enum class Line { kBlank, kControl, kDebug, kMessage, kButtons, kHelp };
  struct Row {
    Line line;
    FormControl control = FormControl::kOk;
    std::string text;
  };
  // At 80 columns the box is 78 wide, leaving 74 for wrapped message text.
  const int width = std::min(columns - 2, 84);
  const int textWidth = width - 4;
  std::vector<Row> layout = {{Line::kBlank}};
  for (FormControl control : editor.Controls()) {
    // A blank row comes before Protocol, and the Debug heading comes before One Thread, which
    // Controls lists only when the debug group is shown.
    if (control == FormControl::kProtocol) layout.push_back({Line::kBlank});
    if (control == FormControl::kOneThread) layout.push_back({Line::kDebug});
    // OK and Cancel share the button row, so the loop stops here and Cancel gets no row of its
    // own.
    if (control == FormControl::kOk) {
      layout.push_back({Line::kBlank});
      std::vector<std::string> message = Wrap(editor.message(), textWidth);
      // Always exactly two message rows, so the box keeps one height whether or not there is a
      // message; wrapped lines past two are dropped.
      message.resize(2);  // room for the longest range message at the smallest width
      for (std::string& m : message) layout.push_back({Line::kMessage, control, std::move(m)});
      layout.push_back({Line::kButtons});
      break;
    }
    layout.push_back({Line::kControl, control});
  }
  layout.push_back({Line::kBlank});
  layout.push_back({Line::kHelp});
  layout.push_back({Line::kBlank});

  // Without the debug group there are 12 rows, giving a box 14 high; with it there are 16, giving
  // 18, which leaves one row above and below on a 20-row screen.
  const int height = static_cast<int>(layout.size()) + 2;
  const int top = std::max(0, (rows - height) / 2), left = std::max(0, (columns - width) / 2);
  DrawBox(top, left, height, width, kSetupTitle);
  const int content = left + 2;
  const int fieldCol = content + 30;
  std::pair<int, int> cursor{top + 1, content};
  const FormControl focus = editor.focus();
  const SetupForm& form = editor.form();
  for (std::size_t i = 0; i < layout.size(); ++i) {
    const int row = top + 1 + static_cast<int>(i);
    const Row& r = layout[i];
    const bool focused = r.line == Line::kControl && r.control == focus;
    switch (r.line) {
      case Line::kBlank:
        break;
      case Line::kDebug:
        Put(row, content, "Debug", A_BOLD);
        break;
      case Line::kMessage:
        Put(row, content, r.text, A_BOLD);
        break;
      case Line::kHelp:
        Put(row, content, "Tab/arrows move  Space selects  Enter OK  Esc Cancel", A_DIM);
        break;
      case Line::kButtons: {
        // "[ OK ]" ends three columns left of the centre, and Cancel starts one column right of
        // it. The cursor goes two columns into the focused button.
        const int ok = left + width / 2 - 9, cancel = left + width / 2 + 1;
        Put(row, ok, "[ OK ]", focus == FormControl::kOk ? A_REVERSE : A_NORMAL);
        Put(row, cancel, "[ Cancel ]", focus == FormControl::kCancel ? A_REVERSE : A_NORMAL);
        if (focus == FormControl::kOk) cursor = {row, ok + 2};
        if (focus == FormControl::kCancel) cursor = {row, cancel + 2};
        break;
      }
      case Line::kControl:
        if (const std::string* text = editor.Text(r.control)) {
          const bool debug =
              r.control == FormControl::kBlockSize || r.control == FormControl::kSocketBuffer;
          // Block size and socket buffer are indented two columns under the Debug heading.
          Put(row, content + (debug ? 2 : 0), SetupEditor::Label(r.control), focused ? A_BOLD : 0);
          Put(row, fieldCol, "[");
          // Twelve blank cells sit between the brackets at fieldCol and fieldCol + 13, as many as
          // the editor lets a field hold, so any accepted text shows whole.
          mvhline(row, fieldCol + 1, ' ', 12);
          // Selected text is reversed, showing that typing will replace it; otherwise the text is
          // underlined.
          Put(row, fieldCol + 1, *text, focused && editor.selected() ? A_REVERSE : A_UNDERLINE);
          Put(row, fieldCol + 13, "]");
          // The cursor goes after the last character, at most 12 in: for a four-character text it
          // is at fieldCol + 5.
          if (focused) cursor = {row, fieldCol + 1 + std::min<int>(12, text->size())};
        } else if (r.control == FormControl::kProtocol) {
          Put(row, content, "Protocol", focused ? A_BOLD : 0);
          Put(row, fieldCol, form.tcp ? "(*) Demo TCP" : "( ) Demo TCP");
          Put(row, fieldCol + 15, form.tcp ? "( ) Demo UDP" : "(*) Demo UDP");
          // The cursor sits on the marker of the chosen protocol: fieldCol + 1 for TCP, fieldCol +
          // 16 for UDP.
          if (focused) cursor = {row, fieldCol + (form.tcp ? 1 : 16)};
        } else if (r.control == FormControl::kOneThread) {
          Put(row, content + 2, form.oneThread ? "[x]" : "[ ]");
          Put(row, content + 6, "One Thread", focused ? A_BOLD : 0);
          if (focused) cursor = {row, content + 3};
        }
        break;
    }
  }
  return cursor;
}

}  // namespace qvt::frontend::tty
