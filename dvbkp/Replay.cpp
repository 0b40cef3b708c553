/*
 * Replays index files into a TRepository model and builds their compact rewritten forms. An index
 * is a run of chunks, each a little-endian 32-bit total length and a type byte; ReadChunks cuts
 * the bytes into these chunks and passes each one to a handler. For the main index that handler is
 * TMainReplay::Apply, which creates, updates or deletes snapshots, names, hives, files and folders
 * in file order. ReplayHiveIndex adds a hive's pieces and its file-to-piece links, and it needs
 * the files already loaded from the main index. A chunk cut short, or one that needs a snapshot
 * when none exists, ends the replay and sets rfCorrupted, but what was read so far is kept.
 */
#include "dvbkp/Replay.h"

#include <functional>
#include <random>

#include "Common/Format.h"
#include "dvbkp/CRC.h"
#include "dvbkp/Chunks.h"
#include "dvbkp/Integrity.h"
#include "Platform/Time.h"

namespace dvbkp {
namespace {

using Common::Format;

// Raised inside a replay when the rest of the file cannot be trusted.
struct ECorrupted {};

// Applies main-index chunks one at a time to the repository; each chunk may depend on what earlier
// chunks created, so chunks must arrive in file order.
class TMainReplay {
 public:
  TMainReplay(TRepository& r, ITaskLog& log) : r_(r), log_(log) {}

  // Dispatches on the chunk type; the reader is limited to this chunk's body, so a count or length
  // running past it ends the replay as corrupted instead of reading into the next chunk.
  void Apply(uint8_t type, TChunkReader& in) {
    switch (type) {
      case ckBackupAdd: {
        // The new snapshot goes to the end of Backups, where Current() finds it for the folder and
        // update chunks that follow.
        TBackupRecord rec = in.Backup();
        auto b = std::make_unique<TBackup>();
        b->State = rec.State;
        b->Date = rec.Date;
        b->Flags = rfRecorded;
        r_.Backups.push_back(std::move(b));
        break;
      }
      case ckTextsAdd:
        // Each Count argument is the byte size of one entry of that chunk.
        for (uint32_t n = in.Count(8); n > 0; --n) AddText(in.Text());
        break;
      case ckHivesAdd:
        for (uint32_t n = in.Count(kHiveRecordSize); n > 0; --n) ReadHive(in.Hive());
        break;
      case ckFilesAdd:
        for (uint32_t n = in.Count(kFileRecordSize); n > 0; --n) ReadFile(in.File(), true);
        break;
      case ckFoldersAdd: {
        // Fetched once, so every folder in the chunk goes into the same newest snapshot; with no
        // snapshot, replay stops as corrupted.
        TBackup* current = Current();
        for (uint32_t n = in.Count(kFolderRecordSize); n > 0; --n) ReadFolder(in.Folder(), current);
        break;
      }
      case ckBackupUpdate: {
        TBackupRecord rec = in.Backup();
        // An update always changes the newest snapshot, never an older one.
        TBackup* last = Current();
        last->State = rec.State;
        last->Date = rec.Date;
        break;
      }
      case ckHiveUpdate:
        ReadHive(in.Hive());
        break;
      case ckFileModes:
        for (uint32_t n = in.Count(8); n > 0; --n) {
          int32_t id = in.I32();
          uint32_t mode = in.U32();
          // Both the current and the recorded mode take the stored value; IDs of files not loaded
          // are ignored.
          if (TFile* f = r_.Files.Find(id)) f->Mode = f->RecordedMode = mode;
        }
        break;
      case ckFileUpdate:
        ReadFile(in.File(), false);
        break;
      case ckBackupDelete:
        // A delete with nothing to delete is logged and skipped, so the chunks after it are still
        // read.
        if (r_.Backups.empty()) {
          log_.Log("Backup deletion found with no backup left, skipped");
          break;
        }
        // Deletion always drops the oldest snapshot, then frees whatever no remaining snapshot
        // refers to.
        r_.RemoveOldestBackup();
        r_.CollectUnreferenced();
        break;
      case ckHiveDelete: {
        int32_t id = in.I32();
        if (THive* h = r_.Hives.Find(id))
          r_.RemoveHive(h);
        else
          log_.LogFmt("Deletion of unknown hive %.8x skipped", {id});
        break;
      }
      case ckFileDelete: {
        int32_t id = in.I32();
        if (TFile* f = r_.Files.Find(id))
          r_.RemoveFile(f);
        else
          log_.LogFmt("Deletion of unknown file %.8x skipped", {id});
        break;
      }
      default:
        // Unknown chunk types change nothing, and replay goes on with the next chunk.
        break;  // unknown chunks are skipped
    }
  }

 private:
  // Folder and update chunks need the snapshot they belong to; without one the
  // file is not what any writer makes.
  TBackup* Current() {
    // ReadChunks catches this and reports the file as cut, so reading stops here.
    if (r_.Backups.empty()) throw ECorrupted();
    return r_.Backups.back().get();
  }

  // A name record can reuse an ID already in use. Example: ID 5 holds "a" and a new record gives
  // ID 5 the text "b". The old object moves to the first free ID, say 9, so files read earlier
  // still show "a", and later records naming 5 get "b".
  void AddText(TTextRecord rec) {
    auto fresh = std::make_unique<TNodeText>();
    fresh->ID = rec.ID;
    fresh->Text = std::move(rec.Text);
    fresh->Flags = rfRecorded;
    // The old object is taken out first so that adding the fresh one under the same ID does not
    // clash.
    std::unique_ptr<TNodeText> older = r_.Texts.Remove(rec.ID);
    TNodeText* added = r_.Texts.Add(std::move(fresh));
    if (older) {
      // Objects read so far keep their name under a fresh ID; later records
      // naming this ID get the new name.
      older->ID = r_.Texts.FirstFreeId();
      r_.Texts.Add(std::move(older));
    }
    Replace(added);
  }

  // The new name object takes the place of another one holding the same string.
  void Replace(TNodeText* t) {
    auto it = r_.TextIndex.find(t->Text);
    if (it == r_.TextIndex.end()) {
      r_.TextIndex.emplace(t->Text, t);
      return;
    }
    TNodeText* other = it->second;
    // Re-indexing the same object has nothing to move.
    if (other != t) {
      for (const auto& f : r_.Files)
        if (f->Name == other) f->Name = t;
      for (const auto& f : r_.Folders)
        if (f->Name == other) f->Name = t;
    }
    it->second = t;
  }

  // Both a hive add and a hive update go through here: an unknown ID creates the hive, a known one
  // is overwritten.
  void ReadHive(const THiveRecord& rec) {
    THive* h = r_.Hives.Find(rec.ID);
    if (!h) {
      auto fresh = std::make_unique<THive>();
      fresh->ID = rec.ID;
      fresh->Flags = rfRecorded;
      h = r_.Hives.Add(std::move(fresh));
    }
    h->State = rec.State;
    h->Size = rec.Size;
  }

  // With create false (an update chunk), a file not yet loaded is ignored. With create true, a
  // missing file is made first.
  void ReadFile(const TFileRecord& rec, bool create) {
    TFile* f = r_.Files.Find(rec.ID);
    bool created = false;
    if (!f) {
      if (!create) return;  // an update of a file no one has
      auto fresh = std::make_unique<TFile>();
      fresh->ID = rec.ID;
      fresh->Flags = rfRecorded;
      f = r_.Files.Add(std::move(fresh));
      created = true;
    }
    THive* hive = r_.Hives.Find(rec.HiveID);
    // EIndexError is not caught by ReadChunks, so it aborts the whole replay and reaches the
    // caller of ReplayMainIndex.
    if (!hive) throw EIndexError(Format("Main index refers to unknown hive %.8x (file %.8x)", {rec.HiveID, rec.ID}));
    f->State = rec.State;
    f->Size = rec.Size;
    f->Date = rec.Date;
    f->Crc = rec.Crc;
    f->Attributes = rec.Attributes;
    r_.SetFileHive(f, hive);
    // An unknown folder ID leaves the file without a parent; the file is attached to its folder
    // only when its name is also known.
    f->Parent = r_.Folders.Find(rec.FolderID);
    TNodeText* name = r_.Texts.Find(rec.NameID);
    if (name) {
      f->Name = name;
      if (f->Parent) r_.AttachFile(f->Parent, f);
    } else if (created || !f->Name) {
      std::random_device random;
      f->Name = r_.NewText(UnknownName(random()));
    }
  }

  // Format gives plain ASCII, so widening it byte by byte gives the same text in UTF-16.
  static std::u16string UnknownName(uint32_t value) {
    std::string s = Format("UNKNOWN%.8x", {value});
    return std::u16string(s.begin(), s.end());
  }

  void ReadFolder(const TFolderRecord& rec, TBackup* backup) {
    TNodeText* name = r_.Texts.Find(rec.NameID);
    if (!name) throw EIndexError(Format("Main index refers to unknown name %.8x (folder %.8x)", {rec.NameID, rec.ID}));
    TFolder* f = r_.Folders.Find(rec.ID);
    if (!f) {
      auto fresh = std::make_unique<TFolder>();
      fresh->ID = rec.ID;
      fresh->Flags = rfRecorded;
      f = r_.Folders.Add(std::move(fresh));
    }
    f->State = rec.State;
    f->Attributes = rec.Attributes;
    f->Name = name;
    if (rec.ParentID == -1) {
      r_.SetFolderParent(f, nullptr);
      backup->Roots.Add(f);
    } else if (TFolder* parent = r_.Folders.Find(rec.ParentID); parent && parent != f) {
      r_.SetFolderParent(f, parent);
    } else {
      f->Parent = nullptr;
      f->Path = r_.PathFor(u"???" + (kPathSeparator + name->Text));
    }
    r_.AddToBackup(backup, f);
  }

  TRepository& r_;
  ITaskLog& log_;
};

// Runs the chunks of an index; false when the file ended inside a chunk.
template <class ApplyChunk>
bool ReadChunks(std::string_view bytes, ApplyChunk&& apply) {
  // pos moves by the chunk's whole length, so the loop only ends with true when the last chunk
  // ends exactly at the end of the bytes.
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t left = bytes.size() - pos;
    // Fewer trailing bytes than a header means the file was cut inside a chunk header.
    if (left < kChunkHeaderSize) return false;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    uint32_t length = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    // A length below the header size would leave pos where it is (length 0) or underflow the body
    // size, so it counts as a cut. A length longer than the bytes left means the chunk was cut.
    if (length < kChunkHeaderSize || length > left) return false;
    TChunkReader in(bytes.substr(pos + kChunkHeaderSize, length - kChunkHeaderSize));
    pos += length;
    try {
      // Only the two exceptions below end the replay quietly; any other, such as EIndexError,
      // passes to the caller.
      apply(p[4], in);
    } catch (const EChunkTruncated&) {
      return false;  // a count or a length pointing past its chunk
    } catch (const ECorrupted&) {
      return false;
    }
  }
  return true;
}

// Example: index 2 gives "snapshot 2 of " followed by that snapshot's short date and time.
std::string SnapshotText(size_t index, double date) {
  return Format("snapshot %d of %s", {int64_t(index), Platform::ShortDateTimeText(date)});
}

// The snapshot whose records hold the chunk at Offset: the last one begun
// before it, counted as the snapshots stood there (oldest 0).
std::string SnapshotAt(std::string_view bytes, int64_t offset) {
  // Only the snapshot add, update and delete chunks before the offset are replayed, into a list of
  // dates. Example: add A, add B, delete, add C gives [B, C], so the answer is snapshot 1 with C's
  // date.
  std::vector<double> dates;
  size_t pos = 0;
  while (pos + kChunkHeaderSize <= bytes.size() && int64_t(pos) < offset) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    uint32_t length = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    // A malformed length stops the scan, and the answer is worked out from the chunks already
    // seen.
    if (length < kChunkHeaderSize || length > bytes.size() - pos) break;
    TChunkReader in(bytes.substr(pos + kChunkHeaderSize, length - kChunkHeaderSize));
    try {
      if (p[4] == ckBackupAdd) dates.push_back(in.Backup().Date);
      if (p[4] == ckBackupUpdate && !dates.empty()) dates.back() = in.Backup().Date;
      if (p[4] == ckBackupDelete && !dates.empty()) dates.erase(dates.begin());
    } catch (const EChunkTruncated&) {
    }
    pos += length;
  }
  if (dates.empty()) return "before the first snapshot: names and hives that every snapshot uses";
  return "in the records of " + SnapshotText(dates.size() - 1, dates.back());
}

// Checks the file against its integrity records before anything of it is used.
void Verify(std::string_view bytes, ITaskLog& log, const std::string& file,
            const std::function<std::string()>& context) {
  // Runs before any chunk is applied. A damaged file is logged and raised as EIndexDamaged. The
  // context callback describes where the damage is; with no callback, SnapshotAt names the
  // snapshot. A file without integrity records is still used, with only a log line, and an empty
  // file logs nothing.
  TIndexIntegrity check = CheckIntegrity(bytes);
  if (check.Damaged) {
    std::string text = Format("%s is damaged: %s (byte %d, %s); it was not used",
                              {file, check.Reason, check.DamagedAt, context ? context() : SnapshotAt(bytes, check.DamagedAt)});
    log.Log(text);
    throw EIndexDamaged(text);
  }
  if (!check.Sealed && !bytes.empty())
    log.LogFmt("%s has no integrity records (written by an earlier version): read unverified", {file});
  else if (check.UnverifiedBytes > 0)
    log.LogFmt("%s: its first %d bytes have no integrity records (written by an earlier version): read unverified",
               {file, check.UnverifiedBytes});
}

}  // namespace

void VerifyMainIndex(std::string_view bytes, ITaskLog& log, const std::string& file) { Verify(bytes, log, file, nullptr); }

// The model is cleared before verification, so a damaged file leaves it empty. IndexSize and
// IndexCrc cover the whole byte string, even when the replay stops early.
void ReplayMainIndex(TRepository& r, std::string_view bytes, ITaskLog& log, const std::string& file) {
  r.Clear();
  Verify(bytes, log, file, nullptr);
  r.IndexSize = int64_t(bytes.size());
  r.IndexCrc = Crc32(bytes.data(), bytes.size());
  TMainReplay replay(r, log);
  bool whole;
  {
    TLoadScope<TRepository> loading(r);
    whole = ReadChunks(bytes, [&](uint8_t type, TChunkReader& in) { replay.Apply(type, in); });
  }
  // The content summary is logged even after a cut, and it counts whatever was read before the
  // cut.
  log.Log("Main index successfully parsed. Content:");
  log.LogFmt("  %d files", {int64_t(r.Files.Count())});
  log.LogFmt("  %d folders", {int64_t(r.Folders.Count())});
  log.LogFmt("  %d hives", {int64_t(r.Hives.Count())});
  log.LogFmt("  %d backups", {int64_t(r.Backups.size())});
  if (!r.Backups.empty()) log.LogFmt("  %d root folders in last backup", {int64_t(r.Backups.back()->Roots.Count())});
  // A complete read clears the corrupted mark left by an earlier load; a cut sets it so that the
  // index gets rewritten.
  if (whole) {
    r.Flags &= uint8_t(~rfCorrupted);
  } else {
    r.Flags |= rfCorrupted;
    log.Log("Main index corrupted, marked for rewriting");
  }
}

// The hive is reset before verification. The context callback runs only when the file is damaged.
// It lists each snapshot in which some file of the hive is found by its parent's full path and
// then by its own name.
void ReplayHiveIndex(TRepository& r, THive* hive, std::string_view bytes, ITaskLog& log, const std::string& file) {
  r.ResetHive(hive);
  Verify(bytes, log, file, [&] {
    // The snapshots that hold files of this hive.
    std::string snapshots;
    for (size_t i = 0; i < r.Backups.size(); ++i) {
      bool holds = false;
      for (TFile* f : hive->Files)
        holds = holds || (f->Parent && r.Backups[i]->Folders.Find(f->Parent->FullPath()) == f->Parent &&
                          f->Parent->Files.Find(f->NameText()) == f);
      if (holds) snapshots += (snapshots.empty() ? "" : ", ") + SnapshotText(i, r.Backups[i]->Date);
    }
    return snapshots.empty() ? std::string("its files are in no snapshot") : "it holds files of " + snapshots;
  });
  hive->IndexSize = int64_t(bytes.size());
  // pieces counts only newly created pieces; links counts every ID in every link chunk, including
  // IDs of chunks that are skipped.
  int64_t pieces = 0, links = 0;
  auto readPiece = [&](const TPieceRecord& rec) {
    TPiece* p = hive->Pieces.Find(rec.ID);
    if (!p) {
      auto fresh = std::make_unique<TPiece>();
      fresh->ID = rec.ID;
      fresh->Flags = rfRecorded;
      fresh->Hive = hive;
      p = hive->Pieces.Add(std::move(fresh));
      ++pieces;
    }
    p->State = rec.State;
    p->Size = rec.Size;
    p->Crc = rec.Crc;
  };
  TLoadScope<TIdList<TPiece>> loading(hive->Pieces);
  bool whole = ReadChunks(bytes, [&](uint8_t type, TChunkReader& in) {
    switch (type) {
      case ckPiecesAdd:
        for (uint32_t n = in.Count(kPieceRecordSize); n > 0; --n) readPiece(in.Piece());
        break;
      case ckLinksAdd: {
        // A link chunk is a file ID, a count and that many piece IDs. All IDs are read before the
        // file is touched, so a cut chunk adds no links.
        int32_t fileId = in.I32();
        uint32_t n = in.Count(4);
        std::vector<int32_t> ids(n);
        for (int32_t& id : ids) id = in.I32();
        links += n;
        TFile* file = r.Files.Find(fileId);
        // Files unknown to the main index or stored in another hive are skipped.
        if (!file || file->Hive != hive) break;  // links name files of this hive only
        for (int32_t id : ids) {
          // A link to a piece that does not exist keeps the file but takes away its stComplete
          // state.
          if (TPiece* p = hive->Pieces.Find(id))
            file->Pieces.push_back(p);
          else
            file->State &= uint8_t(~stComplete);
        }
        break;
      }
      case ckPieceUpdate:
        readPiece(in.Piece());
        break;
      case ckPieceDelete:
        // Deleting an unknown piece is ignored.
        if (TPiece* p = hive->Pieces.Find(in.I32())) r.RemovePiece(p);
        break;
      default:
        break;
    }
  });
  log.Log("Hive index successfully parsed. Content:");
  log.LogFmt("  %d pieces", {pieces});
  log.LogFmt("  %d data links", {links});
  if (whole) {
    hive->Flags &= uint8_t(~rfCorrupted);
  } else {
    hive->Flags |= rfCorrupted;
    log.Log("Hive index corrupted, marked for rewriting");
  }
  // Run after every chunk, so the size reflects the final set of pieces.
  hive->ComputeSize();
}

// --- compact forms -------------------------------------------------------------------

std::string BuildCompactMainIndex(TRepository& r) {
  std::string out;
  if (!r.Texts.Empty()) {
    TChunkWriter w(ckTextsAdd);
    w.U32(uint32_t(r.Texts.Count()));
    for (const auto& t : r.Texts) w.Text(*t);
    out += w.Finish();
  }
  if (!r.Hives.Empty()) {
    TChunkWriter w(ckHivesAdd);
    w.U32(uint32_t(r.Hives.Count()));
    for (const auto& h : r.Hives) w.Hive(*h, h->State);
    out += w.Finish();
  }
  for (const auto& f : r.Files) f->Flags &= uint8_t(~rfMark);
  for (const auto& f : r.Folders) f->Flags &= uint8_t(~rfMark);
  for (const auto& backup : r.Backups) {
    // The snapshot chunk comes before its folders, because on replay Current() must already return
    // this snapshot.
    out += BackupChunk(ckBackupAdd, *backup, backup->State);
    TChunkWriter folders(ckFoldersAdd), files(ckFilesAdd);
    // The counts are not known until the walk ends, so placeholders are reserved and patched
    // afterwards.
    size_t folderCount = folders.CountPlaceholder(), fileCount = files.CountPlaceholder();
    uint32_t nFolders = 0, nFiles = 0;
    // Depth first, parents before children; a folder's files follow the walk
    // of its subfolders. A folder written by an earlier snapshot is listed
    // again, with its new parent, but not descended.
    struct TFrame {
      TFolder* Folder;
      size_t Next;
    };
    std::vector<TFrame> stack;
    // A folder is written each time it is reached, with Parent set to the folder walking it, but
    // only its first visit pushes it for descent.
    auto enter = [&](TFolder* folder, TFolder* parent) {
      if (parent) folder->Parent = parent;
      folders.Folder(*folder, folder->State);
      ++nFolders;
      if (folder->Flags & rfMark) return;
      folder->Flags |= rfMark;
      stack.push_back({folder, 0});
    };
    for (TFolder* root : backup->Roots) {
      enter(root, nullptr);
      while (!stack.empty()) {
        TFrame& top = stack.back();
        // An explicit stack replaces recursion; Next is the index of the next subfolder to enter.
        if (top.Next < top.Folder->Folders.Count()) {
          TFolder* sub = top.Folder->Folders.At(top.Next++);
          enter(sub, top.Folder);
          continue;
        }
        for (TFile* file : top.Folder->Files) {
          file->Parent = top.Folder;
          files.File(*file, file->State);
          ++nFiles;
        }
        stack.pop_back();
      }
    }
    folders.PatchCount(folderCount, nFolders);
    files.PatchCount(fileCount, nFiles);
    // The folders chunk is written before the files chunk, so on replay every folder of the
    // snapshot exists before files look up their parent; empty chunks are left out.
    if (nFolders) out += folders.Finish();
    if (nFiles) out += files.Finish();
  }
  // Modes are written last because on replay the modes of files not yet loaded are ignored.
  std::vector<TFile*> withModes;
  for (const auto& f : r.Files)
    if (f->Mode) withModes.push_back(f.get());
  if (!withModes.empty()) out += ModesChunk(withModes);
  return out;
}

// Writes all pieces in one chunk, then one link chunk for each file that has pieces. Pieces come
// first so the links find their pieces on replay. Files are sorted by ID on a copy, which leaves
// hive.Files untouched and makes the output independent of its order.
std::string BuildCompactHiveIndex(const TRepository& r, const THive& hive) {
  std::string out;
  if (!hive.Pieces.Empty()) {
    TChunkWriter w(ckPiecesAdd);
    w.U32(uint32_t(hive.Pieces.Count()));
    for (const auto& p : hive.Pieces) w.Piece(*p, p->State);
    out += w.Finish();
  }
  std::vector<TFile*> files = hive.Files;
  std::sort(files.begin(), files.end(), [](TFile* a, TFile* b) { return a->ID < b->ID; });
  for (TFile* f : files)
    if (!f->Pieces.empty()) out += LinksChunk(*f, f->Pieces);
  return out;
}

}  // namespace dvbkp
