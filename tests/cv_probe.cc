// A process of the product family for the tests: maps the common vector (as a tool,
// or with "start" as a program that starts the product), prints what it found on one
// line, and with "hold" keeps the block mapped until its standard input closes.
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "common/cv.h"
#include "product/start.h"

int main(int argc, char** argv) {
  bool start = false;
  bool hold = false;
  for (int i = 1; i < argc; ++i) {
    start = start || std::strcmp(argv[i], "start") == 0;
    hold = hold || std::strcmp(argv[i], "hold") == 0;
  }
  COMMONVECTOR* cv = start ? qvt::StartProduct() : QVT_MapCommonVector();
  if (cv == nullptr) {
    std::printf("unmapped\n");
    return 1;
  }
  std::printf("created=%d TraceLevel=%d TraceRecords=%d Eye=%.4s Trailer=%.4s\n",
              qvt::CommonVectorCreated() ? 1 : 0, cv->TraceLevel, cv->TraceRecords, cv->Eye,
              cv->Trailer);
  std::fflush(stdout);
  if (hold) {
    char c;
    while (read(0, &c, 1) > 0) {
    }
  }
  return 0;
}
