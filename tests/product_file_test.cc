// The product's own files and directories, tried as another local user would: what
// such a user puts in a file's place is neither read, written, followed nor waited on,
// a replaced file leaves nothing behind, and qvttask starts only in directories that
// are the product's user's alone.
#include "common/product_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/bytes.h"
#include "common/file.h"
#include "common/infofile.h"
#include "diag/trace.h"
#include "product/kernel_log.h"
#include "product/kernel_protocol.h"
#include "product/syscall.h"
#include "rpc/control.h"
#include "rpc/rpc.h"
#include "rpc/wire.h"
#include "tests/planted.h"
#include "tests/product_host.h"
#include "tests/rpc_peers.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Count;
using qvt::test::kOtherUser;
using qvt::test::kPlantedCases;
using qvt::test::NotWaitingOn;
using qvt::test::PlantedCase;
using qvt::test::ReadFile;
using qvt::test::Refusal;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// Collects the bare names of the entries in dir and sorts them, so a test can compare a
// directory's whole content with an exact list whatever order the iterator returns entries in.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    names.push_back(entry.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// Each planted case must make every open mode (read, append, and create with truncate) fail with
// that case's errno, and the root-only secret must stay unchanged. Once the plant is removed, the
// path gives ENOENT, an O_CREAT open succeeds and returns a blocking descriptor, and a later
// O_TRUNC open empties the file.
TEST(OpenProductFile, OnlyARegularFileOfThisUser) {
  TempDir dir;
  qvt::test::RootOnlyFile secret;
  const std::string path = dir / "file";
  for (const PlantedCase& c : kPlantedCases) {
    SCOPED_TRACE(c.name);
    ASSERT_NO_FATAL_FAILURE(qvt::test::Plant(c.kind, path, secret.path(), "kept\n"));
    for (int flags : {O_RDONLY, O_WRONLY | O_APPEND, O_RDWR | O_CREAT | O_TRUNC}) {
      // errno is cleared first so the check below sees only what this call set, not a value left
      // from an earlier flag set or case.
      errno = 0;
      EXPECT_FALSE(qvt::OpenProductFile(path, flags, 0600)) << flags;
      EXPECT_EQ(errno, c.error) << flags;
    }
    // Only the other user's regular file has text of its own, and that text must survive every
    // refused open, including the one with O_TRUNC.
    if (c.kind == qvt::test::Planted::kOthersFile) {
      EXPECT_EQ(ReadFile(path), "kept\n");
    }
    EXPECT_EQ(secret.text(), secret.kText);
  }
  // Removes the last plant so the remaining checks start from an absent path.
  unlink(path.c_str());
  EXPECT_FALSE(qvt::OpenProductFile(path, O_RDONLY));
  EXPECT_EQ(errno, ENOENT);
  {
    qvt::UniqueFd made = qvt::OpenProductFile(path, O_WRONLY | O_CREAT, 0600);
    ASSERT_TRUE(made);
    EXPECT_EQ(qvt::WriteAll(made.get(), "abc", 3), qvt::IoResult::kDone);
    // The status flags must lack O_NONBLOCK, so the returned descriptor is in blocking mode.
    EXPECT_EQ(fcntl(made.get(), F_GETFL) & O_NONBLOCK, 0);
  }
  EXPECT_TRUE(qvt::OpenProductFile(path, O_WRONLY | O_TRUNC));
  EXPECT_EQ(ReadFile(path), "");
}

// DirectoryRisk returns an empty string for a directory only its owner may change, and otherwise a
// phrase giving the reason. For example, mode 0770 gives "may be written by its group (mode
// 0770)", and the sticky bit in 01777 does not stop it from counting as written by others. A
// missing path gives "", and a regular file gives "is not a directory".
TEST(DirectoryRisk, OwnerAndWhoMayWrite) {
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    std::string risk;
  };
  const Case cases[] = {
      {"owner only", 0700, 0, ""},
      {"readable by all", 0755, 0, ""},
      {"group may write", 0770, 0, "may be written by its group (mode 0770)"},
      {"all may write, sticky", 01777, 0, "may be written by others (mode 1777)"},
      {"another user's", 0700, kOtherUser, "belongs to user 65534, not to the product's user 0"},
  };
  TempDir dir;
  const std::string path = dir / "d";
  // The expected texts name user 0 as the product's user, so the effective uid must be 0; chown to
  // another user below needs that too.
  ASSERT_EQ(geteuid(), 0u) << "the cases name root as the product's user";
  for (const Case& c : cases) {
    // Removes the previous case's directory; on the first pass nothing exists and the failure is
    // ignored. chmod follows mkdir because the umask could strip bits such as group write from
    // mkdir's mode.
    rmdir(path.c_str());
    ASSERT_EQ(mkdir(path.c_str(), 0700), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    ASSERT_EQ(chown(path.c_str(), c.owner, 0), 0);
    EXPECT_EQ(qvt::DirectoryRisk(path), c.risk) << c.name;
  }
  EXPECT_EQ(qvt::DirectoryRisk(dir / "missing"), "");
  WriteFile(dir / "plain", "");
  EXPECT_EQ(qvt::DirectoryRisk(dir / "plain"), "is not a directory");
}

// A kernel component in this process with trace records waiting.
class KernelWithRecords {
 public:
  // Installs Call as the kernel direct-call hook with left_ as its context, so the product's
  // kernel requests in this process land in Call; the destructor clears the hook so later tests
  // never reach a destroyed counter.
  KernelWithRecords() { qvt::SetKernelDirectCall(Call, &left_); }
  ~KernelWithRecords() { qvt::SetKernelDirectCall(nullptr, nullptr); }
  void Refill() { left_ = kRecords; }
  int left() const { return left_; }
  static constexpr int kRecords = 3;

 private:
  // Answers only kNextTrace, and only while records remain. Each answer takes one from the counter
  // and fills a kRecordSize buffer: QVT_LOG_TRACE little-endian in the first four bytes, then the
  // text with its terminating NUL at offset 12. After Refill, left() still being 3 means no record
  // was taken.
  static int Call(void* context, std::uint32_t code, std::span<const std::uint8_t>,
                  std::vector<std::uint8_t>* out) {
    int* left = static_cast<int*>(context);
    if (code != qvt::kernel::kNextTrace || *left == 0) return QVT_SYS_NOANSWER;
    --*left;
    static constexpr char kText[] = "QVTSys:0[] a kernel record\r\n";
    out->assign(qvt::kernel::kRecordSize, 0);
    qvt::StoreLittle32(out->data(), QVT_LOG_TRACE);
    std::memcpy(out->data() + 12, kText, sizeof kText);
    return QVT_SYS_OK;
  }
  int left_ = 0;
};

// A request of this host to itself; what it handed out goes to *handedOut.
int Request(char type, std::uint8_t selector, std::string payload, std::string* handedOut) {
  // The record count is 1 when a payload is sent and 0 otherwise, and the size is the payload's
  // length.
  RpcHeader request =
      qvt::rpc::RequestHeader(static_cast<std::uint8_t>(type), payload.empty() ? 0 : 1,
                              static_cast<std::uint32_t>(payload.size()));
  request.Selector = selector;
  RpcHeader response;
  void* answer = nullptr;
  // The answer buffer is released with std::free, and its length is Count times RecSize from the
  // response header.
  const int rc =
      QVT_RPC(0, &request, payload.empty() ? nullptr : payload.data(), &response, &answer);
  if (answer != nullptr) {
    handedOut->assign(static_cast<const char*>(answer), response.Count * response.RecSize);
    std::free(answer);
  }
  return rc;
}

// Encodes the limit as its four raw bytes in host byte order; on a little-endian host, 1000
// becomes E8 03 00 00.
std::string Limit(std::uint32_t bytes) { return std::string(reinterpret_cast<char*>(&bytes), 4); }

// Every way the runtime opens a file of the product directory, against each thing
// another user might have put in the file's place.
TEST(PlantedProductFiles, AreRefusedByEveryOneWhoOpensThem) {
  qvt::test::ScopedProduct product;
  qvt::test::ScopedEnv ini("QVT_INI", product / "qvt.ini");
  product.cv().TraceLevel = 0;
  product.cv().TraceRecords = 10;
  qvt::test::RootOnlyFile secret;
  KernelWithRecords kernel;
  struct Operation {
    const char* name;
    const char* file;
    int refused;  // the result when the file is refused
    std::function<int(std::string* handedOut)> run;
    bool takesRecords;  // moves the kernel's trace records first
  };
  // The refusal result differs by operation: 2 for Get Config, -2 for Set Config and the log
  // requests, and 0 for the calls whose result is fixed or ignored.
  const Operation operations[] = {
      {"Get Config", "config/policy.cfg", 2,
       [](std::string* out) { return Request('G', 0, "", out); }, false},
      {"Set Config", "config/policy.cfg", -2,
       [](std::string* out) { return Request('S', 0, "10.1.2.3 21 6 1 0 0 0\n", out); }, false},
      {"REINIT's push of the policy", "config/policy.cfg", 0,
       [](std::string*) { return QVT_PushLocalConfig(); }, false},
      {"Get Log", "logs/qvtk.log", -2,
       [](std::string* out) { return Request('L', 'S', Limit(1000), out); }, true},
      {"Delete Log", "logs/qvtk.log", -2,
       [](std::string* out) { return Request('X', 'S', "", out); }, true},
      {"the kernel's trace records", "logs/qvtk.log", 0,
       [](std::string*) {
         QVT_WriteKernelTrace();
         return 0;
       },
       true},
      {"the product information file", "config/qvt.cfg", 0,
       [](std::string*) {
         qvt::UpdateInfoFile(true, false, qvt::Key8{});
         return 0;
       },
       false},
  };
  const std::string othersText = "0 0 255 1 0 0 0\n";
  // For each plant, the log is cleared and the kernel's records are refilled, so each run is
  // judged on its own log lines and its own record count.
  for (const Operation& op : operations) {
    const std::string path = product / op.file;
    for (const PlantedCase& c : kPlantedCases) {
      SCOPED_TRACE(std::string(op.name) + ", " + c.name);
      ASSERT_NO_FATAL_FAILURE(qvt::test::Plant(c.kind, path, secret.path(), othersText));
      product.ClearLog();
      kernel.Refill();
      std::string handedOut;
      // The run goes through NotWaitingOn, and its result must equal the operation's refusal code;
      // nothing may be handed out.
      EXPECT_EQ(NotWaitingOn(path, [&] { return op.run(&handedOut); }), op.refused);
      EXPECT_EQ(handedOut, "");
      const std::string log = product.Log();
      EXPECT_NE(log.find(Refusal(c.error, path)), std::string::npos) << log;
      // The log must not contain "root only", so no content read through a planted link reaches
      // it.
      EXPECT_EQ(log.find("root only"), std::string::npos) << log;
      EXPECT_EQ(secret.text(), secret.kText);
      struct stat st;
      // The planted thing must still be at the path and still be refused, so the refusal does not
      // consist of removing or replacing it.
      ASSERT_EQ(lstat(path.c_str(), &st), 0);
      EXPECT_EQ(qvt::ProductFileRefusal(st), c.error) << "it is still there";
      if (c.kind == qvt::test::Planted::kOthersFile) {
        EXPECT_EQ(ReadFile(path), othersText);
      }
      // Records that found no file to go to stay with the component.
      if (op.takesRecords) {
        EXPECT_EQ(kernel.left(), KernelWithRecords::kRecords);
      }
    }
    // Clears the path before the next operation, which may use the same file.
    unlink(path.c_str());
  }
}

// Writers killed half-way through a replacement of the policy file.
TEST(FileReplacement, KilledWritersLeaveNothingBehind) {
  // Each child opens a replacement, writes, then kills itself before Commit. WIFSIGNALED shows
  // that it reached raise rather than _exit(1) after a failed Open or Write. The file must still
  // read "old\n", and after one full Commit only policy.cfg may remain.
  TempDir dir;
  const std::string path = dir / "policy.cfg";
  WriteFile(path, "old\n");
  for (int i = 0; i < 3; ++i) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      qvt::FileReplacement file;
      if (file.Open(path.c_str(), 0644) && file.Write("new\n")) raise(SIGKILL);
      // _exit keeps the forked child from returning into the test framework's code and exit
      // handlers.
      _exit(1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer got as far as it should";
  }
  EXPECT_EQ(ReadFile(path), "old\n");
  qvt::FileReplacement file;
  ASSERT_TRUE(file.Open(path.c_str(), 0644));
  ASSERT_TRUE(file.Write("last\n"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(ReadFile(path), "last\n");
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"policy.cfg"});
}

// Temporary files named by processes that have died go at the next replacement;
// those of a live process, and other files, stay.
TEST(FileReplacement, RemovesTheTemporariesOfDeadProcesses) {
  // The child exits at once and is reaped, so its pid names a dead process. The parent of the test
  // process is still running, so its pid names a live one. "policy.cfg.newer" lacks the
  // pid-and-number form, and only the dead process's temporary may be removed.
  TempDir dir;
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(0);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  const std::string dead = "policy.cfg.new" + std::to_string(child) + ".0";
  const std::string live = "policy.cfg.new" + std::to_string(getppid()) + ".3";
  for (const std::string& name : {dead, live, std::string("policy.cfg.newer")}) {
    WriteFile(dir / name, "left behind\n");
  }
  qvt::FileReplacement file;
  ASSERT_TRUE(file.Open((dir / "policy.cfg").c_str(), 0644));
  ASSERT_TRUE(file.Write("policy\n"));
  ASSERT_TRUE(file.Commit());
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"policy.cfg", live, "policy.cfg.newer"}));
}

// A pipe put in the policy file's place holds up no worker of the product port, and
// qvttask still stops when told to. The requests come from an administrator on another
// host, who logs on with a system user's password (made for the test, as root).
TEST(QvttaskFiles, PipeForThePolicyFileHoldsUpNoWorkerNorTheStop) {
  qvt::test::SystemUser admin("qvtfifo");
  if (!admin.made()) GTEST_SKIP() << "needs root and useradd to make a user of its own";
  qvt::test::ProductHost host("RpcDeadline=2");
  ASSERT_TRUE(host.StartAsOtherHost());
  // Makes the created user the administrator, so its credentials pass and the request reaches the
  // policy file.
  std::strcpy(host.cv().AdminUserID, admin.name().c_str());
  const std::string path = host / "config/policy.cfg";
  // A FIFO at the policy path: opening it for reading would block until a writer appears.
  ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
  std::atomic<int> refused{0};
  std::vector<std::thread> requesters;
  // Eight concurrent Get Config requests to the other host's loopback address must each get 2 and
  // log exactly one EINVAL refusal for the path, and Stop must still return 0.
  for (int i = 0; i < 8; ++i) {
    requesters.emplace_back([&] {
      RpcHeader request = qvt::rpc::RequestHeader('G', 0, 0);
      qvt::rpc::SetCredentials(&request, admin.name().c_str(), admin.password().c_str());
      RpcHeader response;
      void* answer = nullptr;
      if (QVT_RPC(qvt::test::Loopback(qvt::test::ProductHost::kOtherHost), &request, nullptr,
                  &response, &answer) == 2) {
        ++refused;
      }
      std::free(answer);
    });
  }
  for (std::thread& t : requesters) t.join();
  EXPECT_EQ(refused, 8);
  EXPECT_EQ(Count(host.Log(), Refusal(EINVAL, path)), 8) << host.Log();
  EXPECT_EQ(host.Stop(), 0);
}

// qvttask starts only where other users cannot change the product's files; with
// AllowSharedDirectories it starts and warns.
TEST(QvttaskStart, DirectoriesOthersMayChangeStopTheStart) {
  // For each case, with and without AllowSharedDirectories, a fresh host has one directory
  // spoiled. Start succeeds only when shared directories are allowed, and the log holds exactly
  // one message of code 0071, W when allowed and E when refused. Stop returns 0 after a start and
  // 1 after a refusal.
  struct Case {
    const char* name;
    const char* dir;  // under the product directory
    std::function<int(const std::string&)> spoil;
    const char* risk;
  };
  const Case cases[] = {
      {"product directory writable by all", "", [](auto& d) { return chmod(d.c_str(), 0777); },
       "may be written by others (mode 0777)"},
      {"logs/ writable by its group", "logs", [](auto& d) { return chmod(d.c_str(), 0770); },
       "may be written by its group (mode 0770)"},
      {"config/ of another user", "config",
       [](auto& d) { return chown(d.c_str(), kOtherUser, kOtherUser); }, "belongs to user 65534"},
  };
  for (bool allowShared : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (allowShared ? ", allowed" : ""));
      qvt::test::ProductHost host(allowShared ? "AllowSharedDirectories=1" : "");
      // An empty c.dir gives the product directory with a trailing slash, the same form the
      // expected message names.
      const std::string dir = host.dir() + "/" + c.dir;
      ASSERT_EQ(c.spoil(dir), 0);
      EXPECT_EQ(host.Start(), allowShared);
      const std::string message = std::string(allowShared ? "QVT_W_0071" : "QVT_E_0071") +
                                  " The directory '" + dir + "' " + c.risk;
      EXPECT_EQ(Count(host.Log(), message), 1) << host.Log();
      EXPECT_EQ(host.Stop(), allowShared ? 0 : 1);
    }
  }
}

}  // namespace
