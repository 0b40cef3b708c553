// The menu logic of the file-manager extension against the tray program's
// real socket side (TrayRig.h): which items a selection gets, that nothing is
// offered or written for paths off the drives, the one-second bound when the
// tray program is missing or silent, and the checks on whom it talks to.
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "dvpub/ContextMenu.h"
#include "tests/dvpub/TrayRig.h"
#include "tests/support/TestProcess.h"

using namespace dvpub;
using DvpubTest::OffThread;

namespace {

class DvpubMenu : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Start()); }

  // The items a selection gets, as a file manager asks for them.
  std::vector<TMenuItem> Query(const std::vector<std::string>& Paths, int32_t* Result = nullptr) {
    return OffThread([&] {
      TDravelContextMenu menu;
      menu.Initialize(Paths);
      std::vector<TMenuItem> items;
      const int32_t result = menu.QueryContextMenu(items);
      if (Result) *Result = result;
      return items;
    });
  }

  DvpubTest::TTrayRig rig{"/DravelDataMapping-dvpub-test-" + std::to_string(::getpid())};
};

bool BlockTextsEmpty() {
  const Common::TSharedBlock& b = *Common::SharedBlock;
  for (int i = 0; i < 2; ++i)
    if (b.Caption[i][0] || b.HelpText[i][0] || b.Verb[i][0]) return false;
  return true;
}

}  // namespace

TEST_F(DvpubMenu, ItemsFollowWhatTheSelectionIs) {
  const std::string drive = rig.MountRoot + "/S";
  struct Case {
    std::string Path;
    std::vector<std::string> Captions, Verbs, Helps;
  };
  const Case cases[] = {
      {drive + "/Dossier",
       {"Publier sur Selvo", "Partager sur Selvo"},
       {"PublishOnSelvo", "ShareOnSelvo"},
       {"Publie le répertoire sur votre compte Selvo", "Partage le répertoire avec d'autres utilisateurs de Selvo"}},
      {drive + "/Dossier/a.txt", {"Publier sur Selvo"}, {"PublishOnSelvo"}, {"Publie le fichier sur votre compte Selvo"}},
      // The drive's root, a letter without an active drive, and a path off the drives.
      {drive, {}, {}, {}},
      {rig.MountRoot + "/T/Dossier", {}, {}, {}},
      {rig.Root + "/elsewhere/b.txt", {}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path);
    std::memset(Common::SharedBlock, 0, sizeof(Common::TSharedBlock));
    int32_t result = 0;
    const std::vector<TMenuItem> items = Query({c.Path}, &result);
    ASSERT_EQ(items.size(), c.Captions.size());
    EXPECT_EQ(result, c.Captions.empty() ? kFail : int32_t(c.Captions.size()));
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_EQ(items[i].Caption, c.Captions[i]);
      EXPECT_EQ(items[i].Verb, c.Verbs[i]);
      EXPECT_EQ(items[i].HelpText, c.Helps[i]);
    }
    // The tray got the path; for no items it wrote no text into the block.
    const auto requests = rig.TakeRequests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0], std::make_pair(kContextMenuQuery, c.Path));
    if (c.Captions.empty()) {
      EXPECT_TRUE(BlockTextsEmpty());
    }
  }
  // Nothing was made on the drive or beside it.
  size_t entries = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(rig.MountRoot);
       it != std::filesystem::recursive_directory_iterator(); ++it)
    ++entries;
  EXPECT_EQ(entries, 3u);  // S, S/Dossier, S/Dossier/a.txt
}

TEST_F(DvpubMenu, SeveralOrNoSelectedItemsGetNoneWithoutAsking) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  int32_t result = 0;
  EXPECT_TRUE(Query({folder, folder + "/a.txt"}, &result).empty());
  EXPECT_EQ(result, kFail);
  EXPECT_TRUE(Query({}, &result).empty());
  EXPECT_EQ(result, kFail);
  EXPECT_TRUE(rig.TakeRequests().empty());
}

TEST_F(DvpubMenu, PathsOfTheBlockLengthAndLongerAreAsked) {
  // Exactly 260 characters: fits the block's Path cell with its zero.
  std::string path = rig.MountRoot + "/S/";
  path += std::string(260 - path.size(), 'd');
  ASSERT_EQ(path.size(), 260u);
  std::filesystem::create_directories(path);
  EXPECT_EQ(Query({path}).size(), 2u);
  EXPECT_EQ(Common::ReadBlockText(Common::SharedBlock->Path, sizeof Common::SharedBlock->Path), path);
  // Longer paths travel on the socket only; the block's cell is left empty, never cut.
  const std::string longer = path + "/" + std::string(200, 'e');
  std::filesystem::create_directories(longer);
  EXPECT_EQ(Query({longer}).size(), 2u);
  EXPECT_STREQ(Common::SharedBlock->Path, "");
  EXPECT_EQ(rig.TakeRequests().back().second, longer);
}

TEST_F(DvpubMenu, InvokeSendsTheOfferedRequestOnlyAndRefusesVerbs) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  const std::string file = folder + "/a.txt";
  struct Case {
    std::string Path;
    TInvokeCommandInfo Info;
    int32_t Result;
    uint32_t Sent;  // 0: nothing sent after the query
  };
  const Case cases[] = {
      {file, {nullptr, 0}, kOk, kPublishMessage},
      {folder, {nullptr, 1}, kOk, kShareMessage},
      {file, {nullptr, 1}, kFail, 0},              // share is not offered for a file
      {folder, {"PublishOnSelvo", 0}, kFail, 0},   // a verb string
      {folder, {"ShareOnSelvo", 1}, kFail, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Path + " " + std::to_string(c.Info.Index) + (c.Info.Verb ? c.Info.Verb : ""));
    const int32_t result = OffThread([&] {
      TDravelContextMenu menu;
      menu.Initialize({c.Path});
      std::vector<TMenuItem> items;
      menu.QueryContextMenu(items);
      return menu.InvokeCommand(c.Info);
    });
    EXPECT_EQ(result, c.Result);
    const auto requests = rig.TakeRequests();
    ASSERT_EQ(requests.size(), c.Sent ? 2u : 1u);
    if (c.Sent) {
      EXPECT_EQ(requests[1], std::make_pair(c.Sent, c.Path));
    }
  }
  // Without a query first nothing was offered: nothing is sent.
  EXPECT_EQ(OffThread([&] {
              TDravelContextMenu menu;
              menu.Initialize({file});
              return menu.InvokeCommand({nullptr, 0});
            }),
            kFail);
  EXPECT_TRUE(rig.TakeRequests().empty());
}

TEST_F(DvpubMenu, NoTrayProgramOrASilentOneGivesNoItemsWithinASecond) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  rig.Stop();
  // Nobody listens: the socket is gone.
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Query({folder}).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));

  // A socket that takes connections into its backlog and never answers.
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strcpy(address.sun_path, rig.SocketPath().c_str());
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(silent, 1), 0);
  for (int round = 0; round < 3; ++round) {  // the backlog fills up: connecting waits too
    start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Query({folder}).empty());
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(900));
    EXPECT_LT(took, std::chrono::milliseconds(1300));
  }
  ::close(silent);

  // A file manager of a user who does not run the tray program leaves no
  // shared block behind.
  Common::CloseSharedBlock();
  const std::string unused = "/DravelDataMapping-dvpub-unused-" + std::to_string(::getpid());
  ::unlink(rig.SocketPath().c_str());
  EXPECT_EQ(OffThread([&] {
              TDravelContextMenu menu({"", 1000, unused});
              menu.Initialize({folder});
              std::vector<TMenuItem> items;
              return menu.QueryContextMenu(items);
            }),
            kFail);
  EXPECT_LT(::shm_open(unused.c_str(), O_RDONLY, 0), 0);
  EXPECT_EQ(errno, ENOENT);
}

TEST_F(DvpubMenu, OnlyTheUsersOwnPrivateSocketIsAsked) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  const std::string socketFolder = rig.Runtime + "/dravel";
  // A folder others may enter.
  ASSERT_EQ(::chmod(socketFolder.c_str(), 0755), 0);
  EXPECT_TRUE(Query({folder}).empty());
  ASSERT_EQ(::chmod(socketFolder.c_str(), 0700), 0);
  EXPECT_TRUE(rig.TakeRequests().empty());
  EXPECT_EQ(Query({folder}).size(), 2u);
  rig.TakeRequests();

  // A program of another user listening where the tray would.
  if (::getuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  rig.Stop();
  const uid_t nobody = 65534;
  ASSERT_EQ(::chown(socketFolder.c_str(), nobody, nobody), 0);
  ASSERT_EQ(::chmod(rig.Root.c_str(), 0711), 0);  // the other user passes through to its folder
  ASSERT_EQ(::chmod(rig.Runtime.c_str(), 0711), 0);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(nobody) != 0 || ::setuid(nobody) != 0) ::_exit(1);
    const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, rig.SocketPath().c_str());
    if (::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(s, 4) != 0) ::_exit(1);
    (void)!::write(ready[1], "r", 1);
    // Answers "2" to anyone, for at most 5 s.
    for (int i = 0; i < 50; ++i) {
      pollfd p{s, POLLIN, 0};
      if (::poll(&p, 1, 100) > 0) {
        const int c = ::accept(s, nullptr, nullptr);
        const uint32_t two = 2;
        (void)!::write(c, &two, 4);
        ::close(c);
      }
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char byte = 0;
  const ssize_t got = ::read(ready[0], &byte, 1);
  ::close(ready[0]);
  ASSERT_EQ(got, 1) << "the other user's program could not listen";
  // The place looks right again (the user's folder, 0700, the user's socket): only the peer differs.
  ASSERT_EQ(::chown(socketFolder.c_str(), ::getuid(), ::getgid()), 0);
  ASSERT_EQ(::chown(rig.SocketPath().c_str(), ::getuid(), ::getgid()), 0);
  std::string error;
  uint32_t answer = 7;
  EXPECT_FALSE(SendRequest({}, kContextMenuQuery, folder, answer, &error));
  EXPECT_EQ(answer, 0u);
  EXPECT_NE(error.find("not this user's"), std::string::npos) << error;
  EXPECT_TRUE(Query({folder}).empty());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// The command of the action files, as a file manager runs it: another
// process, so the tray side writes into the user's own shared block.
class DvpubCommand : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(rig.Start()); }
  DvpubTest::TTrayRig rig{Common::SharedBlockName()};
};

TEST_F(DvpubCommand, ExitStatusAndOutputFollowTheItems) {
  const std::string folder = rig.MountRoot + "/S/Dossier";
  const std::string out = rig.Root + "/out.txt";
  auto run = [&](std::vector<std::string> args) {
    args.insert(args.begin(), DVPUB_COMMAND);
    return OffThread([&] {
      const pid_t child = ::fork();
      if (child == 0) {
        const int fd = ::open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        std::vector<char*> argv;
        for (std::string& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      int status = 0;
      ::waitpid(child, &status, 0);
      return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    });
  };
  auto output = [&] {
    std::ifstream in(out);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_EQ(run({"query", folder}), 0);
  EXPECT_EQ(output(),
            "PublishOnSelvo\tPublier sur Selvo\tPublie le répertoire sur votre compte Selvo\n"
            "ShareOnSelvo\tPartager sur Selvo\tPartage le répertoire avec d'autres utilisateurs de Selvo\n");
  EXPECT_EQ(run({"query", rig.Root + "/elsewhere/b.txt"}), 1);
  EXPECT_EQ(output(), "");
  EXPECT_EQ(run({"share", folder + "/a.txt"}), 1);  // not offered for a file
  EXPECT_EQ(run({"publish", folder + "/a.txt"}), 0);
  EXPECT_EQ(run({"share", folder}), 0);
  auto requests = rig.TakeRequests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_EQ(requests[4], std::make_pair(kPublishMessage, folder + "/a.txt"));
  EXPECT_EQ(requests[6], std::make_pair(kShareMessage, folder));
  // A relative path is the working folder's.
  ASSERT_EQ(::chdir(folder.c_str()), 0);
  EXPECT_EQ(run({"query", "a.txt"}), 0);
  ASSERT_EQ(::chdir("/"), 0);
  EXPECT_EQ(rig.TakeRequests().at(0).second, folder + "/a.txt");
  for (const auto& wrong : std::vector<std::vector<std::string>>{{}, {"query"}, {"remove", folder}, {"query", ""},
                                                                 {"query", folder, folder}})
    EXPECT_EQ(run(wrong), 2);
  // No tray program: nothing offered, nothing done.
  rig.Stop();
  EXPECT_EQ(run({"query", folder}), 1);
  EXPECT_EQ(run({"publish", folder}), 1);
}
