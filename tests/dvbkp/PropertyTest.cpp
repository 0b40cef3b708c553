// Random repositories made the way tasks make them, one appended chunk at a
// time: replaying what was appended gives the model that appended it, and
// replaying the compact rewrite gives that model again.
#include <gtest/gtest.h>

#include <random>

#include "RepositoryFixture.h"

using namespace dvbkp;
using namespace dvbkp::test;

namespace {

// The lines where two dumps differ, for a readable failure.
std::string LineDiff(const std::string& expected, const std::string& actual) {
  std::vector<std::string> a = dvbkp::test::SplitDump(expected), b = dvbkp::test::SplitDump(actual);
  std::string out;
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    std::string x = i < a.size() ? a[i] : "<none>", y = i < b.size() ? b[i] : "<none>";
    if (x != y) out += "\n- " + x + "\n+ " + y;
  }
  return out;
}

class TGenerator {
 public:
  TGenerator(TMemoryRepository& repo, uint32_t seed) : repo_(repo), r_(repo.model), random_(seed) {}

  void Run(int steps) {
    r_.Flags |= rfLoaded;
    for (int i = 0; i < steps; ++i) Step();
    for (const auto& h : r_.Hives) h->ComputeSize();
  }

 private:
  int Pick(int n) { return int(random_() % uint32_t(n)); }

  TNodeText* Name() {
    static const char16_t* names[] = {u"a", u"b", u"c", u"\u00e9t\u00e9", u"d d", u"E"};
    std::u16string text = names[Pick(6)];
    if (TNodeText* t = r_.FindText(text)) return t;
    TNodeText* t = r_.NewText(text);
    repo_.index.AppendText(t);
    return t;
  }

  TBackup* Current() { return r_.Backups.empty() ? nullptr : r_.Backups.back().get(); }

  void NewSnapshot() {
    auto b = std::make_unique<TBackup>();
    b->Date = 40000 + Pick(1000) / 7.0;
    TBackup* backup = r_.Backups.emplace_back(std::move(b)).get();
    repo_.index.AppendBackup(backup, ckBackupAdd, 0);
    fresh_.clear();
  }

  TFolder* NewFolder(TFolder* parent) {
    TBackup* b = Current();
    auto f = std::make_unique<TFolder>();
    f->ID = r_.Folders.FirstFreeId();
    f->Attributes = 0x10;
    f->Name = parent ? Name() : RootName();
    TFolder* folder = r_.Folders.Add(std::move(f));
    if (parent && parent->Folders.Find(folder->NameText())) {
      r_.Folders.Remove(folder->ID);
      return nullptr;
    }
    r_.SetFolderParent(folder, parent);
    if (!parent) {
      if (b->Roots.Find(folder->FullPath())) {
        r_.Folders.Remove(folder->ID);
        return nullptr;
      }
      b->Roots.Add(folder);
    }
    r_.AddToBackup(b, folder);
    repo_.index.AppendFolder(folder, uint8_t(Pick(2)));
    fresh_.push_back(folder);
    return folder;
  }

  TNodeText* RootName() {
    static const char16_t* roots[] = {u"C:\\One", u"C:\\Two", u"D:\\Three"};
    std::u16string text = roots[Pick(3)];
    if (TNodeText* t = r_.FindText(text)) return t;
    TNodeText* t = r_.NewText(text);
    repo_.index.AppendText(t);
    return t;
  }

  // Only folders made for the current snapshot change; a folder shared with
  // older snapshots never does.
  TFolder* SomeFolderOfCurrent() {
    if (fresh_.empty()) return nullptr;
    return fresh_[size_t(Pick(int(fresh_.size())))];
  }

  void NewFile(TFolder* folder) {
    TNodeText* name = Name();
    if (folder->Files.Find(name->Text) || folder->Folders.Find(name->Text)) return;
    THive* hive = nullptr;
    if (!r_.Hives.Empty() && Pick(2)) hive = r_.Hives.At(size_t(Pick(int(r_.Hives.Count()))));
    if (!hive) {
      hive = r_.NewHive();
      repo_.index.AppendHive(hive, ckHivesAdd, 0);
      repo_.runner.CreateFolder(ObjectName(hive->ID));  // replaces what a hive of that ID left
      repo_.index.AppendHive(hive, ckHiveUpdate, stComplete);
    }
    auto f = std::make_unique<TFile>();
    f->ID = r_.Files.FirstFreeId();
    f->Name = name;
    f->Parent = folder;
    f->Size = Pick(5000000);
    f->Date = 39000 + Pick(100000) / 13.0;
    f->Attributes = 0x20;
    TFile* file = r_.Files.Add(std::move(f));
    r_.SetFileHive(file, hive);
    r_.AttachFile(folder, file);
    repo_.index.AppendFile(file, ckFilesAdd, 0);
    for (int n = Pick(4); n > 0; --n) {
      TPiece* piece;
      if (!hive->Pieces.Empty() && Pick(3) == 0) {
        piece = hive->Pieces.At(size_t(Pick(int(hive->Pieces.Count()))));
      } else {
        piece = r_.NewPiece(hive, uint32_t(1 + Pick(1048576)), uint32_t(random_()));
        repo_.index.AppendPiece(hive, piece, ckPiecesAdd, 0);
        repo_.index.AppendPiece(hive, piece, ckPieceUpdate, stComplete);
      }
      repo_.index.AppendLink(hive, file, {piece});
      file->Pieces.push_back(piece);
    }
    file->Crc = uint32_t(random_());
    repo_.index.AppendFile(file, ckFileUpdate, stComplete);
  }

  // Lists a folder of an older snapshot again in the current one, as the
  // attaching of unchanged folders does.
  void AttachOlderFolder() {
    TBackup* b = Current();
    if (!b || r_.Backups.size() < 2) return;
    TBackup* older = r_.Backups[size_t(Pick(int(r_.Backups.size()) - 1))].get();
    if (older->Roots.Count() == 0) return;
    TFolder* root = older->Roots.At(size_t(Pick(int(older->Roots.Count()))));
    if (b->Roots.Find(root->FullPath())) return;
    b->Roots.Add(root);
    r_.AddToBackup(b, root);
    repo_.index.AppendFolders({root});
  }

  // Lists a file of an older folder again in a new folder (an unchanged file).
  void AttachOlderFile(TFolder* folder) {
    if (r_.Files.Empty()) return;
    TFile* file = r_.Files.At(size_t(Pick(int(r_.Files.Count()))));
    if (folder->Files.Find(file->NameText()) || folder->Folders.Find(file->NameText())) return;
    file->Parent = folder;
    r_.AttachFile(folder, file);
    repo_.index.AppendFiles({file});
  }

  // A deleted file's links leave its hive index with the hive's compact
  // rewrite, before its ID can be given to another file of the hive.
  void DeleteFile(TFile* file) {
    THive* hive = file->Hive;
    repo_.index.AppendDelete(ckFileDelete, file->ID);
    r_.RemoveFile(file);
    if (hive) repo_.index.WriteCompactHiveIndex(hive);
  }

  void Step() {
    int what = Pick(100);
    if (!Current() || what < 8) return NewSnapshot();
    if (what < 20) {
      NewFolder(nullptr);
      return;
    }
    TFolder* folder = SomeFolderOfCurrent();
    if (!folder) return;
    if (what < 35) {
      NewFolder(folder);
    } else if (what < 65) {
      NewFile(folder);
    } else if (what < 72) {
      AttachOlderFile(folder);
    } else if (what < 78) {
      AttachOlderFolder();
    } else if (what < 82) {
      repo_.index.AppendBackup(Current(), ckBackupUpdate, Current()->State | stComplete);
    } else if (what < 85 && r_.Backups.size() > 1) {
      repo_.index.AppendBackupDelete();
      r_.RemoveOldestBackup();
      r_.CollectUnreferenced();
      std::vector<TFolder*> alive;
      for (const auto& f : r_.Folders)
        if (std::find(fresh_.begin(), fresh_.end(), f.get()) != fresh_.end()) alive.push_back(f.get());
      fresh_ = alive;
      // Files no snapshot holds any more leave through their own chunk, as
      // the collection of a backup task does.
      std::vector<TFile*> orphans;
      for (const auto& f : r_.Files)
        if (f->Owners.empty()) orphans.push_back(f.get());
      for (TFile* f : orphans) DeleteFile(f);
    } else if (what < 90 && !r_.Files.Empty()) {
      DeleteFile(r_.Files.At(size_t(Pick(int(r_.Files.Count())))));
    } else if (what < 95 && !r_.Hives.Empty()) {
      THive* hive = r_.Hives.At(size_t(Pick(int(r_.Hives.Count()))));
      if (hive->Pieces.Empty()) return;
      TPiece* piece = hive->Pieces.At(size_t(Pick(int(hive->Pieces.Count()))));
      for (TFile* f : hive->Files)  // only pieces no file holds are deleted
        if (std::find(f->Pieces.begin(), f->Pieces.end(), piece) != f->Pieces.end()) return;
      repo_.index.AppendPieceDelete(hive, piece->ID);
      r_.RemovePiece(piece);
    } else if (!r_.Hives.Empty()) {
      THive* hive = r_.Hives.At(size_t(Pick(int(r_.Hives.Count()))));
      if (!hive->Files.empty()) return;  // files leave before their hive
      repo_.index.AppendDelete(ckHiveDelete, hive->ID);
      r_.RemoveHive(hive);
    }
  }

  TMemoryRepository& repo_;
  TRepository& r_;
  std::mt19937 random_;
  std::vector<TFolder*> fresh_;
};

TEST(PropertyTest, AppendsReplayToTheModelAndCompactFormsReplayToTheSame) {
  for (uint32_t seed = 1; seed <= 150; ++seed) {
    TMemoryRepository repo;
    TGenerator(repo, seed).Run(120);
    const std::string made = DumpRepository(repo.model);

    TRepository replayed;
    LoadEverything(repo.storage, replayed);
    ASSERT_FALSE(replayed.Corrupted()) << "seed " << seed;
    ASSERT_EQ(DumpRepository(replayed), made) << "seed " << seed << LineDiff(made, DumpRepository(replayed));

    // The compact rewrite of the main index and of every hive index.
    TMemoryStorage compact;
    compact.files["Index"] = BuildCompactMainIndex(replayed);
    for (const auto& h : replayed.Hives) compact.files[ObjectName(h->ID) + "/Index"] = BuildCompactHiveIndex(replayed, *h);
    const std::string rewritten = DumpRepository(replayed);
    TRepository again;
    LoadEverything(compact, again);
    ASSERT_EQ(DumpRepository(again), rewritten) << "seed " << seed << LineDiff(rewritten, DumpRepository(again));
    EXPECT_LE(compact.files["Index"].size(), repo.MainIndex().size()) << "seed " << seed;
  }
}

}  // namespace

namespace {

// A load takes objects in any order (an index lists them in a tree walk): the
// list finds each one at once, and ends sorted, with the same first free ID,
// as if each had been put in its place.
TEST(IdListTest, ObjectsLoadedInAnyOrderEndSortedAndAreFoundMeanwhile) {
  std::mt19937 random(7);
  std::vector<int32_t> ids;
  for (int32_t id = 0; id < 5000; ++id)
    if (id % 7 != 3) ids.push_back(id);
  std::shuffle(ids.begin(), ids.end(), random);
  TIdList<TNodeText> list;
  list.BeginLoad();
  for (size_t i = 0; i < ids.size(); ++i) {
    auto t = std::make_unique<TNodeText>();
    t->ID = ids[i];
    EXPECT_EQ(list.Find(ids[i]), nullptr);
    TNodeText* added = list.Add(std::move(t));
    EXPECT_EQ(list.Find(ids[i]), added);
    if (i % 500 == 0) {
      // Removal in the middle of a load, as a deletion chunk does.
      int32_t gone = ids[i / 2];
      ASSERT_NE(list.Remove(gone), nullptr);
      EXPECT_EQ(list.Find(gone), nullptr);
      auto back = std::make_unique<TNodeText>();
      back->ID = gone;
      list.Add(std::move(back));
    }
  }
  list.EndLoad();
  ASSERT_EQ(list.Count(), ids.size());
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(list.At(i)->ID, ids[i]);
  EXPECT_EQ(list.FirstFreeId(), 3);
  auto t = std::make_unique<TNodeText>();
  t->ID = 3;
  list.Add(std::move(t));  // outside a load: straight into its place
  EXPECT_EQ(list.At(3)->ID, 3);
  EXPECT_EQ(list.FirstFreeId(), 10);
}

}  // namespace
