/*
 * Reads the demo server's settings from the profile and writes them back. Each key is read through
 * Number, which yields a value only for whole decimal text. Port, Size and Flag then turn a
 * missing or unusable value into the key's fallback or adjustment. Saving reads the existing file
 * as raw text and runs it through WithProfileValue once per kept key, so every other line
 * survives, and then replaces the file whole. FillServerArgs hands the settings to the engine.
 */
#include "frontend/settings.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <optional>

#include "common/file.h"
#include "common/io.h"
#include "diag/trace.h"
#include "engine/engine.h"

QVT_TRACE_MODULE("CPA_SDlg");

namespace qvt::frontend {
namespace {

// The value as a whole decimal number, or nothing.
std::optional<long long> Number(const Profile& profile, const char* key) {
  // A key absent from the section and a present value that is not a whole number both come out as
  // nothing, so callers cannot tell them apart.
  const std::string* text = profile.Find(kProfileSection, key);
  return text != nullptr ? WholeNumber(*text) : std::nullopt;
}

std::uint32_t Port(const Profile& profile, const char* key, std::uint32_t fallback) {
  const std::optional<long long> v = Number(profile, key);
  // Anything outside 1 to 65535, such as "0", "70000" or "80a", takes the fallback: with fallback
  // 8000, "0" reads as 8000.
  return v && *v >= 1 && *v <= 65535 ? static_cast<std::uint32_t>(*v) : fallback;
}

// A size with its adjustment: missing reads as 1, and below 256 becomes the default.
std::uint32_t Size(const Profile& profile, const char* key, std::uint32_t adjusted) {
  const std::optional<long long> v = Number(profile, key);
  // A missing, unreadable or too-large value becomes 1, so it falls under 256 and takes the
  // adjustment; "100" and "-5" also read as the adjustment, while "65536" stays 65536.
  const long long value = v && *v <= 0x7FFFFFFF ? *v : 1;
  return value < 256 ? adjusted : static_cast<std::uint32_t>(value);
}

bool Flag(const Profile& profile, const char* key, bool fallback) {
  const std::optional<long long> v = Number(profile, key);
  // Any non-zero number is true ("2" reads as on); text that is no number keeps the fallback.
  return v ? *v != 0 : fallback;
}

std::string_view Trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // A carriage return is dropped only at the end, where a CRLF file leaves it on each line.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

bool Same(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// The section a header line opens, or nothing for another line.
std::optional<std::string_view> SectionOf(std::string_view line) {
  line = Trimmed(line);
  if (line.empty() || line.front() != '[') return std::nullopt;
  const std::size_t close = line.find(']');
  // close counts the opening bracket, so close - 1 is the name's length: "[ A ]" gives "A".
  // Without a closing bracket, the rest of the line is the name.
  return Trimmed(line.substr(1, close == std::string_view::npos ? line.npos : close - 1));
}

std::string_view WithoutLineEnd(std::string_view line) {
  if (!line.empty() && line.back() == '\n') line.remove_suffix(1);
  return line;
}

// The whole file, or "" when there is none.
std::string ReadText(const std::string& path) {
  // O_NOFOLLOW leaves a symbolic link at the path unopened, and O_NONBLOCK keeps the open from
  // waiting on a FIFO; a failed open leaves fd empty and the text "", the same as having no file.
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  std::string text;
  char chunk[4096];
  for (std::size_t got = 0;
       fd && ReadAll(fd.get(), chunk, sizeof chunk, &got) == IoResult::kDone && got > 0;) {
    text.append(chunk, got);
    // A chunk shorter than the buffer is taken as the end of the file, saving one more read.
    if (got < sizeof chunk) break;
  }
  return text;
}

bool IsKeyLine(std::string_view line, std::string_view key) {
  line = Trimmed(line);
  // Lines starting with ';' are comments and never match, even when they hold key=value.
  if (line.empty() || line.front() == ';') return false;
  const std::size_t eq = line.find('=');
  return eq != std::string_view::npos && Same(Trimmed(line.substr(0, eq)), key);
}

}  // namespace

std::optional<long long> WholeNumber(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  // from_chars takes a leading minus but not a plus, so the plus is dropped here; " +42 " reads as
  // 42.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Empty text, a value beyond the range of long long, and trailing text such as "12ab" all give
  // nothing.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ProfilePath() {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  // Only absolute paths are used: a relative XDG_CONFIG_HOME is passed over in favour of HOME.
  if (config != nullptr && config[0] == '/') return std::string(config) + "/qvt/cpa_s.ini";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/qvt/cpa_s.ini";
  return std::string();
}

DemoSettings ReadSettings(const Profile& profile) {
  DemoSettings s;
  s.cpaPort = Port(profile, "DemoCPAPort", 8000);
  s.noCpaPort = Port(profile, "DemoNoCPAPort", 8001);
  s.tcp = Flag(profile, "DemoTCP", true);
  s.blockSize = Size(profile, "DemoReceiveBufferSize", 8192);
  s.socketBuffer = Size(profile, "DemoSetSockOpt", 32768);
  s.testMode = Flag(profile, "DemoTestMode", false);
  s.skipRules = Flag(profile, "DemoSkipRules", false);
  // One Thread is never read from the profile, so each start begins with it off.
  s.oneThread = false;
  return s;
}

DemoSettings LoadSettings() {
  Profile profile;
  const std::string path = ProfilePath();
  if (!path.empty()) profile.Load(path.c_str());
  return ReadSettings(profile);
}

std::string WithProfileValue(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value) {
  // The new line carries no line end here; its ending is chosen where it is placed.
  const std::string line = std::string(key) + "=" + std::string(value);
  bool inSection = false;
  std::size_t sectionEnd = std::string_view::npos;  // after the section's last non-blank line
  for (std::size_t at = 0; at < text.size();) {
    std::size_t end = text.find('\n', at);
    end = end == std::string_view::npos ? text.size() : end + 1;
    const std::string_view current = text.substr(at, end - at);
    if (const std::optional<std::string_view> name = SectionOf(current)) {
      // Only the first block headed by section is searched; once it ends, the loop stops and the
      // key is added to that block.
      if (inSection) break;  // the next section: the key was not there
      inSection = Same(*name, section);
      if (inSection) sectionEnd = end;
    } else if (inSection && IsKeyLine(current, key)) {
      // The replaced line keeps the old line's ending (CRLF, LF, or none at the end of the text),
      // so a file's line ends stay as they were.
      const bool crlf = current.size() >= 2 && current.substr(current.size() - 2) == "\r\n";
      const bool lineEnd = !current.empty() && current.back() == '\n';
      return std::string(text.substr(0, at)) + line +
             (crlf      ? "\r\n"
              : lineEnd ? "\n"
                        : "") +
             std::string(text.substr(end));
    } else if (inSection && !Trimmed(WithoutLineEnd(current)).empty()) {
      // Blank lines do not move sectionEnd, so a new key goes after the last entry and before the
      // blank lines that separate it from the next section: "[A]\nx=1\n\n[B]\n" with y=2 becomes
      // "[A]\nx=1\ny=2\n\n[B]\n".
      sectionEnd = end;
    }
    at = end;
  }
  std::string result(text);
  // With no such section, it is appended after a blank line: "a=1" becomes "a=1\n\n[S]\nk=v\n",
  // while empty text becomes just "[S]\nk=v\n".
  if (sectionEnd == std::string_view::npos) {
    if (!result.empty() && result.back() != '\n') result += '\n';
    if (!result.empty()) result += '\n';
    return result + "[" + std::string(section) + "]\n" + line + "\n";
  }
  std::string before = result.substr(0, sectionEnd);
  // A section whose last line has no line end gets one before the new key.
  if (!before.empty() && before.back() != '\n') before += '\n';
  return before + line + "\n" + result.substr(sectionEnd);
}

bool SaveSettings(const DemoSettings& s) {
  const std::string path = ProfilePath();
  if (path.empty()) {
    QVT_REPORT(QVT_LOG_ERROR,
               "QVT_E_0004 A file error occurred with the '%s' function (%d) for file '%s'.",
               "open", ENOENT, "cpa_s.ini");
    return false;
  }
  // The directory is the user's own.
  const std::string dir = path.substr(0, path.rfind('/'));
  // For .../qvt/cpa_s.ini this makes the parent of qvt, then qvt itself, both for the user only;
  // mkdir's results, such as for an existing directory, are not looked at, and opening the file
  // decides.
  mkdir(dir.substr(0, dir.rfind('/')).c_str(), 0700);
  mkdir(dir.c_str(), 0700);

  // The file as it is, whatever else it holds.
  std::string text = ReadText(path);
  // Each pass takes the text the previous one produced, so the keys are written in this order, and
  // later keys join the section that the first pass may have created.
  const std::pair<const char*, std::string> values[] = {
      {"DemoCPAPort", std::to_string(s.cpaPort)},
      {"DemoNoCPAPort", std::to_string(s.noCpaPort)},
      {"DemoReceiveBufferSize", std::to_string(s.blockSize)},
      {"DemoSetSockOpt", std::to_string(s.socketBuffer)},
      {"DemoTCP", s.tcp ? "1" : "0"},
  };
  for (const auto& [key, value] : values)
    text = WithProfileValue(text, kProfileSection, key, value);
  FileReplacement file;
  // The three steps run in order and stop at the first that fails.
  return file.Open(path.c_str(), 0600) && file.Write(text) && file.Commit();
}

void FillServerArgs(const DemoSettings& s) {
  // Ports that came through Port or AcceptSetup lie within 1 to 65535, so the narrowing keeps
  // their value.
  DemoFillServerArgs(static_cast<std::uint16_t>(s.cpaPort), static_cast<std::uint16_t>(s.noCpaPort),
                     s.tcp, s.blockSize, s.socketBuffer, s.oneThread);
}

}  // namespace qvt::frontend
