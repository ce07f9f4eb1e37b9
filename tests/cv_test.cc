#include "common/cv.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <string>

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
  ~SharedBlockTest() override { shm_unlink(("/" + name_).c_str()); }

  static std::string Unique() {
    static int counter = 0;
    return std::to_string(++counter);
  }
  void SetTraceLevel(int level) {
    WriteFile(dir_ / "qvt.ini", "[NET]\nPath=" + dir_.path() +
                                    "\nTraceLevel=" + std::to_string(level) + "\nMINBUILD=16\n");
  }
  std::unique_ptr<Child> Probe(bool hold) {
    std::vector<std::string> argv = {CV_PROBE_PATH};
    if (hold) argv.push_back("hold");
    return std::make_unique<Child>(
        argv, std::vector<std::string>{"QVT_CV_NAME=" + name_, "QVT_INI=" + (dir_ / "qvt.ini"),
                                       "XDG_STATE_HOME=" + (dir_ / "state")});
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

TEST_F(SharedBlockTest, BlockIsOwnerOnly) {
  auto holder = Probe(true);
  EXPECT_EQ(holder->ReadLine().substr(0, 9), "created=1");
  struct stat st;
  ASSERT_EQ(stat(("/dev/shm/" + name_).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, static_cast<off_t>(kCommonVectorSize));
}

TEST_F(SharedBlockTest, BlockOpenToOthersIsRefused) {
  int fd = shm_open(("/" + name_).c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  fchmod(fd, 0666);
  close(fd);
  auto probe = Probe(false);
  EXPECT_EQ(probe->ReadLine(), "unmapped");
  EXPECT_EQ(probe->Wait(), 1);
  EXPECT_NE(ReadFile(dir_ / "state/qvt/qvt.log")
                .find("belongs to another user or is open to others (mode 666)"),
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
