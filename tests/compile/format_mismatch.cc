// Compiled by the tests, never linked: a literal format must agree with its arguments.
// With QVT_MISMATCH the call below passes an integer where the format reads a string,
// and the build must stop at it.
#include "diag/format.h"

void Format() {
  char out[32];
#ifdef QVT_MISMATCH
  QVT_FormatStr(out, "port %s", 8000);
#else
  QVT_FormatStr(out, "port %d", 8000);
#endif
}
