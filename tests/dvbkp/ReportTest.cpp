// The backup report: its text line by line, the compressed log, the form the
// service receives, and the HTTP client's certificate checks.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Common/Constants.h"
#include "Common/Format.h"
#include "Platform/Http.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Report.h"
#include "EmulatorSuite.h"
#include "tests/support/ServiceEmulator.h"

using namespace dvbkp;

namespace {

// 1048576 bytes. The report's "Mo" amounts are multiples of this value.
constexpr int64_t MiB = 1 << 20;

// Splits only on CRLF. A text ending in CRLF would give a final empty element, and an empty text
// gives one empty line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t eol = text.find("\r\n", pos);
    lines.push_back(text.substr(pos, eol == std::string::npos ? std::string::npos : eol - pos));
    if (eol == std::string::npos) return lines;
    pos = eol + 2;
  }
}

// Only a whole-line match counts, never a substring.
bool HasLine(const std::string& text, const std::string& line) {
  for (const std::string& l : Lines(text))
    if (l == line) return true;
  return false;
}

// Lines from the first one equal to First up to the end.
std::vector<std::string> LinesFrom(const std::string& text, const std::string& first) {
  // Returns an empty list when no line matches, which is why callers check the size before
  // indexing.
  std::vector<std::string> lines = Lines(text);
  for (size_t i = 0; i < lines.size(); ++i)
    if (lines[i] == first) return std::vector<std::string>(lines.begin() + long(i), lines.end());
  return {};
}

// Phase 4 is what the report prints as "Etat final: 4/4", and client kind 1 prints "Web". At the
// start, 10 MiB are used and 4 MiB of them are the repository, so other data is 6 MiB and free
// space is 100 - 10 = 90 MiB. Afterwards, 12 - 6 leaves other data at 6 and free space at 88.
// Uploading 3 MiB and deleting 1 MiB gives the +2 MiB balance. The end date is start + 3723 s as a
// fraction of a day, which prints "01:02:03". The new paths are listed out of order so the test
// can check that the report sorts them.
TReportInput SuccessfulWebTask() {
  TReportInput in;
  in.Phase = 4;
  in.QuotaTotal = 100 * MiB;
  in.QuotaUsedAtStart = 10 * MiB;
  in.RepositorySizeAtStart = 4 * MiB;
  in.QuotaUsed = 12 * MiB;
  in.RepositorySize = 6 * MiB;
  in.SnapshotsBefore = 2;
  in.SnapshotsCreated = 1;
  in.SnapshotsDeleted = 1;
  in.BytesUploaded = 3 * MiB;
  in.BytesDeleted = 1 * MiB;
  in.FilesScanned = 5;
  in.FilesNew = 2;
  in.FilesModified = 1;
  in.FilesDeleted = 1;
  in.CountByKind = {5, 2, 1, 1};
  in.VolumeScanned = 5 * MiB;
  in.VolumeNew = 2 * MiB;
  in.VolumeModified = 1572864;
  in.VolumeDeleted = 524288;
  in.VolumeByKind = {5 * MiB, 2 * MiB, 1572864, 524288};
  in.StartDate = 45000.5;
  in.EndDate = in.StartDate + (3600 + 2 * 60 + 3) / 86400.0;
  in.ClientKind = 1;
  in.AccountName = "alice";
  in.Password = "s3cr3t-pw";
  in.Station = "PC1";
  in.UploadLimit = 50000;
  in.System = "Linux 6.1.0 (x86_64)";
  in.DecimalSeparator = ".";
  in.PathsByKind[1] = {"/home/a/new2", "/home/a/new1"};
  in.PathsByKind[2] = {"/home/a/mod"};
  in.PathsByKind[3] = {"/home/a/old"};
  return in;
}

std::string ReadFile(const std::string& name) {
  // Binary mode keeps CRLF bytes as they are on both read and write.
  std::ifstream in(name, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// A fresh folder removed with everything in it.
class TTempFolder {
 public:
  TTempFolder() {
    // mkdtemp rewrites the trailing XXXXXX in place, so the template must be a writable array, not
    // a string literal.
    char tmpl[] = "/tmp/dravel-report-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the folder and everything created inside it.
  ~TTempFolder() { std::filesystem::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A negative window size makes zlib read a raw deflate stream with no zlib header or trailer. The
// loop runs until inflate stops returning Z_OK. It then must report stream end with no input left,
// which proves the gzip body is exactly one deflate stream.
std::string RawInflate(const std::string& deflated) {
  z_stream z{};
  EXPECT_EQ(inflateInit2(&z, -MAX_WBITS), Z_OK);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(deflated.data()));
  z.avail_in = uInt(deflated.size());
  std::string out;
  char buffer[65536];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - z.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(z.avail_in, 0u) << "bytes after the deflate stream";
  inflateEnd(&z);
  return out;
}

uint32_t Le32(const std::string& s, size_t at) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data() + at);
  // Reads a little-endian 32-bit value, byte 0 lowest.
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// What `gzip -dc` makes of a file.
std::string Gunzip(const std::string& file, int& status) {
  std::string out;
  // The file name is wrapped in single quotes for the shell. The pclose status is a wait status,
  // and 0 means gzip exited normally.
  FILE* p = popen(("gzip -dc '" + file + "'").c_str(), "r");
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  status = pclose(p);
  return out;
}

size_t Occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  // Each search resumes one character after the last match, so overlapping matches each count.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// A log of Size bytes with the password placed so that some occurrences
// straddle the 64 KiB reads of the compressor.
std::string LogWithPassword(const std::string& password, size_t size, size_t& placed) {
  std::string log;
  log.reserve(size + 64);
  placed = 0;
  for (int line = 0; log.size() < size; ++line) {
    // boundary is the next multiple of 65536 strictly above the current size. For example, at size
    // 65400 the boundary is 65536 and 136 bytes remain, so 133 dots are added and the password
    // starts at 65533, three bytes before the boundary. It is then cut across two 64 KiB reads.
    size_t boundary = (log.size() / 65536 + 1) * 65536;
    // A gap under 200 would not fit a normal line. A gap of 3 or less leaves no room for the
    // three-byte overlap.
    if (boundary - log.size() < 200 && boundary - log.size() > 3) {
      log.append(boundary - log.size() - 3, '.');
      log += password + "\r\n";
      ++placed;
      continue;
    }
    log += Common::Format("Line %d: PASS %s and some more text\r\n", {line, line % 50 == 0 ? password : "-"});
    // Every 50th line carries the password, and placed counts those too, so it equals the total
    // number of occurrences.
    if (line % 50 == 0) ++placed;
  }
  return log;
}

}  // namespace

// --- pieces of the text -------------------------------------------------------

TEST(ReportTextTest, Sizes) {
  struct {
    int64_t Bytes;
    const char* Separator;
    const char* Text;
  } cases[] = {
      {1572864, ".", "1.5 Mo"},
      {1572864, ",", "1,5 Mo"},
      {0, ".", "0 Mo"},
      {MiB, ".", "1 Mo"},
      {-MiB, ".", "1 Mo"},           // the magnitude
      {65536, ".", "0.063 Mo"},      // 0.0625: halves round away from zero
      {1, ".", "0 Mo"},
      {1048, ".", "0.001 Mo"},       // 0.00099945...
      {5 * MiB + 1024, ".", "5.001 Mo"},
      {int64_t(1) << 40, ".", "1048576 Mo"},
      {INT64_MIN, ".", "8796093022208 Mo"},
  };
  // SizeText prints the magnitude in Mo with at most three decimals and drops trailing zeros, so
  // 1.5 MiB prints 1.5, not 1.500. INT64_MIN is 2^63 bytes, which is 2^43 Mo. That is
  // 8796093022208, printed without overflow.
  for (const auto& c : cases) EXPECT_EQ(SizeText(c.Bytes, c.Separator), c.Text) << c.Bytes;
}

// Every expected share equals bytes / (second argument + 1). For example, 1/(2+1) gives 33.333%,
// 2/(2+1) gives 66.667%, and MiB/((MiB-1)+1) gives 100%. A second argument of -1 makes the
// denominator zero, and that shows as 0.000%. The sign is printed only when asked for, and then
// zero gets "+".
TEST(ReportTextTest, SizesWithShareAndSign) {
  EXPECT_EQ(SizeShareText(MiB, MiB - 1, false, "."), "1 Mo (100.000%)");
  EXPECT_EQ(SizeShareText(MiB, MiB - 1, true, "."), "+1 Mo (100.000%)");
  EXPECT_EQ(SizeShareText(-MiB, MiB - 1, true, "."), "-1 Mo (100.000%)");
  EXPECT_EQ(SizeShareText(0, 0, true, "."), "+0 Mo (0.000%)");
  EXPECT_EQ(SizeShareText(1572864, 100 * MiB, false, ","), "1,5 Mo (1,500%)");
  EXPECT_EQ(SizeShareText(1, 2, false, "."), "0 Mo (33.333%)");
  EXPECT_EQ(SizeShareText(2, 2, false, "."), "0 Mo (66.667%)");
  EXPECT_EQ(SizeShareText(MiB, -1, false, "."), "1 Mo (0.000%)");  // no quota known
}

TEST(ReportTextTest, Durations) {
  struct {
    double Seconds;
    const char* Text;
  } cases[] = {{0, "00:00:00"},    {59.4, "00:00:59"},      {3723, "01:02:03"},
               {86399, "23:59:59"}, {90000, "01:00:00"},     {-5, "00:00:00"}};
  // Both dates are day fractions, and their difference prints as HH:MM:SS. 59.4 s shows as 59,
  // 90000 s (25 hours) wraps to 01:00:00, and a negative span shows as zero.
  for (const auto& c : cases) EXPECT_EQ(DurationText(45000.25, 45000.25 + c.Seconds / 86400.0), c.Text) << c.Seconds;
}

TEST(ReportTextTest, SystemDescriptionFromUname) {
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  // The expected text is built from the same uname fields, in the order sysname, release, then
  // machine in parentheses.
  EXPECT_EQ(SystemDescription(), std::string(u.sysname) + " " + u.release + " (" + u.machine + ")");
}

TEST(ReportTextTest, DecimalSeparatorFollowsLcNumeric) {
  // LC_ALL is saved first and restored at the end, so later tests see the environment they started
  // with.
  const char* saved = getenv("LC_ALL");
  std::string keep = saved ? saved : "";
  setenv("LC_ALL", "C", 1);
  EXPECT_EQ(DecimalSeparator(), ".");
  setenv("LC_ALL", "xx_NOWHERE.UTF-8", 1);  // not installed: the C conventions
  EXPECT_EQ(DecimalSeparator(), ".");
  if (saved) setenv("LC_ALL", keep.c_str(), 1); else unsetenv("LC_ALL");
}

TEST(ReportTextTest, PasswordScrub) {
  // Each match becomes eight asterisks whatever the password's length, so "pwpw" holds two matches
  // and gives sixteen. Matches do not overlap: "aaaa" against "aa" gives two. An empty password
  // changes nothing.
  EXPECT_EQ(ScrubPassword("PASS pw and pwpw", "pw"), "PASS ******** and ****************");
  EXPECT_EQ(ScrubPassword("nothing here", ""), "nothing here");
  EXPECT_EQ(ScrubPassword("aaaa", "aa"), "****************");
  EXPECT_EQ(ScrubPassword("", "pw"), "");
}

// --- whole reports -----------------------------------------------------------------

TEST(ReportTextTest, SuccessfulWebTask) {
  // The whole report is compared line by line. "Fichiers non analysés: 0" is the 5 files to scan
  // minus the 5 counted in CountByKind[0].
  TReportInput in = SuccessfulWebTask();
  std::vector<std::string> expected = {
      "======================= RAPPORT DE SAUVEGARDE =======================",
      "Version:      N/A",
      "Périphérique: Web",
      "OS:           Linux 6.1.0 (x86_64)",
      "Compte:       alice",
      "Nom du poste: PC1",
      "Début:        " + Platform::ShortDateTimeText(in.StartDate),
      "Durée:        01:02:03",
      "Statut:       la sauvegarde a réussi",
      "",
      "=============================== BILAN ===============================",
      "Utilisation de l'espace disque sur le compte avant la sauvegarde:",
      "  - espace occupé par les sauvegardes du poste: 4 Mo (4.000%)",
      "  - espace occupé par le reste des données: 6 Mo (6.000%)",
      "  - espace libre: 90 Mo (90.000%)",
      "",
      "Utilisation de l'espace disque sur le compte après la sauvegarde:",
      "  - espace occupé par les sauvegardes du poste: 6 Mo (6.000%)",
      "  - espace occupé par le reste des données: 6 Mo (6.000%)",
      "  - espace libre: 88 Mo (88.000%)",
      "",
      "Evolution de l'utilisation de l'espace utilisé sur le compte:",
      "  - données copiées vers le compte: 3 Mo",
      "  - données supprimées du compte: 1 Mo",
      "  - bilan incrémentiel: +2 Mo (2.000%)",
      "",
      "Nombre de sauvegardes:",
      "  - avant l'opération: 2",
      "  - créées au cours de l'opération: 1",
      "  - supprimées pour cause d'obsolescence: 1",
      "  - après l'opération: 2",
      "",
      "Limitation de bande passante: 50000 octets/sec",
      "",
      "Fichiers à analyser: 5",
      "Fichiers analysés: 5 (5 Mo)",
      "Fichiers non analysés: 0",
      "",
      "Nouveaux fichiers à sauvegarder: 2 (2 Mo)",
      "Nouveaux fichiers sauvegardés: 2 (2 Mo)",
      "Fichiers en erreur de sauvegarde: 0 (0 Mo)",
      "",
      "Fichiers à mettre à jour: 1 (1.5 Mo)",
      "Fichiers mis à jour: 1 (1.5 Mo)",
      "Fichiers en erreur de mise à jour: 0 (0 Mo)",
      "",
      "Fichiers obsolètes à supprimer: 1 (0.5 Mo)",
      "Fichiers obsolètes supprimés: 1 (0.5 Mo)",
      "Fichiers en erreur de suppression: 0 (0 Mo)",
      "",
      "",
      "Etat final: 4/4",
      "  - Erreurs fatales: 0",
      "  - Erreurs non fatales: 0",
      "",
      "=============== NOUVEAUX FICHIERS CREES SUR LE SERVEUR ==============",
      "/home/a/new1",
      "/home/a/new2",
      "",
      "================= FICHIERS MIS A JOUR SUR LE SERVEUR ================",
      "/home/a/mod",
      "",
      "============== FICHIERS OBSOLETES SUPPRIMES DU SERVEUR ==============",
      "/home/a/old",
  };
  std::string text = BuildReportText(in);
  EXPECT_EQ(Lines(text), expected);
  // The last line has no CRLF after it, which is also why Lines gives no trailing empty element
  // here.
  EXPECT_NE(text.substr(text.size() - 2), "\r\n") << "lines are joined, not terminated";
}

// A set version replaces "N/A". Kind 2 prints "inconnu" and drops the account line but keeps the
// account wording of the space sections.
TEST(ReportTextTest, VersionAndUnknownDevice) {
  TReportInput in = SuccessfulWebTask();
  in.ProgramVersion = "1.2.3.4";
  in.ClientKind = 2;
  std::string text = BuildReportText(in);
  EXPECT_TRUE(HasLine(text, "Version:      1.2.3.4"));
  EXPECT_TRUE(HasLine(text, "Périphérique: inconnu"));
  EXPECT_FALSE(HasLine(text, "Compte:       alice"));
  EXPECT_TRUE(HasLine(text, "Utilisation de l'espace disque sur le compte avant la sauvegarde:"));
}

// For each failed phase, the reason, code and details lines follow the status line directly. The
// code prints as 0x plus eight hex digits. The final state shows the phase reached out of 4, with
// one fatal error.
TEST(ReportTextTest, FailureInEachPhase) {
  struct {
    uint8_t Phase;
    const char* Status;
    const char* Reason;
  } cases[] = {
      {0, "la sauvegarde a échoué", "impossible de déterminer la liste des sauvegardes existant sur le compte"},
      {1, "la sauvegarde a échoué", "impossible d'écrire la nouvelle sauvegarde sur le compte"},
      {2, "la sauvegarde a partiellement réussi, mais n'a pas pu s'effectuer complètement",
       "impossible de terminer d'écrire les données à sauvegarder sur le compte"},
      {3, "la sauvegarde a réussi, mais des erreurs se sont produites lors du nettoyage des données obsolètes",
       "impossible de terminer de nettoyer les fichiers obsolètes du compte"},
  };
  for (const auto& c : cases) {
    TReportInput in = SuccessfulWebTask();
    in.Phase = c.Phase;
    in.ErrorCode = 0x20707;
    in.ErrorText = "Failed to receive file";
    std::vector<std::string> lines = LinesFrom(BuildReportText(in), std::string("Statut:       ") + c.Status);
    ASSERT_GE(lines.size(), 4u) << int(c.Phase);
    EXPECT_EQ(lines[1], std::string("Raison:       ") + c.Reason);
    EXPECT_EQ(lines[2], "Code erreur:  0x00020707");
    EXPECT_EQ(lines[3], "Détails:      Failed to receive file");
    std::vector<std::string> final = LinesFrom(BuildReportText(in), Common::Format("Etat final: %d/4", {c.Phase}));
    ASSERT_GE(final.size(), 3u);
    EXPECT_EQ(final[1], "  - Erreurs fatales: 1");
  }
}

// A default input has no error code, so no reason or code lines appear. A code of -1 prints as its
// 32-bit pattern, 0xFFFFFFFF.
TEST(ReportTextTest, ErrorCodeWithoutReasonOnSuccess) {
  TReportInput in = SuccessfulWebTask();
  std::string text = BuildReportText(in);
  for (const std::string& line : Lines(text)) {
    EXPECT_NE(line.rfind("Raison:", 0), 0u) << line;
    EXPECT_NE(line.rfind("Code erreur:", 0), 0u) << line;
  }
  in.ErrorCode = -1;
  in.ErrorText = "Unknown error";
  text = BuildReportText(in);
  EXPECT_TRUE(HasLine(text, "Code erreur:  0xFFFFFFFF"));
}

// Kind 3 switches every space line and the phase 1 reason to USB wording. It drops the account and
// bandwidth lines, and no line may still say " compte".
TEST(ReportTextTest, UsbDeviceWording) {
  TReportInput in = SuccessfulWebTask();
  in.ClientKind = 3;
  in.Phase = 1;
  std::string text = BuildReportText(in);
  EXPECT_TRUE(HasLine(text, "Périphérique: USB"));
  EXPECT_TRUE(HasLine(text, "Raison:       impossible d'écrire la nouvelle sauvegarde sur le périphérique USB"));
  EXPECT_TRUE(HasLine(text, "Utilisation de l'espace disque sur le périphérique USB avant la sauvegarde:"));
  EXPECT_TRUE(HasLine(text, "Utilisation de l'espace disque sur le périphérique USB après la sauvegarde:"));
  EXPECT_TRUE(HasLine(text, "Evolution de l'utilisation de l'espace utilisé sur le périphérique USB:"));
  EXPECT_TRUE(HasLine(text, "  - données copiées vers le périphérique USB: 3 Mo"));
  EXPECT_TRUE(HasLine(text, "  - données supprimées du périphérique USB: 1 Mo"));
  for (const std::string& line : Lines(text)) {
    EXPECT_EQ(line.find("Compte:"), std::string::npos);
    EXPECT_EQ(line.find("Limitation de bande passante"), std::string::npos);
    EXPECT_EQ(line.find(" compte"), std::string::npos) << line;
  }
}

TEST(ReportTextTest, NoBandwidthLimit) {
  TReportInput in = SuccessfulWebTask();
  in.UploadLimit = 0;
  // A limit of 0 prints "aucune" instead of a rate.
  EXPECT_TRUE(HasLine(BuildReportText(in), "Limitation de bande passante: aucune"));
}

// Failed counts are to-save minus saved. Four new files against CountByKind[1] = 2 gives 2
// failures, and 3.5 Mo against 2 Mo gives 1.5 Mo.
TEST(ReportTextTest, FailedCountsAndVolumes) {
  TReportInput in = SuccessfulWebTask();
  in.FilesNew = 4;
  in.VolumeNew = 2 * MiB + 1572864;
  in.FilesScanned = 7;
  in.VolumeScanned = 6 * MiB;
  std::string text = BuildReportText(in);
  EXPECT_TRUE(HasLine(text, "Nouveaux fichiers à sauvegarder: 4 (3.5 Mo)"));
  EXPECT_TRUE(HasLine(text, "Fichiers en erreur de sauvegarde: 2 (1.5 Mo)"));
  EXPECT_TRUE(HasLine(text, "Fichiers à analyser: 7"));
  // 7 files to scan against CountByKind[0] = 5 leaves 2 not scanned.
  EXPECT_TRUE(HasLine(text, "Fichiers non analysés: 2"));  // kind 0 shows no size
}

// Groups are ordered by ascending code (5 before 77777, 32 before 1117), and the paths inside a
// group are sorted. A code with no message prints "Unknown error (code N)". The non-fatal total of
// 6 counts paths: 3 folder, 1 creation and 2 deletion. Clearing PathsByKind leaves the error
// sections at the end.
TEST(ReportTextTest, ErrorGroups) {
  TReportInput in = SuccessfulWebTask();
  in.PathsByKind = {};
  in.FolderErrors = {{77777, {"/c"}}, {5, {"/b", "/a"}}};
  in.ErrorsByKind[1] = {{2, {"/x"}}};
  in.ErrorsByKind[3] = {{1117, {"/y"}}, {32, {"/z"}}};
  std::vector<std::string> expected = {
      "Etat final: 4/4",
      "  - Erreurs fatales: 0",
      "  - Erreurs non fatales: 6",
      "",
      "================ ERREURS DE PARCOURS DE REPERTOIRES =================",
      "- Erreurs de type \"Access is denied\":",
      "/a",
      "/b",
      "- Erreurs de type \"Unknown error (code 77777)\":",
      "/c",
      "",
      "============== ERREURS DE CREATION DE NOUVEAUX FICHIERS =============",
      "- Erreurs de type \"The system cannot find the file specified\":",
      "/x",
      "",
      "=========== ERREURS DE SUPPRESSION DE FICHIERS OBSOLETES ============",
      "- Erreurs de type \"The process cannot access the file because it is being used by another process\":",
      "/z",
      "- Erreurs de type \"The request could not be performed because of an I/O device error\":",
      "/y",
  };
  EXPECT_EQ(LinesFrom(BuildReportText(in), "Etat final: 4/4"), expected);
}

TEST(ReportTextTest, EngineErrorCodesHaveTheirMessages) {
  TReportInput in = SuccessfulWebTask();
  // Each of these codes must map to its own message, so no line may fall back to "Unknown error".
  for (int32_t code : {2, 3, 4, 5, 8, 31, 32, 112, 206, 1067, 1117, 1223, 1392}) in.FolderErrors[code] = {"/p"};
  for (const std::string& line : Lines(BuildReportText(in))) EXPECT_EQ(line.find("Unknown error"), std::string::npos);
}

// The password is scrubbed from the error details and from the listed paths.
TEST(ReportTextTest, PasswordNeverShown) {
  TReportInput in = SuccessfulWebTask();
  in.ErrorCode = 0x20402;
  in.ErrorText = "Invalid password s3cr3t-pw for alice";
  in.FolderErrors = {{5, {"/home/s3cr3t-pw"}}};
  std::string text = BuildReportText(in);
  EXPECT_EQ(text.find("s3cr3t-pw"), std::string::npos);
  EXPECT_TRUE(HasLine(text, "Détails:      Invalid password ******** for alice"));
}

// --- the compressed log ---------------------------------------------------------

TEST(ReportGzipTest, MemberBytesAndRoundTrip) {
  // 20000 repetitive lines make the log large enough to check that it really compresses.
  TTempFolder folder;
  std::string log;
  for (int i = 0; i < 20000; ++i) log += Common::Format("Line %d of the task log\r\n", {i});
  WriteFile(folder / "task.log", log);
  ASSERT_TRUE(GzipFile(folder / "task.log", folder / "task.log.gz"));
  std::string gz = ReadFile(folder / "task.log.gz");
  // 18 bytes is the 10-byte fixed header plus the 8-byte trailer, so anything beyond that is the
  // deflate body.
  ASSERT_GT(gz.size(), 18u);
  const std::string header("\x1F\x8B\x08\x00\x00\x00\x00\x00\x00\x00", 10);
  EXPECT_EQ(gz.substr(0, 10), header);
  EXPECT_LT(gz.size(), log.size() / 4) << "compressed";
  // The trailer holds the CRC32 of the uncompressed log, then its size, both little-endian. The
  // system gzip tool must also accept the file and exit with status 0.
  EXPECT_EQ(RawInflate(gz.substr(10, gz.size() - 18)), log);
  EXPECT_EQ(Le32(gz, gz.size() - 8), Crc32(log.data(), log.size()));
  EXPECT_EQ(Le32(gz, gz.size() - 4), uint32_t(log.size()));
  int status = -1;
  EXPECT_EQ(Gunzip(folder / "task.log.gz", status), log);
  EXPECT_EQ(status, 0);
}

TEST(ReportGzipTest, EmptyLog) {
  TTempFolder folder;
  WriteFile(folder / "empty.log", "");
  // Even an empty log gives a member that gzip decodes to nothing, without error.
  ASSERT_TRUE(GzipFile(folder / "empty.log", folder / "empty.log.gz"));
  int status = -1;
  EXPECT_EQ(Gunzip(folder / "empty.log.gz", status), "");
  EXPECT_EQ(status, 0);
}

TEST(ReportGzipTest, FailuresLeaveNoFile) {
  TTempFolder folder;
  // A missing source returns false and leaves no output file. An output path inside a missing
  // folder also returns false.
  EXPECT_FALSE(GzipFile(folder / "missing.log", folder / "missing.log.gz"));
  EXPECT_FALSE(std::filesystem::exists(folder / "missing.log.gz"));
  WriteFile(folder / "task.log", "text");
  EXPECT_FALSE(GzipFile(folder / "task.log", folder / "no-such-folder/task.log.gz"));
}

// 300000 bytes span several 64 KiB reads, and at least four passwords are split across them. Each
// one, even a split one, must come out as exactly one run of asterisks. The compressed text must
// equal a whole-text scrub, and the source log stays untouched.
TEST(ReportGzipTest, PasswordScrubbedAcrossReads) {
  TTempFolder folder;
  const std::string password = "pa55-w0rd!";
  size_t placed = 0;
  std::string log = LogWithPassword(password, 300000, placed);
  ASSERT_GE(placed, 4u);
  WriteFile(folder / "task.log", log);
  ASSERT_TRUE(GzipFile(folder / "task.log", folder / "task.log.gz", password));
  int status = -1;
  std::string restored = Gunzip(folder / "task.log.gz", status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(restored.find(password), std::string::npos);
  EXPECT_EQ(Occurrences(restored, "********"), placed);
  EXPECT_EQ(restored, ScrubPassword(log, password));
  EXPECT_EQ(ReadFile(folder / "task.log"), log) << "the log itself is left alone";
}

// --- the form the service receives ---------------------------------------------

namespace {

// One multipart field as the emulator recorded it: its name, content type, text, and text after
// gunzip.
struct TReceivedField {
  std::string Name, ContentType, Text, Gunzipped;
};
struct TReceivedRequest {
  std::string Method, Path;
  std::vector<TReceivedField> Fields;
};

std::string HexDecode(const std::string& hex) {
  std::string out;
  // Each pair of hex digits becomes one byte; an odd trailing digit is dropped.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += char(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// The emulator's records, read by Debian's Python (the tests carry no JSON
// reader of their own): one line per request, one per field, values in hex.
std::vector<TReceivedRequest> Received(TestSupport::TServiceEmulator& emulator, const std::string& scratch) {
  WriteFile(scratch, emulator.Records());
  // Values are printed as hex, or "-" when empty or missing, so values holding spaces or line
  // breaks survive the whitespace-split reading below. Because of this, an empty value and a
  // missing one both decode to "".
  const char* script =
      "import json,sys\n"
      "h=lambda s: (s or '').encode('utf-8').hex() or '-'\n"
      "for r in json.load(open(sys.argv[1])):\n"
      "  print('R', h(r['method']), h(r['path']))\n"
      "  for f in r.get('multipart') or []:\n"
      "    print('F', h(f['name']), h(f.get('content_type')), h(f.get('text')), h(f.get('gunzipped_text')))\n";
  WriteFile(scratch + ".py", script);
  FILE* p = popen(("/usr/bin/python3 '" + scratch + ".py' '" + scratch + "'").c_str(), "r");
  std::string out;
  char buffer[65536];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
  EXPECT_EQ(pclose(p), 0);
  std::vector<TReceivedRequest> requests;
  std::istringstream lines(out);
  std::string kind;
  while (lines >> kind) {
    std::string a, b, c, d;
    auto dec = [](const std::string& s) { return s == "-" ? std::string() : HexDecode(s); };
    if (kind == "R") {
      lines >> a >> b;
      requests.push_back({dec(a), dec(b), {}});
    } else if (kind == "F" && !requests.empty()) {
      lines >> a >> b >> c >> d;
      requests.back().Fields.push_back({dec(a), dec(b), dec(c), dec(d)});
    }
  }
  return requests;
}

// Returns the first field with that name, or nullptr when there is none.
const TReceivedField* Field(const TReceivedRequest& r, const std::string& name) {
  for (const TReceivedField& f : r.Fields)
    if (f.Name == name) return &f;
  return nullptr;
}

class ReportPostTest : public TestSupport::TEmulatorSuite {
 protected:
  // The web base variable is pointed at the emulator's HTTP port for each test. TearDown restores
  // the earlier value, or unsets it if there was none.
  void SetUp() override {
    TEmulatorSuite::SetUp();
    saved_ = getenv("SELVO_WEB_BASE") ? getenv("SELVO_WEB_BASE") : "";
    hadSaved_ = getenv("SELVO_WEB_BASE") != nullptr;
    setenv("SELVO_WEB_BASE", ("http://127.0.0.1:" + std::to_string(emulator_->HttpPort()) + "/").c_str(), 1);
  }
  void TearDown() override {
    if (hadSaved_) setenv("SELVO_WEB_BASE", saved_.c_str(), 1); else unsetenv("SELVO_WEB_BASE");
  }
  std::vector<TReceivedRequest> Requests() { return Received(*emulator_, folder_ / "records.json"); }

  TTempFolder folder_;
  std::string saved_;
  bool hadSaved_ = false;
};


}  // namespace

TEST_F(ReportPostTest, AddressAndUser) {
  // The report address is the base with the report script name appended. Kind 1 posts under the
  // account name, and kinds 2 and 3 post under the fixed user "Packer".
  EXPECT_EQ(ReportAddress(), "http://127.0.0.1:" + std::to_string(emulator_->HttpPort()) + "/DravelZLibBackupReportv2.php");
  EXPECT_EQ(ReportUser(1, "alice"), "alice");
  EXPECT_EQ(ReportUser(3, "alice"), "Packer");
  EXPECT_EQ(ReportUser(2, "alice"), "Packer");
}

TEST_F(ReportPostTest, ThreeFieldsReachTheService) {
  emulator_->Reset();
  TReportInput in = SuccessfulWebTask();
  std::string log = "Connecting to server...\r\nPASS s3cr3t-pw\r\nConnected\r\n";
  WriteFile(folder_ / "Backup-alice.log", log);
  // The compressed log is created next to the log, with ".gz" appended. The password is passed in
  // so that the copy sent is scrubbed.
  TReportPost post = PrepareReportPost(BuildReportText(in), in.ClientKind, in.AccountName,
                                       folder_ / "Backup-alice.log", in.Password);
  ASSERT_EQ(post.LogGzFile, folder_ / "Backup-alice.log.gz");
  EXPECT_TRUE(PostReport(post));
  EXPECT_FALSE(std::filesystem::exists(post.LogGzFile)) << "the compressed log is deleted after the post";

  std::vector<TReceivedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Method, "POST");
  EXPECT_EQ(requests[0].Path, "/DravelZLibBackupReportv2.php");
  ASSERT_EQ(requests[0].Fields.size(), 3u);
  const TReceivedField* user = Field(requests[0], "User");
  const TReceivedField* report = Field(requests[0], "Report");
  const TReceivedField* gz = Field(requests[0], "Log");
  ASSERT_TRUE(user && report && gz);
  EXPECT_EQ(user->Text, "alice");
  // The report text is sent unchanged. The log field arrives as gzip with the password scrubbed,
  // and the log on disk keeps it.
  EXPECT_EQ(report->Text, BuildReportText(in));
  EXPECT_EQ(gz->ContentType, "application/x-gzip");
  EXPECT_EQ(gz->Gunzipped, "Connecting to server...\r\nPASS ********\r\nConnected\r\n");
  EXPECT_EQ(ReadFile(folder_ / "Backup-alice.log"), log);
}

TEST_F(ReportPostTest, WithoutLogTheFormStillGoes) {
  emulator_->Reset();
  // With no log file there is no compressed copy, and the form goes with only the user and report
  // fields.
  TReportPost post = PrepareReportPost("Rapport", 3, "alice", folder_ / "missing.log", "pw");
  EXPECT_TRUE(post.LogGzFile.empty());
  EXPECT_TRUE(PostReport(post));
  std::vector<TReceivedRequest> requests = Requests();
  ASSERT_EQ(requests.size(), 1u);
  ASSERT_EQ(requests[0].Fields.size(), 2u);
  EXPECT_EQ(Field(requests[0], "User")->Text, "Packer");
  EXPECT_EQ(Field(requests[0], "Report")->Text, "Rapport");
}

TEST_F(ReportPostTest, AsyncSenderPostsAndCleansUp) {
  emulator_->Reset();
  WriteFile(folder_ / "async.log", "log line\r\n");
  TReportPost post = PrepareReportPost("Rapport async", 1, "alice", folder_ / "async.log", "");
  ASSERT_FALSE(post.LogGzFile.empty());
  std::string gz = post.LogGzFile;
  SendReportAsync(post);
  std::vector<TReceivedRequest> requests;
  // Polls every 100 ms, for at most 20 s, until one request is recorded and the background sender
  // has deleted the compressed log.
  for (int i = 0; i < 200 && (requests.empty() || std::filesystem::exists(gz)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    requests = Requests();
  }
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(Field(requests[0], "Report")->Text, "Rapport async");
  EXPECT_EQ(Field(requests[0], "Log")->Gunzipped, "log line\r\n");
  EXPECT_FALSE(std::filesystem::exists(gz));
}

TEST_F(ReportPostTest, FailuresAreIgnoredAndTheLogStillDeleted) {
  emulator_->Reset();
  // The emulator answers the report path with status 500. The post returns false, but the
  // compressed log is still removed.
  emulator_->SetFaults(R"({"http_status": {"/DravelZLibBackupReportv2.php": 500}})");
  WriteFile(folder_ / "a.log", "x");
  TReportPost post = PrepareReportPost("R", 1, "alice", folder_ / "a.log", "");
  EXPECT_FALSE(PostReport(post));
  EXPECT_FALSE(std::filesystem::exists(post.LogGzFile));
  emulator_->Reset();

  // Nobody listens on the port: the post fails at once and quietly.
  WriteFile(folder_ / "b.log", "y");
  post = PrepareReportPost("R", 1, "alice", folder_ / "b.log", "");
  // A free loopback port with nothing listening makes the connection fail.
  post.Url = "http://127.0.0.1:" + std::to_string(TestSupport::FreeLoopbackPort()) + "/DravelZLibBackupReportv2.php";
  EXPECT_FALSE(PostReport(post));
  EXPECT_FALSE(std::filesystem::exists(post.LogGzFile));
}

// --- the HTTP client ---------------------------------------------------------------

TEST_F(ReportPostTest, HttpGetStatusAndBody) {
  emulator_->Reset();
  // Done means a response arrived, and Ok also needs a success status: the 404 is Done but not Ok.
  // A body limit of 1 byte is below the 2-byte "OK" reply, so that request counts as not done and
  // keeps no body. Only http and https schemes are accepted.
  Platform::THttpResponse r = Platform::HttpGet(Common::ServiceWebBase() + "/dravelreport.php");
  EXPECT_TRUE(r.Ok());
  EXPECT_EQ(r.Status, 200);
  EXPECT_EQ(r.Body, "OK");
  r = Platform::HttpGet(Common::ServiceWebBase() + "/nowhere.php");
  EXPECT_TRUE(r.Done);
  EXPECT_EQ(r.Status, 404);
  EXPECT_FALSE(r.Ok());
  Platform::THttpOptions small;
  small.MaxBodyBytes = 1;
  r = Platform::HttpGet(Common::ServiceWebBase() + "/dravelreport.php", small);
  EXPECT_FALSE(r.Done);
  EXPECT_TRUE(r.Body.empty());
  r = Platform::HttpGet("ftp://127.0.0.1/");
  EXPECT_FALSE(r.Done) << "only http and https";
}

namespace {

// `openssl s_server` on a loopback port with the emulator's certificate, for
// the client's certificate checks.
class TTlsServer {
 public:
  TTlsServer(const std::string& cert, const std::string& key) {
    Port = TestSupport::FreeLoopbackPort();
    // The child sends its output to /dev/null and runs openssl s_server with -www on the loopback
    // port, using the emulator's certificate and key. If exec fails it exits with 127. The parent
    // polls Serving for up to 10 s.
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(null, 1);
      dup2(null, 2);
      std::string accept = "127.0.0.1:" + std::to_string(Port);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert", cert.c_str(),
             "-key", key.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !Serving(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ~TTlsServer() {
    if (pid_ > 0) {
      // Terminates the server and reaps it, so that no child process outlives the test.
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool Serving() const {
    // A plain TCP connect to the loopback port; success only means something is listening.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(uint16_t(Port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
  }
  int Port = 0;

 private:
  pid_t pid_ = -1;
};

}  // namespace

// The emulator's self-signed certificate is refused when the CA variable is unset. It is accepted
// when the variable names it and the service options carry it. It is refused again with default
// options, because they do not carry the extra file. The variable's earlier value is restored at
// the end.
TEST_F(ReportPostTest, HttpsTrustsTheExtraAuthorityAndNothingElse) {
  std::string cert = emulator_->CaFile();
  std::string key = std::filesystem::path(cert).parent_path() / "emulator-key.pem";
  ASSERT_TRUE(std::filesystem::exists(key));
  TTlsServer server(cert, key);
  ASSERT_TRUE(server.Serving());
  const char* saved = getenv("SELVO_CA_FILE");
  std::string keep = saved ? saved : "";

  // The service's callers hand the client the extra authority of SELVO_CA_FILE.
  auto serviceOptions = [] {
    Platform::THttpOptions options;
    options.ExtraCaFile = Common::ServiceExtraCaFile();
    return options;
  };
  unsetenv("SELVO_CA_FILE");
  Platform::THttpResponse r =
      Platform::HttpGet("https://127.0.0.1:" + std::to_string(server.Port) + "/", serviceOptions());
  EXPECT_FALSE(r.Done) << "a self-signed certificate outside the system store is refused";

  setenv("SELVO_CA_FILE", cert.c_str(), 1);
  r = Platform::HttpGet("https://127.0.0.1:" + std::to_string(server.Port) + "/", serviceOptions());
  EXPECT_TRUE(r.Ok()) << r.Error;
  r = Platform::HttpGet("https://127.0.0.1:" + std::to_string(server.Port) + "/");
  EXPECT_FALSE(r.Done) << "the extra authority is trusted only where it is handed over";

  if (saved) setenv("SELVO_CA_FILE", keep.c_str(), 1); else unsetenv("SELVO_CA_FILE");
}
