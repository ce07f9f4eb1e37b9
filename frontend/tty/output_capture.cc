#include "frontend/tty/output_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace qvt::frontend::tty {

OutputCapture::OutputCapture() {
  std::fflush(stdout);
  std::fflush(stderr);
  savedOut_.reset(fcntl(1, F_DUPFD_CLOEXEC, 3));
  savedErr_.reset(fcntl(2, F_DUPFD_CLOEXEC, 3));
  UniqueFd forCurses(fcntl(1, F_DUPFD_CLOEXEC, 3));
  int fds[2];
  if (!savedOut_ || !savedErr_ || !forCurses || pipe2(fds, O_CLOEXEC) != 0) return;
  read_.reset(fds[0]);
  UniqueFd write(fds[1]);
  // A writer that outpaces the display loses text rather than waiting on it: a
  // receive thread must never stop on a full pipe.
  fcntl(write.get(), F_SETFL, O_NONBLOCK);
  fcntl(read_.get(), F_SETFL, O_NONBLOCK);
  terminal_ = fdopen(forCurses.get(), "w");
  if (terminal_ == nullptr) return;
  forCurses.release();
  // Descriptors 1 and 2 are inherited by the programs the process starts.
  dup2(write.get(), 1);
  dup2(write.get(), 2);
}

OutputCapture::~OutputCapture() {
  if (terminal_ == nullptr) return;
  std::fflush(stdout);
  std::fflush(stderr);
  TakeLines();
  dup2(savedOut_.get(), 1);
  dup2(savedErr_.get(), 2);
  std::fclose(terminal_);
  if (!partial_.empty()) kept_.push_back(partial_);
  for (const std::string& line : kept_) std::fprintf(stderr, "%s\n", line.c_str());
}

std::vector<std::string> OutputCapture::TakeLines() {
  std::vector<std::string> lines;
  char chunk[4096];
  ssize_t n;
  while ((n = read(read_.get(), chunk, sizeof chunk)) > 0) {
    partial_.append(chunk, static_cast<std::size_t>(n));
  }
  for (std::size_t end; (end = partial_.find('\n')) != std::string::npos;) {
    lines.push_back(partial_.substr(0, end));
    partial_.erase(0, end + 1);
  }
  for (const std::string& line : lines) {
    kept_.push_back(line);
    if (kept_.size() > kKeptLines) kept_.pop_front();
  }
  return lines;
}

}  // namespace qvt::frontend::tty
