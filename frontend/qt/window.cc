#include <cstdio>

#include "frontend/front_ends.h"

namespace qvt::frontend {

int RunWindow(int, char**) {
  std::fprintf(stderr, "cpa_s_display: the window is not built yet; use --terminal\n");
  return 1;
}

}  // namespace qvt::frontend
