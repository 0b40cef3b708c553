// dravel-cli and dravel-check over FTP against a stock ProFTPD, TLS (the
// default) and plain, and a server without mod_copy (no copy command at all):
// a backup, a second backup after changes, a check of the repository and a
// restore, compared file by file with the source.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <sstream>

#include "tests/support/Proftpd.h"

using TestSupport::TProftpd;
namespace fs = std::filesystem;

namespace {

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteAll(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

std::string RandomText(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = char(gen() >> 13);
  return s;
}

// Every regular file below Root by its path relative to Root, with its bytes.
std::map<std::string, std::string> Tree(const fs::path& Root) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(Root))
    if (e.is_regular_file()) out[fs::relative(e.path(), Root).string()] = ReadAll(e.path());
  return out;
}

int RunCommand(const std::string& command, std::string& output) {
  char name[] = "/tmp/dravel-proftpd-cli-XXXXXX";
  int fd = mkstemp(name);
  close(fd);
  int status = std::system((command + " >'" + name + "' 2>&1").c_str());
  output = ReadAll(name);
  fs::remove(name);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct TRoute {
  const char* Name;
  bool Tls;
  bool CopyModule;
};

class ProftpdEndToEnd : public ::testing::TestWithParam<TRoute> {
 protected:
  void SetUp() override {
    if (std::string why = TProftpd::Unavailable(); !why.empty()) GTEST_SKIP() << why;
    TestSupport::TProftpdOptions options;
    options.CopyModule = GetParam().CopyModule;
    server_ = std::make_unique<TProftpd>(options);
    setenv("SELVO_FTP_HOST", "127.0.0.1", 1);
    setenv("SELVO_FTP_PORT", std::to_string(server_->Port()).c_str(), 1);
    setenv("SELVO_CA_FILE", server_->CaFile().c_str(), 1);
    setenv("SELVO_USER", "alice", 1);
    setenv("SELVO_PASSWORD", "secret", 1);
    char pattern[] = "/tmp/dravel-e2e-XXXXXX";
    work_ = mkdtemp(pattern);
  }
  void TearDown() override {
    if (!work_.empty()) fs::remove_all(work_);
  }
  std::string Account() const { return std::string("--ftp --station PC1") + (GetParam().Tls ? "" : " --plain"); }
  // The backups keep their task logs.
  std::string Logged() const { return Account() + " --log-folder '" + (work_ / "logs").string() + "'"; }
  // Every task log written so far, one after the other.
  std::string Logs() const {
    std::string all;
    if (fs::is_directory(work_ / "logs"))
      for (auto& e : fs::directory_iterator(work_ / "logs")) all += ReadAll(e.path());
    return all;
  }
  std::unique_ptr<TProftpd> server_;
  fs::path work_;
};

TEST_P(ProftpdEndToEnd, BackupTwiceCheckAndRestoreFileByFile) {
  const fs::path source = work_ / "Documents";
  for (int i = 0; i < 150; ++i)
    WriteAll(source / ("lettres/l" + std::to_string(i) + ".txt"), "lettre " + std::to_string(i) + "\n");
  WriteAll(source / "photos/grande.raw", RandomText(3 * 1048576 + 11, 3));
  WriteAll(source / "vide.txt", "");
  WriteAll(source / "nom avec  espaces.txt", "espaces");

  std::string out;
  ASSERT_EQ(RunCommand(std::string(DRAVEL_CLI) + " " + Logged() + " backup '" + source.string() + "'", out), 0) << out;
  // Changes for the second backup: a changed, a new, a removed file.
  WriteAll(source / "lettres/l7.txt", "changée");
  WriteAll(source / "nouveau.bin", RandomText(70000, 4));
  fs::remove(source / "lettres/l8.txt");
  ASSERT_EQ(RunCommand(std::string(DRAVEL_CLI) + " " + Logged() + " backup '" + source.string() + "'", out), 0) << out;
  // The second backup extends the indexes: by a copy on the server, or
  // without a copy command by an upload of their whole new content.
  const std::string logs = Logs();
  EXPECT_EQ(logs.find("The server has no copy command") != std::string::npos, !GetParam().CopyModule) << logs;
  if (!GetParam().CopyModule) {
    EXPECT_NE(logs.find("without a server copy"), std::string::npos) << logs;
  }
  ASSERT_EQ(RunCommand(std::string(DRAVEL_CHECK) + " " + Account(), out), 0) << out;
  EXPECT_TRUE(fs::is_directory(server_->Home() + "/.Backup2")) << "the repository is on the server";

  const fs::path restored = work_ / "restored";
  fs::create_directories(restored);
  ASSERT_EQ(RunCommand(std::string(DRAVEL_CLI) + " " + Account() + " restore --to '" + restored.string() + "'", out), 0)
      << out;
  // The saved folder reappears below the target, under its own name.
  fs::path root;
  for (auto& e : fs::recursive_directory_iterator(restored))
    if (e.is_directory() && e.path().filename() == "Documents") root = e.path();
  ASSERT_FALSE(root.empty()) << out;
  const auto want = Tree(source), got = Tree(root);
  EXPECT_EQ(got.size(), want.size());
  for (const auto& [path, bytes] : want) {
    auto it = got.find(path);
    ASSERT_NE(it, got.end()) << path;
    EXPECT_TRUE(it->second == bytes) << path;
  }
}

// A restore downloads pieces without asking their size (the hive index holds
// it). Pieces changed on the server behind the engine's back, cut short, grown
// or gone, are still found out: their files are listed as errors and not
// written, and every other file comes back.
TEST_P(ProftpdEndToEnd, PiecesChangedOnTheServerListTheirFilesAndTheRestGoesOn) {
  const fs::path source = work_ / "Documents";
  for (int i = 0; i < 12; ++i) WriteAll(source / ("sain" + std::to_string(i) + ".txt"), RandomText(5000 + i, 10 + i));
  const std::string shortened = RandomText(7000, 1), grown = RandomText(8000, 2), big = RandomText(3 * 1048576, 3);
  WriteAll(source / "coupe.bin", shortened);
  WriteAll(source / "allonge.bin", grown);
  WriteAll(source / "grand.bin", big);
  std::string out;
  ASSERT_EQ(RunCommand(std::string(DRAVEL_CLI) + " " + Account() + " backup '" + source.string() + "'", out), 0) << out;
  // Each piece file holds a block of its file: find the three by their bytes.
  int changed = 0;
  for (auto& e : fs::recursive_directory_iterator(server_->Home() + "/.Backup2")) {
    if (!e.is_regular_file() || e.path().filename() == "Index") continue;
    const std::string bytes = ReadAll(e.path());
    if (bytes == shortened) {
      WriteAll(e.path(), bytes.substr(0, 6000));
      ++changed;
    } else if (bytes == grown) {
      WriteAll(e.path(), bytes + "more");
      ++changed;
    } else if (bytes == big.substr(1048576, 1048576)) {
      fs::remove(e.path());
      ++changed;
    }
  }
  ASSERT_EQ(changed, 3);
  const fs::path restored = work_ / "restored";
  fs::create_directories(restored);
  EXPECT_NE(RunCommand(std::string(DRAVEL_CLI) + " " + Account() + " restore --to '" + restored.string() + "'", out), 0)
      << out;
  fs::path root;
  for (auto& e : fs::recursive_directory_iterator(restored))
    if (e.is_directory() && e.path().filename() == "Documents") root = e.path();
  ASSERT_FALSE(root.empty()) << out;
  const auto got = Tree(root);
  for (const char* name : {"coupe.bin", "allonge.bin", "grand.bin"}) EXPECT_FALSE(got.count(name)) << name;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "sain" + std::to_string(i) + ".txt";
    ASSERT_TRUE(got.count(name)) << name << "\n" << out;
    EXPECT_EQ(got.at(name), RandomText(5000 + i, 10 + i)) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Routes, ProftpdEndToEnd,
                         ::testing::Values(TRoute{"tls", true, true}, TRoute{"plain", false, true},
                                           TRoute{"tls_without_copy", true, false}),
                         [](const auto& info) { return std::string(info.param.Name); });

}  // namespace
