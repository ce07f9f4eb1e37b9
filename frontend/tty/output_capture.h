// While the terminal display owns the terminal, whatever the process and the programs
// it starts write to standard output and standard error (the product's message program
// shows its messages there when no display server answers) is caught instead of landing
// on the screen between curses' own updates. The display shows it; when the terminal is
// given back, all of it is written there.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "common/io.h"

namespace qvt::frontend::tty {

class OutputCapture {
 public:
  // Descriptors 1 and 2 go to a pipe from here on.
  OutputCapture();
  // Descriptors 1 and 2 back as they were, what was caught written to the second.
  ~OutputCapture();
  OutputCapture(const OutputCapture&) = delete;
  OutputCapture& operator=(const OutputCapture&) = delete;

  bool ok() const { return terminal_ != nullptr; }
  // Standard output as it was, for curses to draw on. Owned here.
  FILE* terminal() const { return terminal_; }
  // Readable when something was written.
  int fd() const { return read_.get(); }
  // The lines completed since the last call, without their line ends.
  std::vector<std::string> TakeLines();

 private:
  static constexpr std::size_t kKeptLines = 200;

  UniqueFd savedOut_, savedErr_, read_;
  FILE* terminal_ = nullptr;
  std::string partial_;
  std::deque<std::string> kept_;  // the last kKeptLines lines, written out at the end
};

}  // namespace qvt::frontend::tty
