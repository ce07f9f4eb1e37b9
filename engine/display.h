// The server display's fields and progress bars, without any windowing toolkit.
//
// Receive threads write into the display at full data rate through the four display
// operations; each stores the latest value and returns at once, never waiting on the
// display thread. A front end (window or terminal) paints from these values at its own
// pace, and repaints when Version() changes.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

// The display's controls.
enum DemoControl : int {
  NoCompactaProgress = 1000,
  CompactaProgress = 1001,
  StatusLine = 1002,
  CompactaStatus = 1004,
  NoCompactaStatus = 1005,
  RemoteHostField = 1021,
  NoCompactaPortField = 1024,
  CompactaPortField = 1025,
  NumberOfBytesField = 1026,
};

// A progress bar with painting of its own. The position rules live here; a toolkit
// control derives from it and repaints in Changed(). Safe to drive from any thread.
class TextProgressBar {
 public:
  TextProgressBar() = default;
  virtual ~TextProgressBar() = default;
  TextProgressBar(const TextProgressBar&) = delete;
  TextProgressBar& operator=(const TextProgressBar&) = delete;

  virtual void SetRange(std::uint32_t lower, std::uint32_t upper);
  // The position becomes pos limited to upper, then raised to lower. Returns the
  // previous position.
  virtual std::uint32_t SetPos(std::uint32_t pos);
  virtual std::uint32_t OffsetPos(std::int32_t delta);
  // Returns the previous step.
  virtual std::uint32_t SetStep(std::uint32_t step);
  virtual std::uint32_t StepIt();

  void SetBarColour(std::uint32_t colour);   // 0x00BBGGRR
  void SetBackColour(std::uint32_t colour);  // 0x00BBGGRR
  void SetStyle(int style);                  // 0 blocks, 1 solid, 2 solid with text

  std::uint32_t lower() const { return lower_; }
  std::uint32_t upper() const { return upper_; }
  std::uint32_t step() const { return step_; }
  std::uint32_t pos() const { return pos_; }
  std::uint32_t barColour() const { return barColour_; }
  std::uint32_t backColour() const { return backColour_; }
  int style() const { return style_; }

  // The percentage the bar paints: pos x 100 / (upper - lower), pos not reduced by
  // lower; 0 for an empty range.
  std::uint32_t Percent() const;

 protected:
  // Called after every change, on the caller's thread.
  virtual void Changed() {}

 private:
  std::uint32_t Limited(std::int64_t pos) const;

  std::atomic<std::uint32_t> lower_{0};
  std::atomic<std::uint32_t> upper_{100};
  std::atomic<std::uint32_t> step_{10};
  std::atomic<std::uint32_t> pos_{0};
  std::atomic<std::uint32_t> barColour_{0x00D77800};   // highlight
  std::atomic<std::uint32_t> backColour_{0x00F0F0F0};  // button face
  std::atomic<int> style_{0};
};

// The display's current values.
class DemoDisplay {
 public:
  static DemoDisplay& Get();

  // Texts change only while the display window is visible.
  void SetVisible(bool visible);
  bool Visible() const { return visible_; }

  void SetText(int control, std::string_view text);
  std::string Text(int control) const;
  // Compacta's bar for control 1001, the other bar for any other control.
  TextProgressBar& Bar(int control);
  // Replaces the bars with toolkit controls that derive from TextProgressBar.
  void UseBars(TextProgressBar* compacta, TextProgressBar* other);

  // The remote host field, which both ports' threads write: the latest peer's address
  // (IPv4, network order) goes in at once as text, and a name found later replaces it
  // only while that address is still the one shown, never a newer peer's. Like
  // DemoSetItemText, they change the text only while the display is visible.
  void ShowPeerAddress(std::uint32_t address, const char* text);
  void ShowPeerName(std::uint32_t address, const char* name);

  // Changes with every text that changes; bars are read directly.
  std::uint64_t Version() const { return version_; }

 private:
  struct Field {
    int control;
    mutable std::mutex lock;
    std::string text;
  };
  Field* Find(int control);
  const Field* Find(int control) const;

  std::atomic<bool> visible_{false};
  std::mutex peerLock_;     // orders the remote host field's writers
  std::uint32_t peer_ = 0;  // the address shown; guarded by peerLock_
  bool hasPeer_ = false;    // guarded by peerLock_
  std::atomic<std::uint64_t> version_{0};
  Field fields_[7] = {{CompactaStatus},     {NoCompactaStatus},   {StatusLine},
                      {RemoteHostField},    {NumberOfBytesField}, {CompactaPortField},
                      {NoCompactaPortField}};
  TextProgressBar ownCompacta_, ownOther_;
  std::atomic<TextProgressBar*> compacta_{&ownCompacta_};
  std::atomic<TextProgressBar*> other_{&ownOther_};
};

// The display operations, callable from any thread.
void DemoSetItemText(int control, const char* text);
void DemoSetItemNumber(int control, std::int32_t value);
void DemoSetProgressRange(int control, std::uint32_t lower, std::uint32_t upper, std::uint32_t step,
                          std::uint32_t position);
void DemoSetProgressPos(int control, std::uint32_t position);
