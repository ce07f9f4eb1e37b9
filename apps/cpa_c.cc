// cpa_c, the demo client: timed transfers to the demo server's Compacta and plain ports.
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "client/demo_client.h"
#include "common/io.h"

int main(int argc, char** argv) {
  if (!qvt::OpenClosedStandardDescriptors()) return 1;
  // Sends already pass MSG_NOSIGNAL; this also covers a closed standard output.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);
  return demo::CommandLineMain(args, std::cout, std::cerr);
}
