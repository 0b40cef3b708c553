// The repository checker on a small repository written by hand into a local
// account folder (transfer client kind 2), clean and then damaged one way at a
// time.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/wait.h>

#include "RepositoryFixture.h"
#include "TestBuffers.h"
#include "dvbkp/CRC.h"
#include "dvbkp/StationName.h"
#include "tools/checker/Checker.h"

using namespace dvbkp;
using namespace dvbkp::test;
using TestSupport::TScratchFolder;
namespace fs = std::filesystem;

namespace {

// The snapshot's two files: a.txt holds kSmall (5 bytes), and big.bin holds kBigHead + kBigTail
// (1048576 + 3 = 1048579 bytes), split into two pieces of those sizes in hive 1.
const std::string kSmall = "hello";
const std::string kBigHead(1048576, 'B');
const std::string kBigTail = "end";

// The piece records and the file records both use this helper, so the CRC values written into the
// indexes match the bytes written to disk.
uint32_t Crc(const std::string& s) { return Crc32(s.data(), s.size()); }

// Both the sample and CheckHere use station "PC1", so the checker finds exactly the folder written
// here.
std::string StationFolder(const std::string& root) { return root + "/.Backup2/" + StationFolderName("PC1"); }

// Parent folders are made first, so any hive or piece path can be written straight away; append is
// for the damages that add bytes to the end of the main index.
void Write(const std::string& path, const std::string& bytes, bool append = false) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary | (append ? std::ios::app : std::ios::trunc)) << bytes;
}

// The hive sizes, 5 and 1048579, equal the sums of their pieces. extraFiles adds a third file
// record and raises the count from 2 to 3, and extraTexts adds a separate chunk holding one more
// text record.
std::string MainIndex(const std::string& extraFiles = "", const std::string& extraTexts = "") {
  return Chunk(ckTextsAdd, U32(4) + TextRec(0, u"/home/ann/docs") + TextRec(1, u"a.txt") + TextRec(2, u"big.bin") +
                               TextRec(3, u"sub")) +
         (extraTexts.empty() ? "" : Chunk(ckTextsAdd, U32(1) + extraTexts)) +
         Chunk(ckHivesAdd, U32(2) + HiveRec(0, stComplete, 5) + HiveRec(1, stComplete, 1048579)) +
         Chunk(ckBackupAdd, BackupRec(stComplete, 45000.5)) +
         Chunk(ckFoldersAdd, U32(2) + FolderRec(0, stComplete, 0, -1) + FolderRec(1, stComplete, 3, 0)) +
         Chunk(ckFilesAdd, U32(extraFiles.empty() ? 2 : 3) +
                               FileRec(0, stComplete, 1, 0, 0, 5, 45000.4, Crc(kSmall)) +
                               FileRec(1, stComplete, 2, 1, 1, 1048579, 45000.4, Crc(kBigHead + kBigTail)) +
                               extraFiles);
}

std::string Hive0Index(const std::string& extraPieces = "") {
  // The piece count is raised to 2 only when an extra piece record is given, so the count always
  // matches the records that follow.
  return Chunk(ckPiecesAdd, U32(extraPieces.empty() ? 1 : 2) + PieceRec(0, stComplete, 5, Crc(kSmall)) + extraPieces) +
         Chunk(ckLinksAdd, U32(0) + U32(1) + U32(0));
}

// Station PC1 with a snapshot of /home/ann/docs: a.txt (5 bytes, one piece in
// hive 0) and sub/big.bin (1 MiB + 3 bytes, two pieces in hive 1).
void WriteSample(const std::string& root) {
  std::string s = StationFolder(root);
  Write(s + "/Index", MainIndex());
  Write(s + "/00000000/Index", Hive0Index());
  Write(s + "/00000000/00000000", kSmall);
  // Hive 1's index lists its two pieces with the sizes and CRCs of kBigHead and kBigTail, in the
  // same order as the files 00000000 and 00000001 written below.
  Write(s + "/00000001/Index",
        Chunk(ckPiecesAdd, U32(2) + PieceRec(0, stComplete, 1048576, Crc(kBigHead)) +
                               PieceRec(1, stComplete, 3, Crc(kBigTail))) +
            Chunk(ckLinksAdd, U32(1) + U32(2) + U32(0) + U32(1)));
  Write(s + "/00000001/00000000", kBigHead);
  Write(s + "/00000001/00000001", kBigTail);
}

// Connections: more than one reads the hives over that many clients at once.
std::vector<std::string> CheckHere(int connections = 1) {
  TClient client(2);  // the account is the current directory
  dvtools::TCheckSettings settings;
  settings.Interrupted = true;
  settings.Connections = connections;
  // Each further connection gets its own client of the same kind, opened by this factory.
  settings.OpenClient = [] { return std::make_unique<TClient>(2); };
  return dvtools::CheckRepository(client, "PC1", settings);
}

// One scenario: a name for the trace, a change made to the station folder after WriteSample, and
// the findings expected in order.
struct TDamage {
  const char* Name;
  std::function<void(const std::string& station)> Apply;
  // Each finding must begin with the expected line, in this order.
  std::vector<std::string> Expected;
};

const std::string kBigPath = "/home/ann/docs/sub/big.bin";

// "clean" and the leftover TEMP file both expect no findings. The expected texts are prefixes, so
// CRC values and other details after them are left out.
const std::vector<TDamage> kDamages = {
    {"clean", [](const std::string&) {}, {}},
    {"scratch file left over", [](const std::string& s) { Write(s + "/TEMP", "partial"); }, {}},
    {"missing piece",
     [](const std::string& s) { fs::remove(s + "/00000001/00000001"); },
     {"hive 00000001: piece 00000001: missing on the storage"}},
    {"piece of the wrong size",
     [](const std::string& s) { Write(s + "/00000001/00000001", "en"); },
     {"hive 00000001: piece 00000001: holds 2 bytes, its index says 3",
      "file " + kBigPath + ": content CRC-32 "}},
    {"piece with other bytes",
     [](const std::string& s) { Write(s + "/00000001/00000001", "enD"); },
     {"hive 00000001: piece 00000001: CRC-32 ", "file " + kBigPath + ": content CRC-32 "}},
    {"stray piece file",
     [](const std::string& s) { Write(s + "/00000000/00000007", "x"); },
     {"hive 00000000: unknown file 00000007 on the storage"}},
    {"stray hive folder",
     [](const std::string& s) { fs::create_directory(s + "/0000000A"); },
     {"unknown folder 0000000A in the station folder"}},
    {"missing hive folder",
     [](const std::string& s) { fs::remove_all(s + "/00000000"); },
     {"hive 00000000: folder missing on the storage",
      "file /home/ann/docs/a.txt: pieces add up to 0 bytes, the file has 5"}},
    {"piece no file links",
     [](const std::string& s) {
       // Piece 1 gets a file with matching size and CRC, so the only fault left is that no file
       // record links it.
       Write(s + "/00000000/Index", Hive0Index(PieceRec(1, stComplete, 2, Crc("zz"))));
       Write(s + "/00000000/00000001", "zz");
     },
     {"hive 00000000: piece 00000001: no file links it"}},
    {"file in no snapshot",
     [](const std::string& s) { Write(s + "/Index", MainIndex(FileRec(2, stComplete, 4, 9, 0), TextRec(4, u"c.txt"))); },
     {"file [...]/c.txt: in no snapshot"}},
    {"cut main index",
     [](const std::string& s) { Write(s + "/Index", std::string("\x03\0\0\0\x11", 5), true); },
     {"main index: cut or malformed chunk"}},
    {"snapshot never finalized",
     [](const std::string& s) { Write(s + "/Index", Chunk(ckBackupAdd, BackupRec(0, 45001.0)), true); },
     {"snapshot 1 (2023-03-16 00:00:00): never finalized"}},
};

// Every damage runs at 1 and at 4 connections, each on a new scratch folder, so no damage carries
// over into the next case.
TEST(CheckerTest, FindsEachDamage) {
  for (int connections : {1, 4})
  for (const TDamage& d : kDamages) {
    SCOPED_TRACE(std::string(d.Name) + ", " + std::to_string(connections) + " connection(s)");
    TScratchFolder folder;
    WriteSample(folder.path());
    d.Apply(StationFolder(folder.path()));
    std::vector<std::string> findings = CheckHere(connections);
    // The count is checked with ASSERT first, so findings[i] below stays in range, and on a
    // mismatch all findings are printed.
    ASSERT_EQ(findings.size(), d.Expected.size()) << ::testing::PrintToString(findings);
    for (size_t i = 0; i < findings.size(); ++i)
      EXPECT_EQ(findings[i].rfind(d.Expected[i], 0), 0u) << findings[i];
  }
}

TEST(CheckerTest, NoDataSkipsReadingPieces) {
  TScratchFolder folder;
  WriteSample(folder.path());
  // "enD" has the same length as "end", so only reading the piece could show the change; with
  // ReadPieces off, no finding is expected.
  Write(StationFolder(folder.path()) + "/00000001/00000001", "enD");
  TClient client(2);
  dvtools::TCheckSettings settings;
  settings.ReadPieces = false;
  EXPECT_TRUE(dvtools::CheckRepository(client, "PC1", settings).empty());
}

TEST(CheckerTest, UnknownStationIsAnAccessError) {
  TScratchFolder folder;
  WriteSample(folder.path());
  TClient client(2);
  // An unknown station throws instead of returning findings, while ListStations still sees only
  // PC1.
  EXPECT_THROW(dvtools::CheckRepository(client, "PC2"), dvtools::ECheckAccess);
  EXPECT_EQ(dvtools::ListStations(client), std::vector<std::string>{"PC1"});
}

int RunCheck(const std::string& arguments) {
  // The command runs through the shell with its output discarded; a run ended by a signal gives
  // -1.
  int status = std::system((std::string(DRAVEL_CHECK) + " " + arguments + " >/dev/null 2>&1").c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The exit codes: 0 for a sound repository, 2 for an unknown station or a usage or account error,
// and 1 once a piece file is gone and there are findings.
TEST(CheckerTest, CommandExitStatus) {
  TScratchFolder folder;
  WriteSample(folder.path());
  const std::string local = "--local '" + folder.path() + "'";
  EXPECT_EQ(RunCheck(local), 0);
  EXPECT_EQ(RunCheck(local + " --station PC1"), 0);
  EXPECT_EQ(RunCheck(local + " --station PC2"), 2);
  EXPECT_EQ(RunCheck("--station PC1"), 2);                    // no account
  EXPECT_EQ(RunCheck("--ftp --user ann --password x"), 2);    // never a password in clear
  fs::remove(StationFolder(folder.path()) + "/00000000/00000000");
  EXPECT_EQ(RunCheck(local), 1);
}

}  // namespace
