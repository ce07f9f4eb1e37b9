#include "common/cv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/settings.h"
#include "common/shm.h"
#include "diag/eventlog.h"
#include "tests/product_host.h"
#include "tests/test_util.h"

namespace {

using qvt::test::Child;
using qvt::test::ReadFile;
using qvt::test::TempDir;
using qvt::test::WriteFile;

// A product directory, a settings file and a shared block name of the test's own.
class SharedBlockTest : public ::testing::Test {
 protected:
  SharedBlockTest() : name_("qvt-test-" + std::to_string(getpid()) + "-" + Unique()) {
    mkdir((dir_ / "logs").c_str(), 0700);
    mkdir((dir_ / "config").c_str(), 0700);
    SetTraceLevel(3);
  }
  ~SharedBlockTest() override { unlink(qvt::SharedPath(name_).c_str()); }

  static std::string Unique() {
    static int counter = 0;
    return std::to_string(++counter);
  }
  void SetTraceLevel(int level) {
    WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() +
                                    "\nTraceLevel=" + std::to_string(level) + "\nMINBUILD=16\n");
  }
  std::unique_ptr<Child> Probe(bool hold) {
    return Probe(hold ? std::vector<std::string>{"hold"} : std::vector<std::string>{});
  }
  // args: "start" to map as a start of the product, "hold" to keep it mapped.
  std::unique_ptr<Child> Probe(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {CV_PROBE_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Child>(
        argv, std::vector<std::string>{"QVT_CV_NAME=" + name_, "QVT_INI=" + (dir_ / "qvt.ini"),
                                       "XDG_STATE_HOME=" + (dir_ / "state")});
  }

  // Stands in for another process of the family that holds the block's write lock.
  void HoldAsFiller(qvt::SharedBlock* block) {
    ASSERT_TRUE(qvt::OpenSharedBlock(name_, kCommonVectorSize, block));
    ASSERT_TRUE(block->created);
    ASSERT_TRUE(qvt::MapBlock(block));
  }
  // Lets go of the block as a killed process does: its locks go, its name stays.
  static void Vanish(qvt::SharedBlock* block) {
    munmap(block->view, block->size);
    close(block->fd);
    *block = qvt::SharedBlock{};
  }
  bool Named() const { return qvt::test::FileExists(qvt::SharedPath(name_)); }
  // Whether some process waits for a lock on the block (the kernel lists it with "->").
  static bool SomebodyWaitsFor(const qvt::SharedBlock& block) {
    struct stat st;
    if (fstat(block.fd, &st) != 0) return false;
    const std::string inode = ":" + std::to_string(st.st_ino) + " ";
    for (const std::string& line : Lines(ReadFile("/proc/locks"))) {
      if (line.find("->") != std::string::npos && line.find(inode) != std::string::npos) {
        return true;
      }
    }
    return false;
  }
  static std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(text.substr(start, end - start));
    }
    return lines;
  }

  TempDir dir_;
  std::string name_;
};

TEST_F(SharedBlockTest, SecondProcessSharesTheFirstsSettings) {
  auto first = Probe(true);
  EXPECT_EQ(first->ReadLine(), "created=1 TraceLevel=3 TraceRecords=250 Eye=CMNV Trailer=CMNV");
  SetTraceLevel(4);
  auto second = Probe(false);
  EXPECT_EQ(second->ReadLine(), "created=0 TraceLevel=3 TraceRecords=250 Eye=CMNV Trailer=CMNV");
  EXPECT_EQ(second->Wait(), 0);
  first->CloseInput();
  EXPECT_EQ(first->Wait(), 0);

  // Nobody maps it now: the next start reads the settings afresh.
  auto third = Probe(false);
  EXPECT_EQ(third->ReadLine(), "created=1 TraceLevel=4 TraceRecords=250 Eye=CMNV Trailer=CMNV");
  EXPECT_EQ(third->Wait(), 0);
}

TEST_F(SharedBlockTest, KilledProcessLeavesNoStaleBlock) {
  auto first = Probe(true);
  EXPECT_EQ(first->ReadLine().substr(0, 9), "created=1");
  first->Kill(SIGKILL);
  EXPECT_EQ(first->Wait(), -1);
  SetTraceLevel(5);
  auto next = Probe(false);
  EXPECT_EQ(next->ReadLine(), "created=1 TraceLevel=5 TraceRecords=250 Eye=CMNV Trailer=CMNV");
}

// A tool (qvtctrl) that finds no block fills one but leaves the log alone; only a
// start of the product begins a fresh log.
TEST_F(SharedBlockTest, OnlyAStartOfTheProductRotatesTheLog) {
  WriteFile(dir_ / "logs/qvt.log", "the resident task's log\r\n");
  for (int run = 0; run < 2; ++run) {
    auto tool = Probe(false);
    EXPECT_EQ(tool->ReadLine().substr(0, 9), "created=1");
    EXPECT_EQ(tool->Wait(), 0);
  }
  EXPECT_EQ(ReadFile(dir_ / "logs/qvt.log").rfind("the resident task's log\r\n", 0), 0u);
  EXPECT_FALSE(qvt::test::FileExists(dir_ / "logs/qvt.bak"));

  auto start = Probe(std::vector<std::string>{"start"});
  EXPECT_EQ(start->ReadLine().substr(0, 9), "created=1");
  EXPECT_EQ(start->Wait(), 0);
  EXPECT_EQ(ReadFile(dir_ / "logs/qvt.bak").rfind("the resident task's log\r\n", 0), 0u);
  EXPECT_EQ(ReadFile(dir_ / "logs/qvt.log").find("the resident task's log"), std::string::npos);
}

// A process that waited while another filled the block must not use what a filler
// that died part-way left behind.
TEST_F(SharedBlockTest, BlockWhoseFillerDiedIsFilledAgain) {
  qvt::SharedBlock filler;
  HoldAsFiller(&filler);
  std::memcpy(static_cast<COMMONVECTOR*>(filler.view)->Eye, kCommonVectorEye, 4);
  auto waiter = Probe(false);
  ASSERT_TRUE(qvt::test::Eventually([&] { return SomebodyWaitsFor(filler); }));
  Vanish(&filler);
  EXPECT_EQ(waiter->ReadLine(), "created=1 TraceLevel=3 TraceRecords=250 Eye=CMNV Trailer=CMNV");
  EXPECT_EQ(waiter->Wait(), 0);
}

// A process that had to wait, and then finds that every other holder has let go,
// makes the block anew from the settings as they are now.
TEST_F(SharedBlockTest, StarterLeftAloneReadsTheSettingsAgain) {
  qvt::SharedBlock other;
  HoldAsFiller(&other);
  {
    qvt::test::ScopedEnv ini("QVT_INI", dir_ / "qvt.ini");
    qvt::FillCommonVector(static_cast<COMMONVECTOR*>(other.view), qvt::FillOptions{});
  }
  SetTraceLevel(4);
  auto waiter = Probe(false);
  ASSERT_TRUE(qvt::test::Eventually([&] { return SomebodyWaitsFor(other); }));
  Vanish(&other);
  EXPECT_EQ(waiter->ReadLine(), "created=1 TraceLevel=4 TraceRecords=250 Eye=CMNV Trailer=CMNV");
  EXPECT_EQ(waiter->Wait(), 0);
}

// The name lives while somebody holds the block, and goes with its last holder; the
// holders letting go at the same moment still take it along.
TEST_F(SharedBlockTest, NameGoesWithTheLastHolder) {
  auto first = Probe(true);
  EXPECT_EQ(first->ReadLine().substr(0, 9), "created=1");
  auto second = Probe(true);
  EXPECT_EQ(second->ReadLine().substr(0, 9), "created=0");
  first->CloseInput();
  EXPECT_EQ(first->Wait(), 0);
  EXPECT_TRUE(Named());
  auto third = Probe(false);
  EXPECT_EQ(third->ReadLine().substr(0, 9), "created=0");  // still the second's block
  EXPECT_EQ(third->Wait(), 0);
  second->CloseInput();
  EXPECT_EQ(second->Wait(), 0);
  EXPECT_FALSE(Named());

  std::vector<std::unique_ptr<Child>> together;
  for (int i = 0; i < 4; ++i) {
    together.push_back(Probe(true));
    EXPECT_EQ(together.back()->ReadLine().substr(0, 9), i == 0 ? "created=1" : "created=0");
  }
  for (auto& holder : together) holder->CloseInput();
  for (auto& holder : together) EXPECT_EQ(holder->Wait(), 0);
  EXPECT_FALSE(Named());
}

// A process that opened the name just before its last holder removed it must not stay
// on the removed file: the next process would make a new one under the name, and the
// two would each have a block of their own.
TEST_F(SharedBlockTest, JoinerOfARemovedNameSharesWithTheNextOne) {
  qvt::SharedBlock filler;
  HoldAsFiller(&filler);
  auto waiter = Probe(true);
  ASSERT_TRUE(qvt::test::Eventually([&] { return SomebodyWaitsFor(filler); }));
  qvt::CloseBlock(&filler);  // alone with it: the name goes
  EXPECT_EQ(waiter->ReadLine().substr(0, 9), "created=1");
  EXPECT_TRUE(Named());
  auto next = Probe(false);
  EXPECT_EQ(next->ReadLine().substr(0, 9), "created=0");
  EXPECT_EQ(next->Wait(), 0);
}

// A forked child shares its parent's locks: its letting go is not the parent's.
TEST_F(SharedBlockTest, ForkedChildLeavesItsParentsBlockNamed) {
  qvt::SharedBlock block;
  ASSERT_EQ(qvt::JoinBlock(name_, kCommonVectorSize, [](const void*) { return true; }, &block),
            qvt::Joined::kFill);
  ASSERT_TRUE(qvt::ShareBlock(&block));
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    qvt::CloseBlock(&block);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(Named());
  qvt::CloseBlock(&block);
  EXPECT_FALSE(Named());
}

TEST_F(SharedBlockTest, BlockIsOwnerOnly) {
  auto holder = Probe(true);
  EXPECT_EQ(holder->ReadLine().substr(0, 9), "created=1");
  struct stat st;
  ASSERT_EQ(stat(qvt::SharedPath(name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kCommonVectorSize));
}

TEST_F(SharedBlockTest, BlockOpenToOthersIsRefused) {
  mkdir(qvt::RuntimeDirectory().c_str(), 0700);
  WriteFile(qvt::SharedPath(name_), "", 0666);
  auto probe = Probe(false);
  EXPECT_EQ(probe->ReadLine(), "unmapped");
  EXPECT_EQ(probe->Wait(), 1);
  EXPECT_NE(ReadFile(dir_ / "state/qvt/qvt.log")
                .find("Shared block of another user or open to others (mode 666): "),
            std::string::npos);
}

// The blocks live in a directory of the product's user: a name taken first in the
// world-writable /dev/shm (as any local user could) stops nothing, and a runtime
// directory that others may write is not used.
TEST_F(SharedBlockTest, BlocksLiveInADirectoryOnlyTheProductsUserWrites) {
  const int squatted = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(squatted, 0);
  fchmod(squatted, 0666);
  close(squatted);
  auto probe = Probe(false);
  EXPECT_EQ(probe->ReadLine().substr(0, 9), "created=1");
  EXPECT_EQ(probe->Wait(), 0);
  shm_unlink(("/" + name_).c_str());
  struct stat st;
  ASSERT_EQ(stat(qvt::RuntimeDirectory().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  const std::string open = dir_ / "open-run";
  mkdir(open.c_str(), 0777);
  chmod(open.c_str(), 0777);
  qvt::test::ScopedEnv runtime("QVT_RUNTIME_DIR", open);
  auto refused = Probe(false);
  EXPECT_EQ(refused->ReadLine(), "unmapped");
  EXPECT_EQ(refused->Wait(), 1);
  EXPECT_NE(ReadFile(dir_ / "state/qvt/qvt.log")
                .find("Shared block directory of another user or open to others (mode 777): "),
            std::string::npos);
}

TEST_F(SharedBlockTest, MappingInProcessSetsThePointer) {
  qvt::test::ScopedEnv name("QVT_CV_NAME", name_);
  qvt::test::ScopedEnv ini("QVT_INI", dir_ / "qvt.ini");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  COMMONVECTOR* cv = QVT_MapCommonVector();
  ASSERT_NE(cv, nullptr);
  EXPECT_EQ(pCommonVector, cv);
  EXPECT_TRUE(qvt::CommonVectorCreated());
  EXPECT_EQ(QVT_MapCommonVector(), cv);
  EXPECT_EQ(cv->TraceLevel, 3);
  EXPECT_EQ(std::string(cv->MarlinPath), dir_.path() + "/");
  qvt::UnmapCommonVector();
  EXPECT_EQ(pCommonVector, nullptr);
  ASSERT_EQ(chdir(cwd), 0);
}

// Mapping again (the engine maps at every start) keeps the event log's socket: another
// thread may be sending on it.
TEST_F(SharedBlockTest, EventSourceIsRegisteredOncePerProcess) {
  qvt::test::LogReceiver log(dir_ / "log.sock");
  qvt::test::ScopedEnv name("QVT_CV_NAME", name_);
  qvt::test::ScopedEnv ini("QVT_INI", dir_ / "qvt.ini");
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_NE(QVT_MapCommonVector(), nullptr);
  const int socket = qvt::EventSourceDescriptor();
  EXPECT_GE(socket, 0);
  ASSERT_NE(QVT_MapCommonVector(), nullptr);
  EXPECT_EQ(qvt::EventSourceDescriptor(), socket);
  qvt::UnmapCommonVector();
  EXPECT_EQ(qvt::EventSourceDescriptor(), -1);
  ASSERT_EQ(chdir(cwd), 0);
}

// qvttask lets go of its blocks when it stops: its instance word's name goes at once,
// the common vector's with its last holder (here the test).
TEST(SharedBlockNames, GoWithTheResidentTask) {
  qvt::test::ProductHost host;
  ASSERT_TRUE(host.Start());
  const std::string vector = qvt::SharedPath(qvt::CommonVectorName());
  const std::string instance = qvt::SharedPath("qvttask " + qvt::CommonVectorName());
  EXPECT_TRUE(qvt::test::FileExists(vector));
  EXPECT_TRUE(qvt::test::FileExists(instance));
  EXPECT_EQ(host.Stop(), 0);
  EXPECT_FALSE(qvt::test::FileExists(instance));
  EXPECT_TRUE(qvt::test::FileExists(vector));
  qvt::UnmapCommonVector();
  EXPECT_FALSE(qvt::test::FileExists(vector));
}

// The same for the task that runs in the background (--daemon), which nobody waits for.
TEST(SharedBlockNames, GoWithTheResidentTaskInTheBackground) {
  qvt::test::ProductHost host;
  Child start({QVTTASK_PATH, "--daemon"});
  const std::string said = start.ReadLine(10000);
  ASSERT_EQ(start.Wait(), 0) << said;
  const std::string prefix = "qvttask: serving in the background (pid ";
  ASSERT_EQ(said.substr(0, prefix.size()), prefix);
  const pid_t task = std::atoi(said.c_str() + prefix.size());
  ASSERT_GT(task, 0);
  struct Stopped {
    pid_t pid;
    bool asked = false;
    ~Stopped() {
      if (!asked) kill(pid, SIGKILL);
    }
  } stopped{task};
  const std::string vector = qvt::SharedPath(qvt::CommonVectorName());
  const std::string instance = qvt::SharedPath("qvttask " + qvt::CommonVectorName());
  EXPECT_TRUE(qvt::test::FileExists(vector));
  EXPECT_TRUE(qvt::test::FileExists(instance));
  stopped.asked = true;
  ASSERT_EQ(kill(task, SIGTERM), 0);
  EXPECT_TRUE(qvt::test::Eventually([&] {
    return !qvt::test::FileExists(vector) && !qvt::test::FileExists(instance);
  }));
}

TEST(FormatCount, RoundsAsTheProductDoes) {
  struct Case {
    std::uint32_t count, gig;
    const char* text;
  };
  const Case cases[] = {
      {0, 0, "0"},
      {10239, 0, "10239"},
      {10240, 0, "10K"},
      {10751, 0, "10K"},
      {10752, 0, "11K"},
      {10239999, 0, "10000K"},
      {10240000, 0, "10M"},
      {0, 10, "10G"},
      {511999999, 10, "10G"},
      {512000000, 10, "11G"},
      {2048000000, 0, "2000M"},
      {0, 1, "1000M"},
      {511999, 1, "1000M"},
      {512000, 1, "1001M"},
      {4294967295u, 9, "13G"},
      {0, 4294967295u, "4294967295G"},
  };
  for (const Case& c : cases) {
    char text[kFormatCountSize];
    int n = QVT_FormatCount(c.count, c.gig, text, sizeof text);
    EXPECT_STREQ(text, c.text) << c.count << " " << c.gig;
    EXPECT_EQ(n, static_cast<int>(std::strlen(c.text)));
  }
}

}  // namespace
