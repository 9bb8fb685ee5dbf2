// The local-file layer's guarantees that downloads stand on: a temporary
// file beside the target, committed in one step or gone.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "platform/LocalFile.h"
#include "tests/transfer/TransferTestUtil.h"

namespace {

using transfertest::ReadFile;
using transfertest::ScratchDir;
using transfertest::WriteFile;

mode_t Mode(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(LocalFile, TempBesideTargetIsCommittedWholeWithTargetsBits) {
  ScratchDir dir;
  const std::string target = dir / "a.txt";
  WriteFile(target, "old contents");
  ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
  {
    platform::LocalFile file;
    ASSERT_TRUE(file.CreateTempBeside(target));
    EXPECT_EQ(std::filesystem::path(file.Path()).parent_path(), dir.path());
    file.WriteAll("new", 3);
    EXPECT_EQ(ReadFile(target), "old contents");  // untouched until the commit
    ASSERT_TRUE(file.CommitTo(target));
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(Mode(target), 0640u);
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"a.txt"});
}

TEST(LocalFile, UncommittedTempIsRemoved) {
  ScratchDir dir;
  const std::string target = dir / "keep";
  WriteFile(target, "mine");
  {
    platform::LocalFile file;
    ASSERT_TRUE(file.CreateTempBeside(target));
    file.WriteAll("partial", 7);
  }
  EXPECT_EQ(ReadFile(target), "mine");
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"keep"});
}

TEST(LocalFile, CommitWithoutReplaceRefusesExistingTarget) {
  ScratchDir dir;
  const std::string target = dir / "t";
  platform::LocalFile fresh;
  ASSERT_TRUE(fresh.CreateTempBeside(target));
  fresh.WriteAll("1", 1);
  ASSERT_TRUE(fresh.CommitTo(target, false));  // nothing there yet
  platform::LocalFile second;
  ASSERT_TRUE(second.CreateTempBeside(target));
  second.WriteAll("2", 1);
  EXPECT_FALSE(second.CommitTo(target, false));
  EXPECT_EQ(ReadFile(target), "1");
}

TEST(LocalFile, RefusedPlaces) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "sub");
  platform::LocalFile file;
  EXPECT_FALSE(file.CreateTempBeside(dir / "missing/x"));
  EXPECT_FALSE(file.CreateTempBeside(dir / "sub"));  // a directory is no target
  EXPECT_FALSE(file.CreateTempBeside(""));
  EXPECT_FALSE(file.OpenRead(dir / "sub"));
  EXPECT_FALSE(file.OpenRead(dir / "nothing"));
  EXPECT_EQ(dir.Names(), std::vector<std::string>{"sub"});
}

TEST(LocalFile, ReadAndSeekBack) {
  ScratchDir dir;
  WriteFile(dir / "f", "0123456789");
  platform::LocalFile file;
  ASSERT_TRUE(file.OpenRead(dir / "f"));
  char buf[8];
  ASSERT_EQ(file.Read(buf, 8), 8u);
  file.SeekRelative(-5);
  ASSERT_EQ(file.Read(buf, 8), 7u);
  EXPECT_EQ(std::string(buf, 7), "3456789");
  EXPECT_EQ(file.Read(buf, 8), 0u);
  EXPECT_THROW(file.SeekRelative(-100), platform::FileError);
}

}  // namespace
