#include "Common/Log.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Common/Error.h"
#include "Common/Utils.h"

using namespace Common;

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/dravel-log-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

Platform::TDateTime Stamp() {
  Platform::TDateTime t = 0;
  Platform::TryEncodeDateTime({2009, 11, 5, 14, 7, 9, 0}, t);
  return t;
}

}  // namespace

TEST(LogTest, FileNames) {
  EXPECT_EQ(DriveLogFileName("/logs/", "jdoe", Stamp()), "/logs/jdoe-2009-11-05-14-07-09.log");
  EXPECT_EQ(BackupLogFileName("/logs", "jdoe", Stamp()), "/logs/Backup-jdoe-2009-11-05-14-07-09.log");
  // A name never leads out of the log folder.
  EXPECT_EQ(DriveLogFileName("/logs/", "../../etc/x", Stamp()), "/logs/.._.._etc_x-2009-11-05-14-07-09.log");
  EXPECT_EQ(DriveLogFileName("/logs/", std::string("a\0/../b", 7), Stamp()), "/logs/a-2009-11-05-14-07-09.log");
}

TEST(LogTest, OpenWritesSeparatorThenLines) {
  TempDir dir;
  TLogFile log;
  int32_t code = 0;
  std::string message;
  std::string name = DriveLogFileName(dir.path(), "jdoe", Stamp());
  ASSERT_TRUE(log.Open(name, code, message)) << message;
  log.Log("Drive initialization started");
  log.LogFmt("Error %.8x: %s (%d)", {0x20706, "Failed to send file", -3});
  std::string text = ReadAll(name);  // no buffering: every line is in the file already
  std::vector<std::string> lines = SplitLines(text);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("======================== ", 0), 0u);
  EXPECT_EQ(lines[0].substr(lines[0].size() - 25), " ========================");
  EXPECT_EQ(lines[1], "Drive initialization started");
  EXPECT_EQ(lines[2], "Error 00020706: Failed to send file (-3)");
  EXPECT_NE(text.find("started\r\n"), std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // logs hold server conversations
  log.Close();
  log.Log("after close");
  EXPECT_EQ(ReadAll(name), text);
}

TEST(LogTest, ReopeningTheSameNameEmptiesTheFile) {
  TempDir dir;
  std::string name = dir.path() + "/same.log";
  int32_t code = 0;
  std::string message;
  {
    TLogFile first;
    ASSERT_TRUE(first.Open(name, code, message));
    first.Log("from the first mount");
  }
  TLogFile second;
  ASSERT_TRUE(second.Open(name, code, message));
  EXPECT_EQ(ReadAll(name).find("first"), std::string::npos);
}

TEST(LogTest, MissingFolderFailsWith0x301) {
  TLogFile log;
  int32_t code = 0;
  std::string message;
  EXPECT_FALSE(log.Open("/nonexistent-dravel-folder/x.log", code, message));
  EXPECT_EQ(code, 0x301);
  EXPECT_EQ(message, "Failed to open log file (No such file or directory)");
  EXPECT_FALSE(log.LogOpen());
  log.Log("nothing happens");
  log.LogSeparator();
}

TEST(LogTest, LinesFromManyThreadsStayWhole) {
  TempDir dir;
  std::string name = dir.path() + "/threads.log";
  TLogFile log;
  int32_t code = 0;
  std::string message;
  ASSERT_TRUE(log.Open(name, code, message));
  const int kThreads = 4, kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      std::string body(200, char('a' + t));
      for (int i = 0; i < kLines; ++i) log.LogFmt("%d:%s", {t, body});
    });
  for (auto& th : threads) th.join();
  std::vector<std::string> lines = SplitLines(ReadAll(name));
  ASSERT_EQ(lines.size(), size_t(1 + kThreads * kLines));
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_EQ(l.size(), 202u) << l;
    int t = l[0] - '0';
    EXPECT_EQ(l.find_first_not_of(char('a' + t), 2), std::string::npos) << l;
  }
}
