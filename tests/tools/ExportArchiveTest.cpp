// An export archive made through the FP_ exports of the built library, as the
// backup engine makes one, then read back with dravel-export: every committed
// file byte for byte, and a corruption error for an archive that was changed.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <map>
#include <random>

#include "ExportKeys.h"
#include "FPLibrary.h"
#include "TestBuffers.h"

using namespace FPTest;
namespace fs = std::filesystem;

namespace {

struct TToolRun {
  int status = -1;
  std::string out, err;
};

// stderr goes to a file made by mkstemp, and stdout is read through popen until it ends; the exit
// code comes from WEXITSTATUS, or -1 if a signal ended the tool.
TToolRun RunTool(const std::string& Arguments) {
  TToolRun run;
  char errName[] = "/tmp/dravel-export-err-XXXXXX";
  int errFd = mkstemp(errName);
  // Only the name is needed, because the shell opens the file again for the 2> redirection.
  close(errFd);
  std::string command = std::string(DRAVEL_EXPORT) + " " + Arguments + " 2>" + errName;
  FILE* pipe = popen(command.c_str(), "r");
  char block[65536];
  while (size_t n = fread(block, 1, sizeof block, pipe)) run.out.append(block, n);
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.err = ReadFile(errName);
  // The file is removed once its text has been read.
  unlink(errName);
  return run;
}

using TestSupport::RandomBytes;

// Every regular file under Folder by its name in the archive ("/" + relative path).
std::map<std::string, std::string> Extracted(const std::string& Folder) {
  // The keys take the archive's own form, "/" plus the relative path, so a single comparison with
  // the expected map checks both the names and the contents.
  std::map<std::string, std::string> files;
  for (const auto& e : fs::recursive_directory_iterator(Folder))
    if (e.is_regular_file()) files["/" + fs::relative(e.path(), Folder).string()] = ReadFile(e.path());
  return files;
}

// Each test writes an archive under base_, through client kind 3 with the main public key as the
// password, and reads it back with the tool using the main private key.
class ExportArchiveTest : public ::testing::Test {
 protected:
  Library lib_;
  // fp is bound to lib_'s member, so lib_ must be declared before it; the members are initialized
  // in declaration order.
  TFP& fp = lib_.fp;
  TScratchFolder folder_;
  // base_ is derived from folder_, so folder_ has to be declared first.
  std::string base_ = folder_.path() + "/archive";
  H h_ = nullptr;

  void SetUp() override {
    fp.Open(3, &h_);
    ASSERT_NE(h_, nullptr);
    // Initialize is checked first; SetConfiguration then prints the library's error text when it
    // fails.
    ASSERT_EQ(fp.Initialize(h_), 1);
    TClientConfiguration config{};
    config.ClientKind = 3;
    config.Username = base_.c_str();
    config.Password = ExportTest::Keys().Main.Public.c_str();
    ASSERT_EQ(fp.SetConfiguration(h_, config), 1) << fp.GetErrorText(h_);
  }
  void TearDown() override { fp.Close(&h_); }

  // Once PutBinary returns, the buffer's reference count is checked to be back to 1.
  void Put(const std::u16string& Name, const std::string& Bytes) {
    TReadBuffer data(Bytes);
    ASSERT_EQ(fp.PutBinary(h_, &data, Name.c_str(), nullptr), 1) << fp.GetErrorText(h_);
    EXPECT_EQ(data.refs(), 1);
  }
  void Rename(const std::u16string& From, const std::u16string& To) {
    ASSERT_EQ(fp.RenameRemoteFile(h_, From.c_str(), To.c_str()), 1) << fp.GetErrorText(h_);
  }
  // Gives "<command> '<base>' --key '<main private key>'".
  std::string Tool(const std::string& Command) {
    return Command + " '" + base_ + "' --key '" + ExportTest::Keys().Main.Private + "'";
  }
};

}  // namespace

TEST_F(ExportArchiveTest, EveryCommittedFileComesBackAndAChangedByteIsCaught) {
  std::map<std::string, std::string> expected;
  // 3 MiB + 7 random bytes from seed 1; the byte at offset 1048576 of the first piece file is
  // altered further down.
  const std::string big = RandomBytes(3 * 1048576 + 7, 1);
  // Each file is written as TEMP and then renamed to its final name.
  Put(u"/st/TEMP", big);
  Rename(u"/st/TEMP", u"/st/00000001/00000001");
  expected["/st/00000001/00000001"] = big;

  Put(u"/st/TEMP", "first part, ");
  TReadBuffer tail("second part");
  ASSERT_EQ(fp.AppendBinary(h_, &tail, u"/st/TEMP", nullptr), 1);
  Rename(u"/st/TEMP", u"/st/00000001/00000002");
  expected["/st/00000001/00000002"] = "first part, second part";

  Put(u"/st/a", "copied");
  ASSERT_EQ(fp.CopyRemoteFile(h_, u"/st/a", u"/st/b"), 1);
  Rename(u"/st/b", u"/st/c");
  expected["/st/a"] = expected["/st/c"] = "copied";  // /st/a is committed by the finalize

  Put(u"/st/TEMP", "main index");
  Rename(u"/st/TEMP", u"/st/Index");  // waits for the finalize
  expected["/st/Index"] = "main index";
  Put(u"/st/empty", "");
  expected["/st/empty"] = "";
  Put(u"/st/junk", "deleted");
  // /st/junk is deleted, so it is left out of expected and must not show up in the listing.
  ASSERT_EQ(fp.DeleteRemoteFile(h_, u"/st/junk"), 1);

  uint8_t exists = 0;
  ASSERT_EQ(fp.FileExists(h_, u"/st/Index", &exists), 1);
  EXPECT_EQ(exists, 1);
  EXPECT_EQ(fp.PutBinary(h_, &tail, u"/st/c", nullptr), 0);  // committed already
  EXPECT_EQ(fp.GetErrorCode(h_), -1);
  EXPECT_STREQ(fp.GetErrorText(h_), "Cannot rewrite file: file already encrypted");
  ASSERT_EQ(fp.Finalize(h_), 1) << fp.GetErrorText(h_);
  fp.Close(&h_);

  TToolRun list = RunTool(Tool("list"));
  ASSERT_EQ(list.status, 0) << list.err;
  // One line per file, so the newline count must equal the number of expected files.
  EXPECT_EQ(std::count(list.out.begin(), list.out.end(), '\n'), long(expected.size())) << list.out;
  for (const auto& [name, bytes] : expected)
    EXPECT_NE(list.out.find(std::to_string(bytes.size()) + "\t" + name + "\n"), std::string::npos) << name;

  TToolRun all = RunTool(Tool("extract") + " --to '" + folder_.path() + "/all'");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Extracted(folder_.path() + "/all"), expected);

  TToolRun one = RunTool(Tool("extract") + " --to '" + folder_.path() + "/one' /st/00000001/00000002");
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(Extracted(folder_.path() + "/one"),
            (std::map<std::string, std::string>{{"/st/00000001/00000002", "first part, second part"}}));
  // Asking for a name the archive does not hold ends with exit code 2.
  EXPECT_EQ(RunTool(Tool("extract") + " --to '" + folder_.path() + "/none' /st/nothing").status, 2);
  EXPECT_EQ(RunTool(Tool("verify")).status, 0);

  // One byte of a piece flipped: the file that holds it is refused, and never
  // appears in the target folder.
  const std::string piece = base_ + ".000";
  std::string bytes = ReadFile(piece);
  // XOR with 0x20 changes one bit; applying it a second time restores the byte.
  bytes[1048576] = char(bytes[1048576] ^ 0x20);
  TestSupport::WriteFile(piece, bytes);
  for (std::string command : {std::string("verify"), "extract --to '" + folder_.path() + "/bad'"}) {
    TToolRun bad = RunTool(Tool(command) + " /st/00000001/00000001");
    EXPECT_EQ(bad.status, 1) << command;
    EXPECT_NE(bad.err.find("Corrupted archive: the data of \"/st/00000001/00000001\" does not pass its check"),
              std::string::npos)
        << bad.err;
  }
  // The refused file is never written into the target folder.
  EXPECT_FALSE(fs::exists(folder_.path() + "/bad/st/00000001/00000001"));
  // Only the local copy is restored here; the piece on disk stays altered until the cases below
  // write their own bytes.
  bytes[1048576] = char(bytes[1048576] ^ 0x20);

  // Cut or lengthened pieces, a cut or altered table, the wrong key.
  const std::string table = ReadFile(base_ + ".fat");
  struct {
    const char* what;
    std::string pieceBytes, tableBytes, key;
  } cases[] = {
      {"piece one byte short", bytes.substr(0, bytes.size() - 1), table, ExportTest::Keys().Main.Private},
      {"piece one byte long", bytes + "x", table, ExportTest::Keys().Main.Private},
      {"table one byte short", bytes, table.substr(0, table.size() - 1), ExportTest::Keys().Main.Private},
      {"table byte flipped", bytes, table.substr(0, 300) + char(table[300] ^ 1) + table.substr(301),
       ExportTest::Keys().Main.Private},
      {"another private key", bytes, table, ExportTest::Keys().Other.Private},
  };
  // Each case writes both the piece and the table, so the cases do not depend on one another; the
  // key is given as each case names it.
  for (const auto& c : cases) {
    TestSupport::WriteFile(piece, c.pieceBytes);
    TestSupport::WriteFile(base_ + ".fat", c.tableBytes);
    TToolRun bad = RunTool("verify '" + base_ + "' --key '" + c.key + "'");
    EXPECT_EQ(bad.status, 1) << c.what << ": " << bad.err;
    EXPECT_NE(bad.err.find("Corrupted archive"), std::string::npos) << c.what << ": " << bad.err;
  }
  // Once the original files are back, verify passes again, so the failures above came from the
  // cases alone.
  TestSupport::WriteFile(piece, bytes);
  TestSupport::WriteFile(base_ + ".fat", table);
  EXPECT_EQ(RunTool(Tool("verify")).status, 0);
}

TEST_F(ExportArchiveTest, TwentyThousandSmallFilesComeBack) {
  std::map<std::string, std::string> expected;
  std::mt19937 g(5);
  for (int i = 0; i < 20000; ++i) {
    // 500 names go to each folder, giving folders 0 to 39, and every thousandth name is "Index": i
    // = 1000 gives "/st/2/Index".
    std::string name = "/st/" + std::to_string(i / 500) + "/" + (i % 1000 == 0 ? "Index" : std::to_string(i));
    // Sizes range from 0 to 1499 bytes, each file seeded by its own index.
    std::string bytes = RandomBytes(g() % 1500, unsigned(i));
    Put(u"/st/TEMP", bytes);
    Rename(u"/st/TEMP", Wide(name));
    expected[name] = bytes;
  }
  ASSERT_EQ(fp.Finalize(h_), 1) << fp.GetErrorText(h_);
  TToolRun all = RunTool(Tool("extract") + " --to '" + folder_.path() + "/all'");
  ASSERT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(Extracted(folder_.path() + "/all"), expected);
}

TEST_F(ExportArchiveTest, NamesThatWouldLeaveTheTargetFolderAreNotExtracted) {
  Put(u"/st/TEMP", "outside");
  // The name's ".." segments would lead two levels above the folder that extract writes to.
  Rename(u"/st/TEMP", u"/st/../../escaped");
  ASSERT_EQ(fp.Finalize(h_), 1) << fp.GetErrorText(h_);
  fs::create_directories(folder_.path() + "/deep/target");
  TToolRun run = RunTool(Tool("extract") + " --to '" + folder_.path() + "/deep/target'");
  // The name is refused with exit code 2, and the checks below show nothing was written above the
  // target.
  EXPECT_EQ(run.status, 2);
  EXPECT_NE(run.err.find("refusing the name \"/st/../../escaped\""), std::string::npos) << run.err;
  EXPECT_FALSE(fs::exists(folder_.path() + "/escaped"));
  EXPECT_FALSE(fs::exists(folder_.path() + "/deep/escaped"));
  EXPECT_EQ(RunTool(Tool("verify")).status, 0);  // the archive itself is sound
}

// Links planted inside the target folder: one where a folder goes is refused
// and nothing is written through it; one where a file goes is replaced by the
// file, and what it pointed to stays as it was.
TEST_F(ExportArchiveTest, LinksPlantedInTheTargetFolderAreNotFollowed) {
  Put(u"/st/TEMP", "through a folder link");
  Rename(u"/st/TEMP", u"/st/sub/a.txt");
  Put(u"/st/TEMP", "over a file link");
  Rename(u"/st/TEMP", u"/st/b.txt");
  ASSERT_EQ(fp.Finalize(h_), 1) << fp.GetErrorText(h_);
  const std::string target = folder_.path() + "/target", outside = folder_.path() + "/outside";
  fs::create_directories(target + "/st");
  fs::create_directories(outside);
  TestSupport::WriteFile(outside + "/b.txt", "kept");
  // A link to a folder stands where /st/sub must be a folder, and a link to a file stands where
  // /st/b.txt goes.
  fs::create_directory_symlink(outside, target + "/st/sub");
  fs::create_symlink(outside + "/b.txt", target + "/st/b.txt");

  TToolRun folderLink = RunTool(Tool("extract") + " --to '" + target + "' /st/sub/a.txt");
  EXPECT_EQ(folderLink.status, 2);
  EXPECT_NE(folderLink.err.find("refusing to follow the symbolic link " + target + "/st/sub"), std::string::npos)
      << folderLink.err;
  EXPECT_FALSE(fs::exists(outside + "/a.txt"));

  TToolRun fileLink = RunTool(Tool("extract") + " --to '" + target + "' /st/b.txt");
  EXPECT_EQ(fileLink.status, 0) << fileLink.err;
  EXPECT_FALSE(fs::is_symlink(target + "/st/b.txt"));
  EXPECT_EQ(ReadFile(target + "/st/b.txt"), "over a file link");
  EXPECT_EQ(ReadFile(outside + "/b.txt"), "kept");
  // Besides the unchanged b.txt, nothing was written into the folder the links point to.
  EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
}
