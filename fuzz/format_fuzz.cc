// Arbitrary format strings against a fixed set of arguments: the expansion must
// stay within its buffer and end in a NUL, with and without a common vector.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "common/cv.h"
#include "diag/format.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR cv;
  static const ADDRPAIR pair{0x0A010203, 1025, 0x0A010204, 8000, 6};
  const std::string format(reinterpret_cast<const char*>(data), size);
  const qvt::FormatArg args[] = {
      qvt::MakeArg(-1),
      qvt::MakeArg("text"),
      qvt::MakeArg(&pair),
      qvt::MakeArg(0x1103),
      qvt::MakeArg(std::string_view("view")),
      qvt::MakeArg(nullptr),
      qvt::MakeArg(&cv),
      qvt::MakeArg(4294967295u),
  };
  const std::size_t argc = size > 0 ? data[0] % (std::size(args) + 1) : 0;
  for (COMMONVECTOR* vector : {static_cast<COMMONVECTOR*>(nullptr), &cv}) {
    pCommonVector = vector;
    cv.Features = size > 1 ? data[1] : 0;
    cv.OSInfo = size > 2 ? static_cast<std::uint16_t>(data[2] << 8) : 0;
    for (std::size_t capacity : {std::size_t{1}, std::size_t{17}, kTraceStrSize}) {
      char* out = static_cast<char*>(std::malloc(capacity));
      QVT_VFormat(out, capacity, format.c_str(), {args, argc});
      if (std::memchr(out, '\0', capacity) == nullptr) std::abort();
      std::free(out);
    }
  }
  pCommonVector = nullptr;
  return 0;
}
