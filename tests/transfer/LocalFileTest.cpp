// The local-file layer's guarantees that downloads stand on: nothing
// visible changes until the commit, and then the target has the content.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/files/LocalFile.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

// The mask drops the file type and keeps the permission, set-id and sticky bits: a regular file's
// 0100640 comes back as 0640. A failed stat is recorded as a test failure and gives 0, since st
// starts zeroed.
mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

// Runs each test twice: the parameter true rules unnamed temporaries out, false allows them. The
// switch belongs to no LocalFile object, so TearDown turns it back on, or the setting would carry
// over into later tests.
class DownloadFile : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::testing::AllowUnnamedFiles(!GetParam()); }
  void TearDown() override { platform::testing::AllowUnnamedFiles(true); }
};

TEST_P(DownloadFile, CommittedWholeWithTargetsBits) {
  ScratchDir dir;
  const std::string target = dir / "a.txt";
  WriteFile(target, "old contents");
  // Bits a newly created file is unlikely to get by default, so the check for 0640 below shows
  // they were taken over from the old target.
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  {
    // The inner scope destroys the file before the directory is listed, so a temporary left behind
    // by then would show up.
    platform::LocalFile file;
    ASSERT_TRUE(file.OpenDownload(target));
    file.WriteAll("new", 3);
    EXPECT_EQ(ReadFile(target), "old contents");  // untouched until the commit
    ASSERT_TRUE(file.CommitDownload());
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.txt"});
}

// Leaving the loop body destroys the file without a commit, once over an existing target and once
// where there is none. Neither "new" nor a temporary may remain.
TEST_P(DownloadFile, UncommittedChangesNothing) {
  ScratchDir dir;
  WriteFile(dir / "keep", "mine");
  for (const char* name : {"keep", "new"}) {
    platform::LocalFile file;
    ASSERT_TRUE(file.OpenDownload(dir / name));
    file.WriteAll("partial", 7);
  }
  EXPECT_EQ(ReadFile(dir / "keep"), "mine");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep"});
}

TEST_P(DownloadFile, WithoutReplaceRefusesExistingTarget) {
  ScratchDir dir;
  const std::string target = dir / "t";
  platform::LocalFile first, second, late;
  ASSERT_TRUE(first.OpenDownload(target, false));
  // Opened before the first commit, while the target is still absent, so only its own commit can
  // notice the file that appeared since.
  ASSERT_TRUE(late.OpenDownload(target, false));
  first.WriteAll("1", 1);
  ASSERT_TRUE(first.CommitDownload());  // nothing there yet
  EXPECT_FALSE(second.OpenDownload(target, false));
  late.WriteAll("2", 1);
  EXPECT_FALSE(late.CommitDownload());  // appeared meanwhile
  EXPECT_EQ(ReadFile(target), "1");
  // All three objects are still alive here, so a temporary has to be gone after the commit, done
  // or refused, and not just after destruction.
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"t"});
}

TEST_P(DownloadFile, ByNameForAnotherWriter) {
  ScratchDir dir;
  WriteFile(dir / "old", "old");
  for (const char* name : {"old", "new"}) {
    platform::LocalFile file;
    ASSERT_TRUE(file.OpenDownload(dir / name, true, true));
    ASSERT_FALSE(file.Path().empty());
    // The handle is closed before the other writer opens the path; the commit must still work
    // afterwards and publish what was written under that name.
    ASSERT_TRUE(file.Close());
    WriteFile(file.Path(), "by name");
    ASSERT_TRUE(file.CommitDownload());
    EXPECT_EQ(ReadFile(dir / name), "by name");
  }
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"new", "old"}));
}

INSTANTIATE_TEST_SUITE_P(Temporaries, DownloadFile, ::testing::Values(false, true),
                         [](const auto& p) { return p.param ? "Named" : "Unnamed"; });

TEST(LocalFile, RefusedPlaces) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  // One object takes all the refusals in turn, so a failed open must leave it fit for the next.
  platform::LocalFile file;
  EXPECT_FALSE(file.OpenDownload(dir / "missing/x"));
  EXPECT_FALSE(file.OpenDownload(dir / "sub"));  // a directory is no target
  EXPECT_FALSE(file.OpenDownload(dir / "sub/"));
  EXPECT_FALSE(file.OpenDownload(""));
  EXPECT_FALSE(file.OpenRead(dir / "sub"));
  EXPECT_FALSE(file.OpenRead(dir / "nothing"));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sub"});
}

TEST(LocalFile, DownloadRefusedAsksWithoutLeavingAnything) {
  using platform::LocalFile;
  ScratchDir dir;
  WriteFile(dir / "file", "x");
  std::filesystem::create_directory(dir.path() / "sub");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  EXPECT_TRUE(LocalFile::DownloadRefused(dir / "no/such", true));
  EXPECT_TRUE(LocalFile::DownloadRefused(dir / "sub", true));
  EXPECT_FALSE(LocalFile::DownloadRefused(dir / "new", true));
  EXPECT_FALSE(LocalFile::DownloadRefused(dir / "file", true));
  EXPECT_TRUE(LocalFile::DownloadRefused(dir / "file", false));
  // A pipe is not opened: without a reader the open would wait for one.
  auto asked = std::async(std::launch::async, [&] { return LocalFile::DownloadRefused(dir / "fifo", true); });
  if (asked.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
    // O_NONBLOCK lets this open return at once even without a writer. Without a reader the stuck
    // thread would never finish, and wait() would hang.
    const int reader = ::open((dir / "fifo").c_str(), O_RDONLY | O_NONBLOCK);  // lets it go on
    asked.wait();
    ::close(reader);
    ADD_FAILURE() << "the pipe was opened";
  } else {
    EXPECT_FALSE(asked.get());
  }
  // "new" was asked about above but must not have been created.
  EXPECT_EQ(dir.Names(), (std::vector<std::string>{"fifo", "file", "sub"}));
}

TEST(LocalFile, ReadAndSeekBack) {
  ScratchDir dir;
  WriteFile(dir / "f", "0123456789");
  platform::LocalFile file;
  ASSERT_TRUE(file.OpenRead(dir / "f"));
  char buf[8];
  ASSERT_EQ(file.Read(buf, 8), 8u);
  // From offset 8 back to 3, so the next read asks for 8 bytes and gets the 7 that are left,
  // "3456789".
  file.SeekRelative(-5);
  ASSERT_EQ(file.Read(buf, 8), 7u);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_EQ(file.Read(buf, 8), 0u);
  // The position is 10, at the end of the file, so this would land at -90, before the start.
  EXPECT_THROW(file.SeekRelative(-100), platform::FileError);
}

}  // namespace
