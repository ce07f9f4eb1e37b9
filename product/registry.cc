/*
 * Reads one 32-bit value from the INI file used as the registry and falls back to the caller's
 * default on any failure. The file is loaded anew on each call, so an edit applies to the next
 * read. Each failure is traced with a registry call name and an errno-style code, so a value that
 * silently stays at its default can be followed in the trace.
 */
#include "product/registry.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/profile.h"
#include "diag/trace.h"

QVT_TRACE_MODULE("cutil");

namespace {

const char* RegistryPath() {
  const char* path = std::getenv("QVT_REGISTRY");
  // An unset or empty QVT_REGISTRY selects the default file.
  return path != nullptr && path[0] != '\0' ? path : "/etc/qvt/registry.ini";
}

bool ParseDword(std::string_view text, std::uint32_t* value) {
  int base = 10;
  // The prefix is stripped only when something follows it: "0x" alone stays, parses as 0 with "x"
  // left over, and is refused. No sign, blank or trailing text passes, since end must reach the
  // end of text: "0x1F" gives 31, "12 " fails.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *value, base);
  return ec == std::errc() && end == text.data() + text.size();
}

// These traces may be made from inside a report (the event log asks for "Options"),
// where the shared trace state is in use, so they are built locally.
void TraceFailure(int line, const char* what, const char* subkey, const char* valueName, int result,
                  int error) {
  char message[kTraceStrSize];
  QVT_FormatStr(message, "Invalid %s %s %s %d %d", what, subkey, valueName, result, error);
  qvt::TraceFrom(kTraceModule, line, message, QVT_LOG_TRACE, 0);
}

}  // namespace

std::uint32_t QVT_ReadRegDword(QvtRegRoot, const char* subkey, const char* valueName,
                               std::uint32_t fallback) {
  qvt::ErrnoSaver saved;
  qvt::Profile registry;
  // A file that cannot be loaded is traced with errno as both result and error.
  if (!registry.Load(RegistryPath())) {
    TraceFailure(__LINE__, "RegOpenKey", subkey, valueName, errno, errno);
    return fallback;
  }
  if (!registry.HasSection(subkey)) {
    TraceFailure(__LINE__, "RegOpenKey", subkey, valueName, ENOENT, 0);
    return fallback;
  }
  const std::string* text = registry.Find(subkey, valueName);
  std::uint32_t value = fallback;
  if (text == nullptr) {
    TraceFailure(__LINE__, "RegQueryValueEx", subkey, valueName, ENOENT, 0);
  } else if (!ParseDword(*text, &value)) {
    TraceFailure(__LINE__, "RegQueryValueEx", subkey, valueName, EINVAL, 0);
    // from_chars may have stored a number before the trailing text was found ("12 " stores 12), so
    // the fallback is put back.
    value = fallback;
  }
  return value;
}
