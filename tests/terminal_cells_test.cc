// The terminal display's drawing without a terminal: the progress bar in cells, the
// colours a terminal has, one-line texts, the rate trace, and the Setup form's keys.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "frontend/setup.h"
#include "frontend/tty/cells.h"
#include "frontend/tty/setup_editor.h"

namespace {

using qvt::frontend::BarState;
using qvt::frontend::SetupError;
using qvt::frontend::SetupForm;
using qvt::frontend::tty::BarCell;
using qvt::frontend::tty::BarCells;
using qvt::frontend::tty::FormControl;
using qvt::frontend::tty::FormKey;
using qvt::frontend::tty::SetupEditor;

// Both colours are written as 0x00BBGGRR. kGrey is the bar colour in the cases below and kFace the
// back colour; NearestColour takes kGrey to palette index 244, and PaletteColour(244) gives kGrey
// back.
constexpr std::uint32_t kGrey = 0x00808080;
constexpr std::uint32_t kFace = 0x00F0F0F0;

// The cells as two lines: 'B' for the filled part, '?' for other cells in the bar colour
// and '.' for the rest; and the text, '_' where there is none.
std::string Fills(const std::vector<BarCell>& cells, std::uint32_t barColour) {
  std::string line;
  // A filled cell is 'B' whatever its colour. So '?' only appears where an unfilled cell has the
  // bar colour, as when the back colour equals the bar colour.
  for (const BarCell& c : cells) line += c.filled ? 'B' : c.colour == barColour ? '?' : '.';
  return line;
}
std::string Texts(const std::vector<BarCell>& cells) {
  std::string line;
  // Each cell gives exactly one character, so the '_' padding shows where the text sits. For "0 %"
  // in 10 cells the line is three '_' before and four after, so the odd cell left over goes to the
  // right.
  for (const BarCell& c : cells) line += c.hasText ? c.text : '_';
  return line;
}

TEST(TerminalBar, CellsFromThePainting) {
  struct Case {
    const char* name;
    BarState bar;
    int width;
    const char* fills;
    const char* texts;
  };
  // The expected texts are centred the same way: "50 %" in 10 cells leaves 3 cells each side, and
  // "100 %" leaves 2 before and 3 after. A part is rounded down: 33 of 0..100 over 10 cells is 3.3
  // cells, so 3 cells are filled. When the fourth value is 1 instead of 2, the cells carry no
  // text. When the text is wider than the bar, "100 %" over 3 cells keeps "00 ", its middle.
  const Case cases[] = {
      {"empty", {0, 100, 0, 2, kGrey, kFace}, 10, "..........", "___0 %____"},
      {"full", {0, 100, 100, 2, kGrey, kFace}, 10, "BBBBBBBBBB", "__100 %___"},
      // The cell after the filled part is the painting's gap: the back colour.
      {"half", {0, 100, 50, 2, kGrey, kFace}, 10, "BBBBB.....", "___50 %___"},
      {"a third", {0, 100, 33, 2, kGrey, kFace}, 10, "BBB.......", "___33 %___"},
      {"one colour for both", {0, 100, 50, 2, kGrey, kGrey}, 10, "BBBBB?????", "___50 %___"},
      {"solid without text", {0, 100, 70, 1, kGrey, kFace}, 10, "BBBBBBB...", "__________"},
      {"range not from 0", {20, 120, 50, 2, kGrey, kFace}, 4, "BB..", "50 %"},
      {"text wider than the bar", {0, 100, 100, 2, kGrey, kFace}, 3, "BBB", "00 "},
      {"no width", {0, 100, 50, 2, kGrey, kFace}, 0, "", ""},
  };
  // Each case is checked on both lines, so a cell's fill and its text cannot drift apart
  // unnoticed.
  for (const Case& c : cases) {
    const std::vector<BarCell> cells = BarCells(c.bar, c.width);
    EXPECT_EQ(Fills(cells, c.bar.barColour), c.fills) << c.name;
    EXPECT_EQ(Texts(cells), c.texts) << c.name;
  }
  // Cells carry the painted colours.
  const std::vector<BarCell> half = BarCells({0, 100, 50, 2, kGrey, kFace}, 10);
  // Cell 5 is the first unfilled cell of the half bar, and it already has the back colour.
  EXPECT_EQ(half[0].colour, kGrey);
  EXPECT_EQ(half[5].colour, kFace);
  EXPECT_EQ(half[9].colour, kFace);
}

TEST(TerminalBar, NearestColours) {
  struct Case {
    std::uint32_t colour;  // 0x00BBGGRR
    int colours;
    int expected;
  };
  // Colour counts of 8, 16 and 256 are checked. 0x000000FF is red in this byte order: 1 of 8, or
  // the bright 9 of 16. 0x00FF0000 is blue, which is 4. With 16 colours kGrey and kFace part as 8
  // and 7. With zero colours the result is 0.
  const Case cases[] = {
      {kGrey, 8, 7},       {kFace, 8, 7},       // the same: the bar is drawn in reverse
      {0x00202020, 8, 0},  {0x00707868, 8, 0},  // greys stay grey, not a dull colour
      {kGrey, 16, 8},      {kFace, 16, 7},       {kGrey, 256, 244},
      {kFace, 256, 255},   {0x000000FF, 8, 1},   {0x000000FF, 16, 9},
      {0x00FF0000, 16, 4}, {0x00FFFFFF, 16, 15}, {kGrey, 0, 0},
  };
  for (const Case& c : cases) {
    // std::hex sticks to the stream, so it is switched back before the colour count is printed.
    EXPECT_EQ(qvt::frontend::tty::NearestColour(c.colour, c.colours), c.expected)
        << std::hex << c.colour << " in " << std::dec << c.colours;
  }
  EXPECT_EQ(qvt::frontend::tty::PaletteColour(244), kGrey);
  // 196 is used here to check the reverse mapping from a palette index to 0x00BBGGRR.
  EXPECT_EQ(qvt::frontend::tty::PaletteColour(196), 0x000000FFu);  // the cube's red
}

TEST(TerminalBar, TextStandsOutFromItsBackground) {
  struct Case {
    int background;
    int colours;
    int expected;
  };
  const Case cases[] = {
      {8, 16, 15},  // white on the grey bar
      {7, 16, 0},   // black on the light back colour
      {255, 256, 0}, {244, 256, 15}, {0, 8, 7}, {4, 8, 7},
  };
  for (const Case& c : cases) {
    // The colour asked for is always white. The expected index is 15 or 0 depending on how light
    // the background is; with 8 colours, white can only be 7.
    EXPECT_EQ(qvt::frontend::tty::TextColourOn(0x00FFFFFF, c.background, c.colours), c.expected)
        << c.background << " in " << c.colours;
  }
}

TEST(TerminalText, FieldsOnOneLine) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"Waiting...\n", "Waiting..."},
      {"\nReceived 20000 bytes from TCP client!\n\n\n", "Received 20000 bytes from TCP client!"},
      {"Receiving 10 bytes from UDP client...\n\n", "Receiving 10 bytes from UDP client..."},
      {"one\r\ntwo", "one two"},
      {"one\n\n\ntwo", "one two"},
      {"tab\there", "tab here"},
      {"  blanks  ", "blanks"},
      {"", ""},
      {"\n\n", ""},
  };
  // Line breaks and tabs become single spaces, and a run of them collapses to one, with "\r\n"
  // counting as one break. Blanks at either end are dropped, so text made only of breaks gives "".
  for (const Case& c : cases) EXPECT_EQ(qvt::frontend::tty::OneLine(c.text), c.expected);
  // Fit cuts the text to a width, never pads it, and a negative width gives "".
  EXPECT_EQ(qvt::frontend::tty::Fit("abcdef", 3), "abc");
  EXPECT_EQ(qvt::frontend::tty::Fit("abc", 10), "abc");
  EXPECT_EQ(qvt::frontend::tty::Fit("abc", -1), "");
}

TEST(TerminalText, Wrapping) {
  struct Case {
    const char* text;
    int width;
    std::vector<std::string> expected;
  };
  // Lines break at spaces, and a word longer than the width is split hard: "abcdef gh" at width 4
  // gives "abcd", "ef" and "gh". An empty text or a zero width gives no lines at all.
  const Case cases[] = {
      {"Make the terminal at least 80x20", 40, {"Make the terminal at least 80x20"}},
      {"Make the terminal at least 80x20", 20, {"Make the terminal at", "least 80x20"}},
      {"Make the terminal at least 80x20", 17, {"Make the terminal", "at least 80x20"}},
      {"abcdef gh", 4, {"abcd", "ef", "gh"}},
      {"", 10, {}},
      {"abc", 0, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvt::frontend::tty::Wrap(c.text, c.width), c.expected) << c.text << " " << c.width;
  }
  // The longest range message of Setup fits two lines of the smallest form.
  const char* longest =
      "Please enter an integer between 1 and 60000 for Remote port (w/o Compacta).";
  // The message is 75 characters, so at width 74 it must wrap once.
  EXPECT_EQ(qvt::frontend::tty::Wrap(longest, 74).size(), 2u);
}

TEST(TerminalText, RateTrace) {
  struct Case {
    const char* name;
    std::vector<double> history;
    double top;
    int cells;
    bool unicode;
    const char* expected;
  };
  // Each history entry fills one cell, aligned right with the newest entry last and blanks padding
  // the left. With a top of 8, the values 1, 2, 4 and 8 become '.', ':', '=' and '@'. A value
  // above the top shows as '@'. A tiny nonzero rate still shows '.', while zero and a top of 0
  // give a blank. When there are more entries than cells, the oldest are dropped: {8, 1, 2} in 2
  // cells gives ".:". In unicode mode the marks become eighth blocks, with 1 of 8 as U+2581 and 8
  // of 8 as U+2588.
  const Case cases[] = {
      {"no history", {}, 0, 5, false, "     "},
      {"heights", {1, 2, 4, 8}, 8, 6, false, "  .:=@"},
      {"zero is blank", {0, 8, 0}, 8, 3, false, " @ "},
      {"the least rate shows", {0.001}, 100, 1, false, "."},
      {"newest kept", {8, 1, 2}, 8, 2, false, ".:"},
      {"no top", {3, 3}, 0, 2, false, "  "},
      {"above the top", {9}, 8, 1, false, "@"},
      {"blocks", {1, 8}, 8, 3, true, " \u2581\u2588"},
      {"no cells", {1}, 1, 0, false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qvt::frontend::tty::Sparkline(c.history, c.top, c.cells, c.unicode), c.expected)
        << c.name;
  }
}

// Keys as text: Tab next, ^ previous, < and > left and right, ' ' space, \b backspace,
// \n Enter, \x1b Escape, anything else typed.
SetupEditor::Outcome Press(SetupEditor& editor, const std::string& keys) {
  // Only the last key's outcome is returned. An empty key string gives kEditing.
  SetupEditor::Outcome outcome = SetupEditor::Outcome::kEditing;
  for (char k : keys) {
    switch (k) {
      case '\t':
        outcome = editor.Press(FormKey::kNext);
        break;
      case '^':
        outcome = editor.Press(FormKey::kPrevious);
        break;
      case '<':
        outcome = editor.Press(FormKey::kLeft);
        break;
      case '>':
        outcome = editor.Press(FormKey::kRight);
        break;
      case ' ':
        outcome = editor.Press(FormKey::kSpace);
        break;
      case '\b':
        outcome = editor.Press(FormKey::kBackspace);
        break;
      case '\n':
        outcome = editor.Press(FormKey::kEnter);
        break;
      case '\x1b':
        outcome = editor.Press(FormKey::kEscape);
        break;
      default:
        // Any other character is typed into the field as itself.
        outcome = editor.Press(FormKey::kChar, k);
        break;
    }
  }
  return outcome;
}

SetupForm Form(bool debug) {
  // tcp and oneThread are left at the form's defaults, which the cases expect to be true and false
  // before any key.
  SetupForm form;
  form.cpaPort = "8000";
  form.noCpaPort = "8001";
  form.blockSize = "8192";
  form.socketBuffer = "32768";
  form.showDebug = debug;
  return form;
}

TEST(TerminalSetupForm, KeysEditTheForm) {
  using Outcome = SetupEditor::Outcome;
  struct Case {
    const char* name;
    bool debug;
    std::string keys;
    Outcome outcome;
    FormControl focus;
    const char* cpaPort;
    const char* noCpaPort;
    bool tcp;
    bool oneThread;
    const char* blockSize;
  };
  // The focus starts on the first port with its text selected, so the first typed character
  // replaces the text, and later ones add to it. Without test mode the Tab order is the two ports,
  // Protocol, OK and Cancel, and it wraps both ways. In test mode, the third Tab reaches a control
  // that Space turns oneThread on with; the next Tab reaches the block size. A field's text is
  // capped at 12 characters, so of 17 typed only the first 12 stay.
  const Case cases[] = {
      {"typing replaces the selected text", false, "9", Outcome::kEditing, FormControl::kCpaPort,
       "9", "8001", true, false, "8192"},
      {"then adds to it", false, "90a", Outcome::kEditing, FormControl::kCpaPort, "90a", "8001",
       true, false, "8192"},
      {"backspace clears a selection", false, "\b", Outcome::kEditing, FormControl::kCpaPort, "",
       "8001", true, false, "8192"},
      {"then takes one back", false, "123\b", Outcome::kEditing, FormControl::kCpaPort, "12",
       "8001", true, false, "8192"},
      {"tab selects the next field", false, "\t7", Outcome::kEditing, FormControl::kNoCpaPort,
       "8000", "7", true, false, "8192"},
      {"space switches the protocol", false, "\t\t ", Outcome::kEditing, FormControl::kProtocol,
       "8000", "8001", false, false, "8192"},
      {"arrows choose the protocol", false, "\t\t><", Outcome::kEditing, FormControl::kProtocol,
       "8000", "8001", true, false, "8192"},
      {"right is UDP", false, "\t\t>", Outcome::kEditing, FormControl::kProtocol, "8000", "8001",
       false, false, "8192"},
      {"letters do not change the protocol", false, "\t\tu", Outcome::kEditing,
       FormControl::kProtocol, "8000", "8001", true, false, "8192"},
      {"without test mode the Debug group is skipped", false, "\t\t\t", Outcome::kEditing,
       FormControl::kOk, "8000", "8001", true, false, "8192"},
      {"in test mode it is visited", true, "\t\t\t \t1", Outcome::kEditing, FormControl::kBlockSize,
       "8000", "8001", true, true, "1"},
      {"tab goes round", false, "\t\t\t\t\t", Outcome::kEditing, FormControl::kCpaPort, "8000",
       "8001", true, false, "8192"},
      {"back from the first to Cancel", false, "^", Outcome::kEditing, FormControl::kCancel, "8000",
       "8001", true, false, "8192"},
      {"Enter is OK", false, "1\n", Outcome::kOk, FormControl::kCpaPort, "1", "8001", true, false,
       "8192"},
      {"Enter on Cancel cancels", false, "^\n", Outcome::kCancel, FormControl::kCancel, "8000",
       "8001", true, false, "8192"},
      {"space on OK", false, "^^ ", Outcome::kOk, FormControl::kOk, "8000", "8001", true, false,
       "8192"},
      {"arrows between the buttons", false, "^^>", Outcome::kEditing, FormControl::kCancel, "8000",
       "8001", true, false, "8192"},
      {"Escape cancels", false, "5\x1b", Outcome::kCancel, FormControl::kCpaPort, "5", "8001", true,
       false, "8192"},
      {"a long text is kept short", false, "12345678901234567", Outcome::kEditing,
       FormControl::kCpaPort, "123456789012", "8001", true, false, "8192"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh editor, so the focus and the edits of one case never reach the
    // next.
    SetupEditor editor(Form(c.debug));
    EXPECT_EQ(Press(editor, c.keys), c.outcome) << c.name;
    EXPECT_EQ(editor.focus(), c.focus) << c.name;
    EXPECT_EQ(editor.form().cpaPort, c.cpaPort) << c.name;
    EXPECT_EQ(editor.form().noCpaPort, c.noCpaPort) << c.name;
    EXPECT_EQ(editor.form().tcp, c.tcp) << c.name;
    EXPECT_EQ(editor.form().oneThread, c.oneThread) << c.name;
    EXPECT_EQ(editor.form().blockSize, c.blockSize) << c.name;
  }
}

TEST(TerminalSetupForm, ControlsAndLabels) {
  EXPECT_EQ(
      SetupEditor(Form(false)).Controls(),
      (std::vector<FormControl>{FormControl::kCpaPort, FormControl::kNoCpaPort,
                                FormControl::kProtocol, FormControl::kOk, FormControl::kCancel}));
  // Test mode adds three controls to the five listed above.
  EXPECT_EQ(SetupEditor(Form(true)).Controls().size(), 8u);
  EXPECT_STREQ(SetupEditor::Label(FormControl::kCpaPort), "Remote port (w/ Compacta)");
  EXPECT_STREQ(SetupEditor::Label(FormControl::kNoCpaPort), "Remote port (w/o Compacta)");
  EXPECT_STREQ(SetupEditor::Label(FormControl::kBlockSize), "Receive Buffer Size");
  EXPECT_STREQ(SetupEditor::Label(FormControl::kSocketBuffer), "setsockopt(SO_RCVBUF)");
  EXPECT_STREQ(SetupEditor::Label(FormControl::kOk), "");
}

TEST(TerminalSetupForm, ARefusalShowsItsMessageAtTheField) {
  struct Case {
    const char* name;
    bool debug;
    int control;
    FormControl focus;  // after the refusal, from Cancel
  };
  const Case cases[] = {
      {"first port", false, qvt::frontend::kSetupCpaPort, FormControl::kCpaPort},
      {"second port", false, qvt::frontend::kSetupNoCpaPort, FormControl::kNoCpaPort},
      {"block size", true, qvt::frontend::kSetupBlockSize, FormControl::kBlockSize},
      {"socket buffer", true, qvt::frontend::kSetupSocketBuffer, FormControl::kSocketBuffer},
      // A hidden field cannot take the focus; its message still says which it is.
      {"hidden block size", false, qvt::frontend::kSetupBlockSize, FormControl::kCancel},
  };
  for (const Case& c : cases) {
    SetupEditor editor(Form(c.debug));
    // The focus is moved to Cancel first, so the test shows that Refuse itself moves the focus.
    Press(editor, "^");
    // The refusal names its field by an integer constant rather than a FormControl. The editor
    // then focuses and selects that field, or, when the field is hidden, leaves the focus where it
    // was and selects nothing.
    editor.Refuse(SetupError{c.control, "Please enter an integer"});
    EXPECT_EQ(editor.focus(), c.focus) << c.name;
    EXPECT_EQ(editor.message(), "Please enter an integer") << c.name;
    EXPECT_EQ(editor.selected(), c.focus != FormControl::kCancel) << c.name;
  }
  // The message stays while moving about and goes with the next edit.
  SetupEditor editor(Form(false));
  editor.Refuse(SetupError{qvt::frontend::kSetupCpaPort, "Please enter an integer"});
  // Tab and then Shift-Tab return to the first port. Its text is selected again, which is why
  // typing "1" below replaces "8000" entirely.
  Press(editor, "\t^");
  EXPECT_EQ(editor.message(), "Please enter an integer");
  Press(editor, "1");
  EXPECT_EQ(editor.message(), "");
  EXPECT_EQ(editor.form().cpaPort, "1");
}

}  // namespace
