// A process of the product family for the tests: maps the common vector, prints what
// it found on one line, and with "hold" keeps the block mapped until its standard
// input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cv.h"

int main(int argc, char** argv) {
  COMMONVECTOR* cv = QVT_MapCommonVector();
  if (cv == nullptr) {
    std::printf("unmapped\n");
    return 1;
  }
  std::printf("created=%d TraceLevel=%d TraceRecords=%d Eye=%.4s Trailer=%.4s\n",
              qvt::CommonVectorCreated() ? 1 : 0, cv->TraceLevel, cv->TraceRecords, cv->Eye,
              cv->Trailer);
  std::fflush(stdout);
  if (argc > 1 && std::strcmp(argv[1], "hold") == 0) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  return 0;
}
