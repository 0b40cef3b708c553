/*
 * Builds the French backup report text, gzips the log with the password masked, and posts both to
 * the report service. BuildReportText formats the status, disk space, snapshot counts, statistics
 * for each kind and grouped error paths, joins the lines with CRLF and masks the password.
 * PrepareReportPost masks the text again and compresses the log next to itself as a .gz file.
 * PostReport, run directly or on a detached thread by SendReportAsync, sends the form and then
 * deletes that .gz file. Sizes and shares use 128-bit integers in thousandths, so no value of
 * int64_t can overflow.
 */
#include "dvbkp/Report.h"

#include <zlib.h>

#include <algorithm>
#include <system_error>
#include <utility>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <langinfo.h>
#include <locale.h>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "Common/Constants.h"
#include "Common/Format.h"
#include "Platform/Fd.h"
#include "Platform/Files.h"
#include "Platform/Http.h"
#include "dvbkp/CRC.h"
#include "dvbkp/WindowsErrors.h"

namespace dvbkp {
namespace {

using Common::Format;

// Indexed by the phase reached, which BuildReportText clamps to kLastPhase; the last entry is full
// success.
const char* const kStatusTexts[kLastPhase + 1] = {
    "la sauvegarde a échoué",
    "la sauvegarde a échoué",
    "la sauvegarde a partiellement réussi, mais n'a pas pu s'effectuer complètement",
    "la sauvegarde a réussi, mais des erreurs se sont produites lors du nettoyage des données obsolètes",
    "la sauvegarde a réussi",
};

// One reason per failed phase; %s takes the word chosen for the client kind.
const char* const kReasonTexts[kLastPhase] = {
    "impossible de déterminer la liste des sauvegardes existant sur le %s",
    "impossible d'écrire la nouvelle sauvegarde sur le %s",
    "impossible de terminer d'écrire les données à sauvegarder sur le %s",
    "impossible de terminer de nettoyer les fichiers obsolètes du %s",
};

// The labels and section headers of one statistics kind.
struct TKindLabels {
  const char* Found;
  const char* Done;
  const char* Failed;
  const char* ErrorHeader;
  const char* ListHeader;
};

// In the same order as the found and foundVolume arrays of BuildReportText: scanned, new,
// modified, deleted.
const TKindLabels kKindLabels[kStatisticsKinds] = {
    {"Fichiers à analyser: ", "Fichiers analysés: ", "Fichiers non analysés: ",
     "=================== ERREURS D'ANALYSE DE FICHIERS ===================",
     "========================= FICHIERS ANALYSES ========================="},
    {"Nouveaux fichiers à sauvegarder: ", "Nouveaux fichiers sauvegardés: ", "Fichiers en erreur de sauvegarde: ",
     "============== ERREURS DE CREATION DE NOUVEAUX FICHIERS =============",
     "=============== NOUVEAUX FICHIERS CREES SUR LE SERVEUR =============="},
    {"Fichiers à mettre à jour: ", "Fichiers mis à jour: ", "Fichiers en erreur de mise à jour: ",
     "================= ERREURS DE MISE A JOUR DE FICHIERS ================",
     "================= FICHIERS MIS A JOUR SUR LE SERVEUR ================"},
    {"Fichiers obsolètes à supprimer: ", "Fichiers obsolètes supprimés: ", "Fichiers en erreur de suppression: ",
     "=========== ERREURS DE SUPPRESSION DE FICHIERS OBSOLETES ============",
     "============== FICHIERS OBSOLETES SUPPRIMES DU SERVEUR =============="},
};

constexpr const char* kPasswordMask = "********";

using TUInt128 = unsigned __int128;

// Magnitude of a 64-bit value, INT64_MIN included.
TUInt128 Magnitude(int64_t v) {
  // Negating v + 1 instead of v avoids overflow: INT64_MIN gives (2^63 - 1) + 1 = 2^63.
  return v < 0 ? TUInt128(-(v + 1)) + 1 : TUInt128(v);
}

// Numerator / Denominator in thousandths, halves rounded away from zero, as the
// number patterns of the reports round.
TUInt128 Thousandths(TUInt128 numerator, TUInt128 denominator) {
  // Example: 1572864 bytes over 1048576 gives (3145728000 + 1048576) / 2097152 = 1500, i.e. 1.5. A
  // true half, 1 / 2000, gives 4000 / 4000 = 1 thousandth.
  return (numerator * 2000 + denominator) / (denominator * 2);
}

// Example: 1500 gives "1" + separator + "5" when trailing zeros are dropped, and "1,500" when they
// are kept with a comma separator; 2000 without zeros gives "2".
std::string Decimal(TUInt128 thousandths, bool keepZeros, const std::string& separator) {
  TUInt128 whole = thousandths / 1000;
  unsigned frac = unsigned(thousandths % 1000);
  std::string digits;
  do {
    digits.insert(digits.begin(), char('0' + int(whole % 10)));
    whole /= 10;
  } while (whole != 0);
  char f[4] = {char('0' + frac / 100), char('0' + frac / 10 % 10), char('0' + frac % 10), 0};
  std::string fraction(f);
  if (!keepZeros)
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
  return fraction.empty() ? digits : digits + separator + fraction;
}

std::string ErrorGroupLine(int32_t code) { return "- Erreurs de type \"" + WindowsErrorMessage(code) + "\":"; }

// Each group gives a heading naming its error code, followed by its paths in stored order.
void AddGroups(std::vector<std::string>& lines, const TErrorGroups& groups) {
  for (const auto& [code, paths] : groups) {
    lines.push_back(ErrorGroupLine(code));
    lines.insert(lines.end(), paths.begin(), paths.end());
  }
}

size_t PathCount(const TErrorGroups& groups) {
  size_t n = 0;
  for (const auto& group : groups) n += group.second.size();
  return n;
}

// Replaces the password in a stream of chunks: the last bytes of a chunk that
// could begin a password are held back until the next chunk shows the rest.
class TPasswordScrubber {
 public:
  explicit TPasswordScrubber(std::string password) : password_(std::move(password)) {}

  std::string Feed(std::string_view chunk) {
    // Searching for an empty string would match at the same position forever, so an empty password
    // passes text through unchanged.
    if (password_.empty()) return std::string(chunk);
    carry_.append(chunk);
    std::string out;
    size_t pos = 0;
    for (size_t at; (at = carry_.find(password_, pos)) != std::string::npos; pos = at + password_.size()) {
      out.append(carry_, pos, at - pos);
      out += kPasswordMask;
    }
    size_t rest = carry_.size() - pos;
    size_t keep = std::min(rest, password_.size() - 1);
    out.append(carry_, pos, rest - keep);
    // Only the held-back tail stays in carry_ for the next call.
    carry_.erase(0, carry_.size() - keep);
    return out;
  }
  // Must be called last, or the held tail is lost.
  std::string Finish() { return std::exchange(carry_, std::string()); }

 private:
  std::string password_;
  std::string carry_;
};


// Produces raw deflate with no zlib wrapper, because GzipInto writes the gzip header and trailer
// itself. Write must only be called when ok() is true.
class TDeflater {
 public:
  TDeflater() {
    ok_ = deflateInit2(&z_, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) == Z_OK;
  }
  ~TDeflater() {
    if (ok_) deflateEnd(&z_);
  }
  bool ok() const { return ok_; }

  // Compresses Data (all of it; with Finish, ends the stream) into Fd.
  bool Write(int fd, std::string_view data, bool finish) {
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z_.avail_in = uInt(data.size());
    unsigned char out[64 * 1024];
    for (;;) {
      z_.next_out = out;
      z_.avail_out = sizeof out;
      int rc = deflate(&z_, finish ? Z_FINISH : Z_NO_FLUSH);
      if (rc == Z_STREAM_ERROR) return false;
      if (!Platform::WriteAll(fd, out, sizeof out - z_.avail_out)) return false;
      if (finish ? rc == Z_STREAM_END : z_.avail_out != 0) return true;
    }
  }

 private:
  z_stream z_{};
  bool ok_ = false;
};

// Writes a fixed 10-byte header, the deflated text with the password masked, and an 8-byte
// trailer. The CRC and length cover the masked bytes actually compressed, so the trailer matches
// what decompresses. The CRC is carried across chunks by passing the running value back in.
bool GzipInto(int in, int out, const std::string& password) {
  static const unsigned char kHeader[10] = {0x1F, 0x8B, 0x08, 0x00, 0, 0, 0, 0, 0x00, 0x00};
  if (!Platform::WriteAll(out, kHeader, sizeof kHeader)) return false;
  TDeflater deflater;
  if (!deflater.ok()) return false;
  TPasswordScrubber scrubber(password);
  uint32_t crc = 0;
  uint32_t length = 0;  // modulo 2^32, as the trailer keeps it
  auto put = [&](const std::string& bytes, bool finish) {
    crc = Crc32(bytes.data(), bytes.size(), crc);
    length += uint32_t(bytes.size());
    return deflater.Write(out, bytes, finish);
  };
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    ssize_t n = read(in, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) break;
    if (!put(scrubber.Feed(std::string_view(buffer.data(), size_t(n))), false)) return false;
  }
  // Finish flushes the held-back tail and ends the stream, even when the tail is empty.
  if (!put(scrubber.Finish(), true)) return false;
  unsigned char trailer[8];
  // Both trailer values are written low byte first.
  for (int i = 0; i < 4; ++i) {
    trailer[i] = uint8_t(crc >> (8 * i));
    trailer[4 + i] = uint8_t(length >> (8 * i));
  }
  return Platform::WriteAll(out, trailer, sizeof trailer);
}

}  // namespace

// Takes the radix character from the environment's numeric locale, falling back to "." when that
// locale cannot be made or gives an empty radix. The radix belongs to the locale, so it is copied
// before freelocale.
std::string DecimalSeparator() {
  locale_t numeric = newlocale(LC_NUMERIC_MASK, "", locale_t(0));
  if (numeric == locale_t(0)) return ".";
  const char* radix = nl_langinfo_l(RADIXCHAR, numeric);
  std::string separator = radix && *radix ? radix : ".";
  freelocale(numeric);
  return separator;
}

// In mebibytes, labelled Mo, with at most three decimals and trailing zeros dropped; the sign is
// dropped. Example: 1572864 gives "1.5 Mo" with "." as separator.
std::string SizeText(int64_t Value, const std::string& Separator) {
  return Decimal(Thousandths(Magnitude(Value), 1 << 20), false, Separator) + " Mo";
}

// Example: 1048576 against a QuotaTotal of 2097151 gives a denominator of 2097152 and 50000
// thousandths, so "1 Mo (50.000%)". Signed puts "+" before zero or positive values and "-" before
// negative ones.
std::string SizeShareText(int64_t Value, int64_t QuotaTotal, bool Signed, const std::string& Separator) {
  std::string text = SizeText(Value, Separator) + " (";
  // A quota total of -1 or less leaves no sensible share; it shows as 0.
  int64_t denominator = QuotaTotal >= 0 ? QuotaTotal + 1 : 0;
  TUInt128 share = denominator > 0 ? Thousandths(Magnitude(Value) * 100, TUInt128(denominator)) : 0;
  text += Decimal(share, true, Separator) + "%)";
  if (Signed) text.insert(0, Value < 0 ? "-" : "+");
  return text;
}

// The dates differ in days, and only the fraction of a day counts, so 1.5 days gives 12:00:00.
// Negative, zero or non-finite spans give 00:00:00, and rounding up to a full day wraps to
// 00:00:00.
std::string DurationText(Platform::TDateTime Start, Platform::TDateTime End) {
  double days = End - Start;
  int64_t ms = std::isfinite(days) && days > 0 ? int64_t(std::llround(std::fmod(days, 1.0) * Platform::kMsPerDay)) : 0;
  int64_t seconds = ms / 1000 % 86400;
  return Format("%.2d:%.2d:%.2d", {seconds / 3600, seconds / 60 % 60, seconds % 60});
}

std::string SystemDescription() {
  struct utsname u;
  if (uname(&u) != 0) return "Linux";
  return std::string(u.sysname) + " " + u.release + " (" + u.machine + ")";
}

// Feed and Finish together give the whole text, with every occurrence masked.
std::string ScrubPassword(const std::string& Text, const std::string& Password) {
  TPasswordScrubber scrubber(Password);
  std::string scrubbed = scrubber.Feed(Text);
  return scrubbed + scrubber.Finish();
}

std::string BuildReportText(const TReportInput& in) {
  const std::string sep = in.DecimalSeparator.empty() ? DecimalSeparator() : in.DecimalSeparator;
  // Phases above kLastPhase are shown as success, keeping the index inside kStatusTexts.
  const int p = std::min<int>(in.Phase, kLastPhase);
  const std::string w = in.ClientKind == kUsbClientKind ? "périphérique USB" : "compte";
  auto size = [&](int64_t v) { return SizeText(v, sep); };
  auto share = [&](int64_t v) { return SizeShareText(v, in.QuotaTotal, false, sep); };

  std::vector<std::string> lines;
  lines.push_back("======================= RAPPORT DE SAUVEGARDE =======================");
  lines.push_back("Version:      " + (in.ProgramVersion.empty() ? std::string("N/A") : in.ProgramVersion));
  lines.push_back(in.ClientKind == kWebClientKind   ? "Périphérique: Web"
                  : in.ClientKind == kUsbClientKind ? "Périphérique: USB"
                                                    : "Périphérique: inconnu");
  lines.push_back("OS:           " + (in.System.empty() ? SystemDescription() : in.System));
  if (in.ClientKind == kWebClientKind) lines.push_back("Compte:       " + in.AccountName);
  lines.push_back("Nom du poste: " + in.Station);
  lines.push_back("Début:        " + Platform::ShortDateTimeText(in.StartDate));
  lines.push_back("Durée:        " + DurationText(in.StartDate, in.EndDate));
  lines.push_back(std::string("Statut:       ") + kStatusTexts[p]);
  // Only failed phases get a reason line.
  if (p < kLastPhase) lines.push_back("Raison:       " + Format(kReasonTexts[p], {w}));
  if (in.ErrorCode != 0) {
    lines.push_back(Format("Code erreur:  0x%.8x", {in.ErrorCode}));
    lines.push_back("Détails:      " + in.ErrorText);
  }

  lines.push_back("");
  lines.push_back("=============================== BILAN ===============================");
  lines.push_back(Format("Utilisation de l'espace disque sur le %s avant la sauvegarde:", {w}));
  lines.push_back("  - espace occupé par les sauvegardes du poste: " + share(in.RepositorySizeAtStart));
  // Space used by other data is quota used minus the repository size.
  lines.push_back("  - espace occupé par le reste des données: " + share(in.QuotaUsedAtStart - in.RepositorySizeAtStart));
  lines.push_back("  - espace libre: " + share(in.QuotaTotal - in.QuotaUsedAtStart));
  lines.push_back("");
  lines.push_back(Format("Utilisation de l'espace disque sur le %s après la sauvegarde:", {w}));
  lines.push_back("  - espace occupé par les sauvegardes du poste: " + share(in.RepositorySize));
  lines.push_back("  - espace occupé par le reste des données: " + share(in.QuotaUsed - in.RepositorySize));
  lines.push_back("  - espace libre: " + share(in.QuotaTotal - in.QuotaUsed));
  lines.push_back("");
  lines.push_back(Format("Evolution de l'utilisation de l'espace utilisé sur le %s:", {w}));
  lines.push_back(Format("  - données copiées vers le %s: ", {w}) + size(in.BytesUploaded));
  lines.push_back(Format("  - données supprimées du %s: ", {w}) + size(in.BytesDeleted));
  lines.push_back("  - bilan incrémentiel: " +
                  SizeShareText(in.BytesUploaded - in.BytesDeleted, in.QuotaTotal, true, sep));
  lines.push_back("");
  lines.push_back("Nombre de sauvegardes:");
  lines.push_back(Format("  - avant l'opération: %d", {in.SnapshotsBefore}));
  lines.push_back(Format("  - créées au cours de l'opération: %d", {in.SnapshotsCreated}));
  lines.push_back(Format("  - supprimées pour cause d'obsolescence: %d", {in.SnapshotsDeleted}));
  // Added in 64 bits so the counts cannot overflow.
  lines.push_back(Format("  - après l'opération: %d",
                         {int64_t(in.SnapshotsBefore) + in.SnapshotsCreated - in.SnapshotsDeleted}));
  lines.push_back("");
  if (in.ClientKind == kWebClientKind)
    lines.push_back(in.UploadLimit != 0 ? Format("Limitation de bande passante: %d octets/sec", {in.UploadLimit})
                                        : std::string("Limitation de bande passante: aucune"));

  const int64_t found[kStatisticsKinds] = {in.FilesScanned, in.FilesNew, in.FilesModified, in.FilesDeleted};
  const int64_t foundVolume[kStatisticsKinds] = {in.VolumeScanned, in.VolumeNew, in.VolumeModified,
                                                 in.VolumeDeleted};
  lines.push_back("");
  for (int k = 0; k < kStatisticsKinds; ++k) {
    const TKindLabels& l = kKindLabels[k];
    int64_t done = in.CountByKind[size_t(k)];
    int64_t doneVolume = in.VolumeByKind[size_t(k)];
    // The scan kind (0) shows no volume on its found and failed lines. Failed is found minus done,
    // so it goes negative when more were done than found.
    std::string withSize = k > 0 ? " (" + size(foundVolume[k]) + ")" : "";
    lines.push_back(Format("%s%d", {l.Found, found[k]}) + withSize);
    lines.push_back(Format("%s%d (", {l.Done, done}) + size(doneVolume) + ")");
    withSize = k > 0 ? " (" + size(foundVolume[k] - doneVolume) + ")" : "";
    lines.push_back(Format("%s%d", {l.Failed, found[k] - done}) + withSize);
    lines.push_back("");
  }

  // Each path in the folder errors and in each kind's errors counts as one non-fatal error.
  size_t nonFatal = PathCount(in.FolderErrors);
  for (const TErrorGroups& groups : in.ErrorsByKind) nonFatal += PathCount(groups);
  lines.push_back("");
  lines.push_back(Format("Etat final: %d/4", {p}));
  // Any phase short of kLastPhase counts as exactly one fatal error.
  lines.push_back(Format("  - Erreurs fatales: %d", {p < kLastPhase ? 1 : 0}));
  lines.push_back(Format("  - Erreurs non fatales: %d", {uint64_t(nonFatal)}));

  if (!in.FolderErrors.empty()) {
    lines.push_back("");
    lines.push_back("================ ERREURS DE PARCOURS DE REPERTOIRES =================");
    AddGroups(lines, in.FolderErrors);
  }
  for (int k = 0; k < kStatisticsKinds; ++k) {
    if (in.ErrorsByKind[size_t(k)].empty()) continue;
    lines.push_back("");
    lines.push_back(kKindLabels[k].ErrorHeader);
    AddGroups(lines, in.ErrorsByKind[size_t(k)]);
  }
  for (int k = 0; k < kStatisticsKinds; ++k) {
    const std::set<std::string>& paths = in.PathsByKind[size_t(k)];
    if (paths.empty()) continue;
    lines.push_back("");
    lines.push_back(kKindLabels[k].ListHeader);
    lines.insert(lines.end(), paths.begin(), paths.end());
  }

  std::string text;
  // Lines are joined with CRLF, with nothing after the last line.
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) text += "\r\n";
    text += lines[i];
  }
  return ScrubPassword(text, in.Password);
}

// The target is created with mode 0600 and truncated. If compression or the final close fails, the
// partial target is removed; the close result is checked so that a late write error still counts
// as failure.
bool GzipFile(const std::string& Source, const std::string& Target, const std::string& Password) {
  Platform::TFd in(open(Source.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.Get() < 0) return false;
  Platform::TFd out(open(Target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (out.Get() < 0) return false;
  if (GzipInto(in.Get(), out.Get(), Password) && out.Close()) return true;
  unlink(Target.c_str());
  return false;
}

// Built on the service base address.
std::string ReportAddress() { return Common::ServiceWebBase() + "/DravelZLibBackupReportv2.php"; }

// Web clients report under their account name; every other kind uses a fixed user name.
std::string ReportUser(int32_t ClientKind, const std::string& AccountName) {
  return ClientKind == kWebClientKind ? AccountName : std::string("Packer");
}

// If compression fails, LogGzFile stays empty and the report is posted without the log.
TReportPost PrepareReportPost(const std::string& ReportText, int32_t ClientKind, const std::string& AccountName,
                              const std::string& LogFileName, const std::string& Password) {
  TReportPost post;
  post.Url = ReportAddress();
  post.User = ReportUser(ClientKind, AccountName);
  post.Report = ScrubPassword(ReportText, Password);
  if (!LogFileName.empty()) {
    std::string gz = LogFileName + ".gz";
    if (GzipFile(LogFileName, gz, Password)) post.LogGzFile = gz;
  }
  return post;
}

// The .gz file is deleted after the attempt whether or not it succeeded, so a post can be sent
// only once with its log.
bool PostReport(const TReportPost& Post) {
  std::vector<Platform::THttpFormField> form = {
      Platform::THttpFormField::Text("User", Post.User),
      Platform::THttpFormField::Text("Report", Post.Report),
  };
  if (!Post.LogGzFile.empty()) form.push_back(Platform::THttpFormField::File("Log", Post.LogGzFile, "application/x-gzip"));
  Platform::THttpOptions options;
  options.ExtraCaFile = Common::ServiceExtraCaFile();
  bool ok = Platform::HttpPostForm(Post.Url, form, options).Ok();
  if (!Post.LogGzFile.empty()) unlink(Post.LogGzFile.c_str());
  return ok;
}

// The .gz path is copied before Post is moved into the thread, so the file can still be removed if
// no thread can be started. The detached thread's result is never seen.
void SendReportAsync(TReportPost Post) {
  const std::string gz = Post.LogGzFile;
  try {
    std::thread([post = std::move(Post)] { PostReport(post); }).detach();
  } catch (const std::system_error&) {
    // No thread: the report is lost, as a failed post would be.
    if (!gz.empty()) unlink(gz.c_str());
  }
}

}  // namespace dvbkp
