/*
 * Checks one station's backup repository. It replays the main index and each hive index into an
 * in-memory model, compares that model with what the storage lists and holds, and keeps one text
 * line per mismatch. TChecker::Run works in a fixed order: reach and list the station folder, load
 * the main index, check snapshots, fetch every hive's index, listing and (optionally) piece bytes,
 * possibly over several connections, then check each hive, the station folder, the files and the
 * folders. The hive checks record stored piece sizes and CRCs, which the file check combines into
 * whole-content CRCs. Storage failures end the check with ECheckAccess; everything else becomes a
 * finding.
 */
#include "tools/checker/Checker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <thread>
#include <map>
#include <set>
#include <zlib.h>

#include "Common/Format.h"
#include "Platform/Text.h"
#include "Platform/Time.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Index.h"
#include "dvbkp/Replay.h"
#include "dvbkp/StationName.h"
#include "dvbkp/Storage.h"

namespace dvtools {
namespace {

using Common::Format;
using namespace dvbkp;

// Discards every line, so the engine's replay and storage runner print nothing and only findings
// reach the caller.
class TQuietLog : public ITaskLog {
 public:
  void WriteLogLine(const std::string&) override {}
};

std::string Utf8(const std::u16string& s) { return Platform::Utf16ToUtf8(s); }

// Writes the decoded date as year-month-day hour:minute:second, with every field zero-padded to a
// fixed width.
std::string DateText(double date) {
  Platform::TDateTimeFields f = Platform::DecodeDateTime(date);
  return Format("%.4d-%.2d-%.2d %.2d:%.2d:%.2d", {f.Year, f.Month, f.Day, f.Hour, f.Minute, f.Second});
}

// A file with no parent gets the placeholder "[...]" as its folder, so a finding can still name
// it.
std::string FilePath(const TFile& file) {
  std::u16string folder = file.Parent ? file.Parent->FullPath() : u"[...]";
  return Utf8(folder + kPathSeparator + file.NameText());
}

// A storage folder's entries: names of files and of folders.
struct TListing {
  std::set<std::string> Files, Folders;
};

// Each attempt connects again before listing. A first failure waits 500 ms and a second waits 1000
// ms. The third failure throws ECheckAccess with the client's error text and code, which ends the
// whole check.
TListing List(TClient& client, const std::string& path) {
  TClient::TError e;
  std::vector<std::pair<std::string, bool>> entries;
  // Tried again like every storage action of the engine, a little later each time.
  constexpr int kAttempts = 3;
  for (int attempt = 1;; ++attempt) {
    if (client.Connect(e) && client.List(path, entries, e)) break;
    if (attempt == kAttempts) throw ECheckAccess(Format("cannot list %s: %s (code %.8x)", {path, e.Text, e.Code}));
    std::this_thread::sleep_for(std::chrono::milliseconds(500 * attempt));
  }
  TListing out;
  // The flag of each entry decides which set gets the name; "." and ".." are never recorded.
  for (auto& [name, folder] : entries) {
    if (name == "." || name == "..") continue;
    (folder ? out.Folders : out.Files).insert(name);
  }
  return out;
}

// What a piece file really holds.
struct TStoredPiece {
  // Present means the piece file appears in its hive folder's listing. Read means its bytes were
  // downloaded, so Size and Crc are meaningful; without Read, CheckFiles skips the content CRC of
  // any file using the piece.
  bool Present = false;
  bool Read = false;
  uint32_t Size = 0;
  uint32_t Crc = 0;
};

// findings_, model_ and pieces_ only grow during Run, so one TChecker serves one check;
// CheckRepository builds a fresh one for each call.
class TChecker {
 public:
  // The initializers depend on member declaration order: folder_ is built before storage_, and
  // log_ and stop_ exist before runner_ takes them. An Attempts setting below 1 becomes 1, so
  // every storage read is tried at least once.
  TChecker(TClient& client, const std::string& station, const TCheckSettings& settings)
      : client_(client),
        settings_(settings),
        folder_(std::string(kBackupRoot) + "/" + StationFolderName(station)),
        storage_(client, folder_),
        runner_(storage_, log_, SystemClock(), stop_,
                TRetrySettings{settings.Attempts < 1 ? 1 : settings.Attempts, 1000}),
        index_(model_, runner_, log_) {}

  // A missing station folder raises ECheckAccess rather than a finding. If the main index cannot
  // be replayed, only the findings so far are returned. All hives are fetched before any is
  // checked, and fetched[i] belongs to hives[i].
  std::vector<std::string> Run() {
    TClient::TError e;
    bool exists = false;
    if (!client_.Connect(e) || !client_.DirectoryExists(folder_, exists, e))
      throw ECheckAccess(Format("cannot reach %s: %s (code %.8x)", {folder_, e.Text, e.Code}));
    if (!exists) throw ECheckAccess("no repository in " + folder_);
    station_ = List(client_, folder_);
    if (!LoadMainIndex()) return findings_;
    CheckSnapshots();
    std::vector<THive*> hives;
    for (const auto& hive : model_.Hives) hives.push_back(hive.get());
    std::vector<THiveFetch> fetched = FetchHives(hives);
    for (size_t i = 0; i < hives.size(); ++i) CheckHive(hives[i], fetched[i]);
    CheckStationFolder();
    CheckFiles();
    CheckFolders();
    return findings_;
  }

 private:
  void Add(std::string_view fmt, std::initializer_list<Common::TFormatArg> args) {
    findings_.push_back(Format(fmt, args));
  }

  // Reads through the retrying runner. The folder "" means the station folder itself, so the
  // message reads "<station folder>/<name>", while folder "x" gives "<station folder>/x/<name>".
  // An engine storage error becomes ECheckAccess.
  std::string Read(const std::string& folder, const std::string& name) {
    try {
      return runner_.Read(folder, name);
    } catch (const EBackupError& x) {
      throw ECheckAccess(Format("cannot read %s/%s%s: %s (code %.8x)",
                                {folder_, folder.empty() ? "" : folder + "/", name, x.Text, x.Code}));
    }
  }

  // An empty main index is a finding only when the station folder also holds a folder named like
  // an object. Even an empty index is still replayed. An exception from the replay ends the check.
  // A model marked corrupted keeps the chunks read before the bad one and the check goes on.
  bool LoadMainIndex() {
    std::string bytes = Read("", kIndexName);
    if (bytes.empty())
      for (const std::string& name : station_.Folders)
        if (IsObjectName(name)) {
          Add("main index: missing or empty while the station folder holds hive folders", {});
          break;
        }
    try {
      ReplayMainIndex(model_, bytes, log_, folder_ + "/" + kIndexName);
    } catch (const std::exception& x) {
      Add("main index: %s; nothing after it was checked", {x.what()});
      return false;
    }
    model_.Flags |= rfLoaded;
    if (model_.Corrupted()) Add("main index: cut or malformed chunk; the chunks before it were read", {});
    model_.ComputeSize();
    return true;
  }

  void CheckSnapshots() {
    // Snapshots are numbered by their position in the model, counting from 0. Unfinalized ones are
    // reported only with Interrupted.
    for (size_t i = 0; i < model_.Backups.size(); ++i) {
      const TBackup& b = *model_.Backups[i];
      if (!(b.State & stComplete) && settings_.Interrupted)
        Add("snapshot %d (%s): never finalized", {int32_t(i), DateText(b.Date)});
    }
  }

  // What the storage holds for one hive: its index, its folder's listing and
  // (with ReadPieces) the size and CRC-32 of every piece file in it, read
  // before the hive is checked.
  struct THiveFetch {
    std::string Index;
    TListing Listing;
    // Keyed by file name and filled only with ReadPieces. It holds every listed file named like an
    // object except the index, whether or not the hive's index knows it.
    std::map<std::string, TStoredPiece> Pieces;
    std::exception_ptr Failure;  // the storage failed (ECheckAccess)
  };

  // Uses the client and runner it is given, so each lane reads through its own. A hive whose
  // folder is not in the station listing is left empty; CheckHive then reports that folder as
  // missing. Every exception, ECheckAccess included, is stored in Failure instead of escaping, so
  // a worker thread never throws; CheckHive rethrows it in hive order.
  void Fetch(TClient& client, TStorageRunner& runner, const THive* hive, THiveFetch& out) {
    const std::string name = ObjectName(hive->ID);
    if (!station_.Folders.count(name)) return;
    try {
      try {
        out.Index = runner.Read(name, kIndexName);
      } catch (const EBackupError& x) {
        throw ECheckAccess(Format("cannot read %s/%s/Index: %s (code %.8x)", {folder_, name, x.Text, x.Code}));
      }
      out.Listing = List(client, folder_ + "/" + name);
      // Without ReadPieces, the fetch stops after the listing and Pieces stays empty.
      if (!settings_.ReadPieces) return;
      for (const std::string& file : out.Listing.Files) {
        if (file == kIndexName || !IsObjectName(file)) continue;
        std::string bytes;
        try {
          bytes = runner.Read(name, file);
        } catch (const EBackupError& x) {
          throw ECheckAccess(Format("cannot read %s/%s/%s: %s (code %.8x)", {folder_, name, file, x.Text, x.Code}));
        }
        TStoredPiece& stored = out.Pieces[file];
        stored.Read = true;
        stored.Size = uint32_t(bytes.size());
        // Only the size and CRC-32 are kept. The bytes are dropped at the end of the iteration, so
        // each lane holds one piece at a time.
        stored.Crc = Crc32(bytes.data(), bytes.size());
      }
    } catch (...) {
      out.Failure = std::current_exception();
    }
  }

  // Reads what every hive's check needs, over several connections when the
  // settings give them; the checks then run in hive order.
  std::vector<THiveFetch> FetchHives(const std::vector<THive*>& hives) {
    std::vector<THiveFetch> out(hives.size());
    // Connections counts only when OpenClient is set. For example, Connections 4 with OpenClient
    // gives client_ plus 3 opened clients. A single lane, or fewer than 2 hives, reads everything
    // in order on client_ and runner_.
    const int lanes = settings_.OpenClient ? std::max(1, settings_.Connections) : 1;
    if (lanes <= 1 || hives.size() < 2) {
      for (size_t i = 0; i < hives.size(); ++i) Fetch(client_, runner_, hives[i], out[i]);
      return out;
    }
    // Lanes take hive indexes from the shared counter in increasing order, and every taken hive is
    // fetched to the end before its lane looks again. So every hive before a failed one is fully
    // fetched. Hives never taken come after the first failure, and CheckHive's rethrow there keeps
    // them from ever being checked. Each fetch writes only its own slot of out.
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    auto lane = [&](TClient& client) {
      // Even the calling thread's lane builds a fresh storage and runner on client_ instead of
      // using runner_.
      TServerStorage storage(client, folder_);
      TStorageRunner runner(storage, log_, SystemClock(), stop_,
                            TRetrySettings{settings_.Attempts < 1 ? 1 : settings_.Attempts, 1000});
      for (size_t i; !failed && (i = next++) < hives.size();) {
        Fetch(client, runner, hives[i], out[i]);
        if (out[i].Failure) failed = true;  // the check ends at the first failure anyway
      }
    };
    std::vector<std::unique_ptr<TClient>> clients;
    // All extra clients are opened before any thread starts, so an exception from OpenClient
    // leaves no thread to join. The clients vector outlives the joins that follow.
    for (int i = 1; i < lanes; ++i) clients.push_back(settings_.OpenClient());
    std::vector<std::thread> threads;
    for (auto& client : clients) threads.emplace_back([&, c = client.get()] { lane(*c); });
    // The calling thread works as the first lane, on the client given to the checker.
    lane(client_);
    for (std::thread& t : threads) t.join();
    return out;
  }

  // The leftover findings come before the folder check, so they appear even for a hive whose
  // folder is missing. A stored fetch failure is rethrown here and leaves CheckRepository as
  // ECheckAccess. An index that cannot be replayed becomes a finding, and the rest of that hive is
  // skipped.
  void CheckHive(THive* hive, THiveFetch& fetched) {
    std::string name = ObjectName(hive->ID);
    if (hive->State & stDeleting) Add("hive %s: its removal began and did not end", {name});
    if (hive->Files.empty()) Add("hive %s: no file uses it", {name});
    if (!station_.Folders.count(name)) {
      Add("hive %s: folder missing on the storage", {name});
      return;
    }
    if (fetched.Failure) std::rethrow_exception(fetched.Failure);
    try {
      ReplayHiveIndex(model_, hive, fetched.Index, log_, Format("Index of hive %.8x (%s/%s/%s)", {hive->ID, folder_, name, kIndexName}));
      hive->Flags |= rfLoaded;
    } catch (const std::exception& x) {
      Add("hive %s: index: %s", {name, x.what()});
      return;
    }
    if (hive->Flags & rfCorrupted) Add("hive %s: index cut or malformed; the chunks before it were read", {name});

    const TListing& listing = fetched.Listing;
    // Every piece that any of the hive's files references. An indexed piece outside this set is
    // reported as unlinked.
    std::set<const TPiece*> linked;
    for (TFile* file : hive->Files)
      for (TPiece* piece : file->Pieces) linked.insert(piece);

    for (const auto& piece : hive->Pieces) {
      std::string pieceName = ObjectName(piece->ID);
      // Every indexed piece gets an entry, even a missing one. CheckFiles then finds Read false
      // for it and skips the CRC of every file using that piece.
      TStoredPiece& stored = pieces_[piece.get()];
      if (piece->State & stDeleting) Add("hive %s: piece %s: its removal began and did not end", {name, pieceName});
      if (!(piece->State & stComplete))
        Add("hive %s: piece %s: its upload was never finalized", {name, pieceName});
      if (!linked.count(piece.get())) Add("hive %s: piece %s: no file links it", {name, pieceName});
      if (!listing.Files.count(pieceName)) {
        Add("hive %s: piece %s: missing on the storage", {name, pieceName});
        continue;
      }
      stored.Present = true;
      if (!settings_.ReadPieces) continue;
      auto read = fetched.Pieces.find(pieceName);
      if (read == fetched.Pieces.end()) continue;
      stored.Read = true;
      stored.Size = read->second.Size;
      stored.Crc = read->second.Crc;
      // The size is compared first, and the CRC only when the sizes agree, so a piece gets at most
      // one content finding.
      if (stored.Size != piece->Size)
        Add("hive %s: piece %s: holds %d bytes, its index says %d",
            {name, pieceName, int64_t(stored.Size), int64_t(piece->Size)});
      else if (stored.Crc != piece->Crc)
        Add("hive %s: piece %s: CRC-32 %.8x, its index says %.8x", {name, pieceName, stored.Crc, piece->Crc});
    }

    for (const std::string& file : listing.Files)
      if (file != kIndexName && !Known(*hive, file)) Add("hive %s: unknown file %s on the storage", {name, file});
    for (const std::string& folder : listing.Folders)
      Add("hive %s: unknown folder %s on the storage", {name, folder});
  }

  // A name is known only when it parses as a hexadecimal id, the hive indexes a piece with that
  // id, and ObjectName(id) gives back exactly the same text. A name that parses to a known id but
  // is spelled differently is still reported as unknown.
  static bool Known(const THive& hive, const std::string& pieceName) {
    if (!IsObjectName(pieceName)) return false;
    int32_t id = int32_t(std::stoul(pieceName, nullptr, 16));
    return hive.Pieces.Find(id) && ObjectName(id) == pieceName;
  }

  // Folders pass only by the same round trip against the model's hives. Files other than the main
  // index and TEMP are all unknown.
  void CheckStationFolder() {
    for (const std::string& name : station_.Folders) {
      bool known = false;
      if (IsObjectName(name)) {
        int32_t id = int32_t(std::stoul(name, nullptr, 16));
        known = model_.Hives.Find(id) && ObjectName(id) == name;
      }
      if (!known) Add("unknown folder %s in the station folder", {name});
    }
    for (const std::string& name : station_.Files)
      if (name != kIndexName && name != "TEMP") Add("unknown file %s in the station folder", {name});
  }

  void CheckFiles() {
    // Called before References is read below, so that the counts come from the replayed snapshots.
    model_.CountReferences();
    for (const auto& f : model_.Files) {
      const TFile& file = *f;
      std::string path = FilePath(file);
      if (file.References == 0) Add("file %s: in no snapshot", {path});
      int64_t stored = 0;
      for (const TPiece* piece : file.Pieces) stored += piece->Size;
      // Example: a 1000-byte file with pieces of 600 and 300 bytes. If it is incomplete, it is
      // reported as "900 of 1000" only with Interrupted. If it is complete, it gets the sum
      // mismatch finding and no CRC check.
      if (!(file.State & stComplete)) {
        if (settings_.Interrupted) Add("file %s: incomplete (%d of %d bytes stored)", {path, stored, file.Size});
        if (stored > file.Size) Add("file %s: pieces add up to %d bytes, more than its %d", {path, stored, file.Size});
        continue;
      }
      if (stored != file.Size) {
        Add("file %s: pieces add up to %d bytes, the file has %d", {path, stored, file.Size});
        continue;
      }
      // The whole-content CRC from the bytes really stored, piece after piece.
      uLong crc = 0;
      bool all = true;
      for (const TPiece* piece : file.Pieces) {
        auto it = pieces_.find(piece);
        // One piece without downloaded bytes (no ReadPieces, missing, or not fetched) skips the
        // whole file's CRC comparison, without a finding.
        if (it == pieces_.end() || !it->second.Read) {
          all = false;
          break;
        }
        // crc32_combine gives the CRC of the concatenation from the CRC so far, the next piece's
        // CRC and that piece's length. Starting from 0, the CRC of empty input, the first step
        // yields the first piece's CRC. For pieces A of 600 and B of 400 bytes, combine(combine(0,
        // crcA, 600), crcB, 400) is the CRC of A followed by B.
        crc = crc32_combine(crc, it->second.Crc, z_off_t(it->second.Size));
      }
      if (all && uint32_t(crc) != file.Crc)
        Add("file %s: content CRC-32 %.8x, its index says %.8x", {path, uint32_t(crc), file.Crc});
    }
  }

  void CheckFolders() {
    for (const auto& folder : model_.Folders)
      if (folder->References == 0) Add("folder %s: in no snapshot", {Utf8(folder->FullPath())});
  }

  TClient& client_;
  TCheckSettings settings_;
  std::string folder_;
  TQuietLog log_;
  std::atomic<bool> stop_{false};
  TServerStorage storage_;
  TStorageRunner runner_;
  TRepository model_;
  TIndexStore index_;
  TListing station_;
  // Keyed by piece address. CheckHive fills it and CheckFiles reads it, which is why Run checks
  // the hives before the files.
  std::map<const TPiece*, TStoredPiece> pieces_;
  std::vector<std::string> findings_;
};

}  // namespace

// A fresh checker for each call, so nothing carries over between stations.
std::vector<std::string> CheckRepository(TClient& client, const std::string& station, const TCheckSettings& settings) {
  return TChecker(client, station, settings).Run();
}

// A missing backup root yields an empty list, not an error. Folders whose names do not decode as
// station folder names are skipped.
std::vector<std::string> ListStations(TClient& client) {
  TClient::TError e;
  bool exists = false;
  if (!client.Connect(e) || !client.DirectoryExists(kBackupRoot, exists, e))
    throw ECheckAccess(Format("cannot reach %s: %s (code %.8x)", {kBackupRoot, e.Text, e.Code}));
  std::vector<std::string> stations;
  if (!exists) return stations;
  for (const std::string& folder : List(client, kBackupRoot).Folders) {
    std::string station;
    if (DecodeStationFolderName(folder, station)) stations.push_back(station);
  }
  return stations;
}

}  // namespace dvtools
