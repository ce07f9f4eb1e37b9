// Arbitrary settings file contents, then every key of qvt.ini read into a block with
// its checks. Reports go to a product directory that does not exist, so they cost
// one failed open each and touch nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "common/cv.h"
#include "common/profile.h"
#include "common/settings.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR log;
  std::strcpy(log.MarlinPath, "/nonexistent/qvt-fuzz/");
  log.TraceLevel = 1;
  pCommonVector = &log;

  qvt::Profile settings;
  settings.Parse(std::string_view(reinterpret_cast<const char*>(data), size));
  COMMONVECTOR cv{};
  std::memcpy(cv.Trailer, "CMNV", 4);
  qvt::ReadAllSettings(settings, &cv);
  if (std::memcmp(cv.Trailer, "CMNV", 4) != 0) std::abort();
  if (cv.MarlinPath[sizeof cv.MarlinPath - 1] != '\0') std::abort();
  qvt::ProgramKey(settings);
  for (const char* list : {"ControlHosts", "NICAddrs"}) qvt::ListEntries(settings, list, 773);
  pCommonVector = nullptr;
  return 0;
}
