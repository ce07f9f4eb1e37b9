// Arbitrary bytes as calls of the kernel component. First as the component takes them:
// the first byte picks one of its codes (or, from the table's end on, takes the next
// four bytes as any code) and, with its top bit, fits the argument to the size the
// code wants; the rest is the argument. The answer must be 100 with the code's output,
// or 101. Then the same bytes arrive whole on the component's socket, as from a
// caller who then says no more: the server answers a complete call with a well-formed
// reply and closes anything else unanswered, and goes on serving.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

#include "common/bytes.h"
#include "common/cv.h"
#include "common/io.h"
#include "kernel/component.h"
#include "kernel/server.h"
#include "product/kernel_protocol.h"

namespace k = qvt::kernel;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kCodes[] = {
    k::kRpc,         k::kDumpTable,  k::kStatus,    k::kReinitialise, k::kTraceProgram,
    k::kTracePid,    k::kTraceLevel, k::kNextTrace, k::kNextMessage,  k::kDumpLevel,
    k::kHookProgram, k::kHookPid,    k::kHostInfo,  k::kReport,       k::kLocalAddress,
};

// The component and its server for the whole run, in a directory of the run's own.
class Served {
 public:
  Served() : component_({}), server_(&component_) {
    std::string pattern = "/tmp/qvt-kernel-fuzz-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    dir_ = pattern;
    std::string error;
    if (!server_.Start(socket(), &error)) std::abort();
  }
  ~Served() {
    server_.Stop();
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  k::Component& component() { return component_; }
  std::string socket() const { return dir_ + "/qvtsys.sock"; }

 private:
  std::string dir_;
  k::Component component_;
  k::Server server_;
};

// The argument size a code wants, or none to fit.
std::size_t FittedSize(const k::CodeInfo& info, std::size_t size) {
  switch (info.argument) {
    case k::Argument::kNone:
      return 0;
    case k::Argument::kValue:
      return 4;
    case k::Argument::kName:
      return size > k::kNameChars ? k::kNameChars : size;
    case k::Argument::kBlock:
      return kCommonVectorSize;
    case k::Argument::kRpc:
      return size;
  }
  return size;
}

void CallDirectly(k::Component& component, const std::uint8_t* data, std::size_t size) {
  if (size == 0) return;
  const std::uint8_t pick = data[0];
  std::vector<std::uint8_t> in(data + 1, data + size);
  std::uint32_t code = 0;
  if ((pick & 0x7F) < std::size(kCodes)) {
    code = kCodes[pick & 0x7F];
  } else if (in.size() >= 4) {
    code = qvt::LoadLittle32(in.data());
    in.erase(in.begin(), in.begin() + 4);
  }
  const k::CodeInfo* info = k::FindCode(code);
  if (info != nullptr && (pick & 0x80) != 0) in.resize(FittedSize(*info, in.size()));
  std::vector<std::uint8_t> out(7, 0xEE);
  const int result = component.Call(code, in, &out);
  if (result == 101) {
    if (!out.empty()) std::abort();
    return;
  }
  if (result != 100 || info == nullptr) std::abort();
  const std::size_t expected = code == k::kRpc ? k::kRpcHeaderImageSize : info->output;
  if (out.size() != expected) std::abort();
}

void CallOnTheSocket(const std::string& path, const std::uint8_t* data, std::size_t size) {
  qvt::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  // The server may close before it has taken everything; what it took decides.
  qvt::SendAll(fd.get(), data, size, qvt::DeadlineIn(2s));
  shutdown(fd.get(), SHUT_WR);
  // Every answer of the component is far smaller.
  std::vector<std::uint8_t> reply(64 * 1024);
  std::size_t got = 0;
  const qvt::IoResult r =
      qvt::ReceiveAll(fd.get(), reply.data(), reply.size(), qvt::DeadlineIn(5s), 0, &got);
  if (r == qvt::IoResult::kTimedOut || r == qvt::IoResult::kDone) std::abort();

  const std::optional<k::Frame> call =
      size >= k::kFrameSize ? k::DecodeRequestFrame(data) : std::nullopt;
  const bool whole = call && size - k::kFrameSize >= call->length;
  if (!whole) {
    if (got != 0) std::abort();
    return;
  }
  if (got < k::kFrameSize) std::abort();
  const std::optional<k::Frame> answer = k::DecodeReplyFrame(reply.data());
  if (!answer || got != k::kFrameSize + answer->length) std::abort();
  const auto result = static_cast<std::int32_t>(answer->word);
  if (result != 100 && result != 101) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static COMMONVECTOR cv = [] {
    COMMONVECTOR block{};
    std::strcpy(block.MarlinPath, "/nonexistent/qvt-fuzz/");
    block.OSInfo = kOsFamilyLinux << 10;
    return block;
  }();
  pCommonVector = &cv;
  static Served served;
  CallDirectly(served.component(), data, size);
  CallOnTheSocket(served.socket(), data, size);
  return 0;
}
