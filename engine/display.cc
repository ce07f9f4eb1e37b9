/*
 * Holds what the server display shows, for a front end to paint at its own pace. TextProgressBar
 * keeps each setting in an atomic, clamps positions to its range and calls Changed() after every
 * change. DemoDisplay is one process-wide object with a fixed set of text fields, each under its
 * own mutex, and a version counter raised whenever a text changes. The Demo* functions reach it
 * through Get() and set texts only while it is visible.
 */
#include "engine/display.h"

#include <algorithm>

#include "diag/format.h"

void TextProgressBar::SetRange(std::uint32_t lower, std::uint32_t upper) {
  lower_ = lower;
  upper_ = upper;
  Changed();
}

std::uint32_t TextProgressBar::Limited(std::int64_t pos) const {
  std::int64_t limited = std::min<std::int64_t>(pos, upper_);
  return static_cast<std::uint32_t>(std::max<std::int64_t>(limited, lower_));
}

std::uint32_t TextProgressBar::SetPos(std::uint32_t pos) {
  std::uint32_t previous = pos_.exchange(Limited(pos));
  Changed();
  return previous;
}

std::uint32_t TextProgressBar::OffsetPos(std::int32_t delta) {
  std::uint32_t previous = pos_.load();
  // On failure compare_exchange_weak reloads previous, so the sum is recomputed from the current
  // position and no concurrent offset is lost.
  while (!pos_.compare_exchange_weak(previous, Limited(std::int64_t{previous} + delta))) {
  }
  Changed();
  return previous;
}

std::uint32_t TextProgressBar::SetStep(std::uint32_t step) {
  std::uint32_t previous = step_.exchange(step);
  Changed();
  return previous;
}

std::uint32_t TextProgressBar::StepIt() {
  std::uint32_t previous = pos_.load();
  // The same retry as OffsetPos, adding the current step.
  while (!pos_.compare_exchange_weak(previous, Limited(std::int64_t{previous} + step_))) {
  }
  Changed();
  return previous;
}

void TextProgressBar::SetBarColour(std::uint32_t colour) {
  barColour_ = colour;
  Changed();
}

void TextProgressBar::SetBackColour(std::uint32_t colour) {
  backColour_ = colour;
  Changed();
}

void TextProgressBar::SetStyle(int style) {
  style_ = style;
  Changed();
}

std::uint32_t TextProgressBar::Percent() const {
  const std::uint32_t span = upper_ - lower_;
  if (span == 0) return 0;
  // Widened so pos times 100 cannot overflow: pos 100 in range 50..150 gives 10000 / 100 = 100.
  return static_cast<std::uint32_t>(std::uint64_t{pos_} * 100 / span);
}

DemoDisplay& DemoDisplay::Get() {
  static DemoDisplay display;
  return display;
}

void DemoDisplay::SetVisible(bool visible) {
  visible_ = visible;
  ++version_;
}

// A linear search over the fixed fields; an unknown control yields null and SetText ignores it.
DemoDisplay::Field* DemoDisplay::Find(int control) {
  for (Field& f : fields_) {
    if (f.control == control) return &f;
  }
  return nullptr;
}

const DemoDisplay::Field* DemoDisplay::Find(int control) const {
  return const_cast<DemoDisplay*>(this)->Find(control);
}

void DemoDisplay::SetText(int control, std::string_view text) {
  Field* f = Find(control);
  if (f == nullptr) return;
  {
    std::lock_guard guard(f->lock);
    // Unchanged text leaves version_ alone, so the front end does not repaint.
    if (f->text == text) return;
    f->text.assign(text);
  }
  ++version_;
}

std::string DemoDisplay::Text(int control) const {
  const Field* f = Find(control);
  if (f == nullptr) return std::string();
  std::lock_guard guard(f->lock);
  return f->text;
}

TextProgressBar& DemoDisplay::Bar(int control) {
  return control == CompactaProgress ? *compacta_.load() : *other_.load();
}

void DemoDisplay::UseBars(TextProgressBar* compacta, TextProgressBar* other) {
  // A null pointer goes back to the display's own bar.
  compacta_ = compacta != nullptr ? compacta : &ownCompacta_;
  other_ = other != nullptr ? other : &ownOther_;
}

void DemoDisplay::ShowPeerAddress(std::uint32_t address, const char* text) {
  // Held across SetText so that a name arriving for an older peer is checked against peer_ and
  // cannot overwrite a newer address.
  std::lock_guard guard(peerLock_);
  peer_ = address;
  hasPeer_ = true;
  if (Visible()) SetText(RemoteHostField, text);
}

void DemoDisplay::ShowPeerName(std::uint32_t address, const char* name) {
  std::lock_guard guard(peerLock_);
  if (hasPeer_ && peer_ == address && Visible()) SetText(RemoteHostField, name);
}

void DemoSetItemText(int control, const char* text) {
  DemoDisplay& display = DemoDisplay::Get();
  if (display.Visible()) display.SetText(control, text);
}

void DemoSetItemNumber(int control, std::int32_t value) {
  DemoDisplay& display = DemoDisplay::Get();
  if (!display.Visible()) return;
  char text[16];
  display.SetText(control, QVT_FormatStr(text, "%d", value));
}

void DemoSetProgressRange(int control, std::uint32_t lower, std::uint32_t upper, std::uint32_t step,
                          std::uint32_t position) {
  TextProgressBar& bar = DemoDisplay::Get().Bar(control);
  // The range is set first so SetPos clamps against the new range.
  bar.SetRange(lower, upper);
  bar.SetStep(step);
  bar.SetPos(position);
}

void DemoSetProgressPos(int control, std::uint32_t position) {
  DemoDisplay::Get().Bar(control).SetPos(position);
}
