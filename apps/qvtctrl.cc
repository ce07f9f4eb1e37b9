// qvtctrl COMMAND [ARG1 [ARG2]]: the product's control tool. It prints the
// information lines on standard output; its exit status is 0 when the command
// succeeded and 1 otherwise (STATUS EXIT: the product's state).
#include <cstdio>
#include <cstring>

#include "common/address.h"
#include "common/cv.h"
#include "product/compat.h"
#include "rpc/control.h"

namespace {

void Print(const char* line) {
  std::fputs(line, stdout);
  if (line[0] != '\0' && line[std::strlen(line) - 1] != '\n') std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "/?") == 0)) {
    QVT_SetControlOutput(Print);
    QVT_Control(nullptr, nullptr, nullptr);  // the usage text
    return 0;
  }
  if (QVT_MapCommonVector() == nullptr || QVT_CheckCompat(0, 0) == 0) {
    std::fprintf(stderr, "qvtctrl: the product's shared state cannot be used (see the log)\n");
    return 1;
  }
  QVT_InitSockets(1);
  QVT_SetControlOutput(Print);
  const int result = QVT_Control(argc > 1 ? argv[1] : nullptr, argc > 2 ? argv[2] : nullptr,
                                 argc > 3 ? argv[3] : nullptr);
  return result == 1 ? 0 : 1;
}
