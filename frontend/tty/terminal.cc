#include <cstdio>

#include "frontend/front_ends.h"

namespace qvt::frontend {

int RunTerminal() {
  std::fprintf(stderr, "cpa_s_display: the terminal display is not built yet\n");
  return 1;
}

}  // namespace qvt::frontend
