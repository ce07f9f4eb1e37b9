// cpa_s_setup: the demo server's Setup from a command line, for the run command. It
// takes the two ports and the protocol as the Setup dialog's OK takes them: checked as
// the dialog checks them, kept in the display's settings, and the demo's policy rules
// set up for them (unless DemoSkipRules). The console engine, cpa_s, has no policy
// setup of its own; this gives it the display's.
//
//   cpa_s_setup COMPACTA_PORT NO_COMPACTA_PORT TCP|UDP
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <variant>

#include "common/cv.h"
#include "frontend/display.h"
#include "frontend/settings.h"
#include "frontend/setup.h"
#include "product/compat.h"
#include "product/start.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

const char kUsage[] =
    "Usage: cpa_s_setup COMPACTA_PORT NO_COMPACTA_PORT TCP|UDP\n"
    "Does what OK in the demo server's Setup does: keeps the two ports (1 to 60000) and\n"
    "the protocol in $XDG_CONFIG_HOME/qvt/cpa_s.ini and makes sure that the product's\n"
    "policy (config/policy.cfg) holds the demo's incoming rule for each port, telling\n"
    "the product when it had to add them (unless DemoSkipRules=1). The product is named\n"
    "by $QVT_INI, as for every program of the family.\n";

bool AsksForHelp(const char* a) {
  return std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0 ||
         strcasecmp(a, "/?") == 0 || strcasecmp(a, "/h") == 0 || strcasecmp(a, "/help") == 0;
}

int Usage(const char* error) {
  std::fprintf(stderr, "cpa_s_setup: %s\n%s", error, kUsage);
  return kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 2 && AsksForHelp(argv[1])) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc != 4) return Usage("two ports and a protocol, please");
  const bool tcp = strcasecmp(argv[3], "TCP") == 0;
  if (!tcp && strcasecmp(argv[3], "UDP") != 0) {
    return Usage(("'" + std::string(argv[3]) + "' is neither TCP nor UDP").c_str());
  }

  qvt::UseProductReporting();
  if (QVT_MapCommonVector() == nullptr) {
    std::fprintf(stderr, "cpa_s_setup: the common vector cannot be mapped (see the log)\n");
    return kExitFailed;
  }
  if (QVT_CheckCompat(0, 0) == 0) return kExitFailed;

  const qvt::frontend::DemoSettings current = qvt::frontend::LoadSettings();
  qvt::frontend::SetupForm form = qvt::frontend::FormFrom(current);
  form.cpaPort = argv[1];
  form.noCpaPort = argv[2];
  form.tcp = tcp;
  bool saved = true;
  qvt::frontend::DisplayHooks hooks;
  hooks.save = [&saved](const qvt::frontend::DemoSettings& s) {
    return saved = qvt::frontend::SaveSettings(s);
  };
  const auto outcome = qvt::frontend::TakeSetup(form, current, hooks);
  if (const auto* error = std::get_if<qvt::frontend::SetupError>(&outcome)) {
    return Usage(error->message.c_str());
  }
  if (!saved) {
    std::fprintf(stderr, "cpa_s_setup: the settings could not be kept in '%s' (see the log)\n",
                 qvt::frontend::ProfilePath().c_str());
    return kExitFailed;
  }
  return 0;
}
