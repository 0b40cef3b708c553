// The session file: layout, the three load results, the passes at load, and
// the atomic replacement of "Session".
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "FakeDrive.h"
#include "dvdrv/Session.h"

namespace DriveTest {
namespace {

using SessionTest = DriveFixture;

std::string Payload(TTestDrive& d, const std::string& file) {
  std::string payload = file.substr(4);
  d.Keys.Apply(payload.data(), payload.size(), 0);
  return payload;
}

int32_t Int32At(const std::string& s, size_t at) {
  int32_t v;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

TEST(SessionChecksumTest, IsTheStandardCrc32WithoutTheFinalComplement) {
  // The CRC-32 check value of "123456789" is 0xCBF43926; sessions store its
  // complement. Sessions written by earlier builds must still load.
  EXPECT_EQ(SessionChecksum("123456789", 9), ~0xCBF43926u);
  EXPECT_EQ(SessionChecksum("", 0), 0xFFFFFFFFu);
}

TEST_F(SessionTest, AFreshSessionHoldsTheRootOnly) {
  {
    TLockGuard guard(*drive);
    drive->QuotaTotal = 1000;
    drive->QuotaUsed = 10;
  }
  ASSERT_TRUE(drive->SaveSession()) << drive->LastError().Text;
  const std::string file = ReadFileBytes(Cache("Session"));
  ASSERT_EQ(file.size(), 118u);
  EXPECT_FALSE(Exists(Cache("Session.new")));
  uint32_t checksum;
  std::memcpy(&checksum, file.data(), 4);
  EXPECT_EQ(checksum, SessionChecksum(file.data() + 4, file.size() - 4));
  EXPECT_EQ(~checksum, 0xFFFFFFFFu ^ checksum);
  const std::string payload = Payload(*drive, file);
  EXPECT_EQ(Int32At(payload, 16), 24) << "drive record: quota pair and session identifier";
  EXPECT_EQ(Int32At(payload, 44), 1) << "one object";
  EXPECT_EQ(Int32At(payload, 48), 1) << "of the folder class";
  EXPECT_EQ(Int32At(payload, 52), 54) << "root record length";
  EXPECT_EQ(Int32At(payload, 60), -2) << "nil parent";
  EXPECT_EQ(Int32At(payload, 110), 0) << "no request";

  drive.reset();
  drive = MakeDrive();
  drive->SessionId = 0;
  EXPECT_EQ(drive->LoadSession(), 2);
  TLockGuard guard(*drive);
  EXPECT_EQ(drive->QuotaTotal, 1000);
  EXPECT_EQ(drive->QuotaUsed, 10);
  EXPECT_EQ(drive->SessionId, 0x1122334455667788LL);
  EXPECT_EQ(drive->NodeCount(), 1);
}

TEST_F(SessionTest, ATreeWithPendingRequestsSurvivesSaveAndLoad) {
  {
    TFolder* docs = drive->AddFolder(drive->Root, "docs");
    TFile* report = drive->AddFile(docs, "report.txt", "hello world");
    report->OpenCount = 5;
    drive->AddFile(drive->Root, "Report.txt", "other");
    TFile* fresh;
    TFolder* music;
    {
      TLockGuard guard(*drive);
      fresh = TFile::CreateLocal(drive.get(), drive->CurrentTime(), "new.txt", docs);
      drive->WriterRunner->EnqueueCreate(fresh);
      music = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "music", drive->Root);
      drive->WriterRunner->EnqueueCreate(music);
    }
    int error = 0;
    // A rename in the local view, queued.
    {
      TLockGuard guard(*drive);
      ASSERT_TRUE(fresh->WriteContent("new!", 4, 0, false, error));
      drive->WriterRunner->EnqueueWrite(fresh);
      report->SetLocalParent(nullptr);
      report->LocalName = "renamed.txt";
      report->SetLocalParent(drive->Root);
      drive->WriterRunner->EnqueueMove(report);
    }
    {
      TLockGuard guard(*drive);
      for (auto& r : drive->WriterRunner->Queue)
        if (r->Kind() == rkWrite) {
          static_cast<TWriterWriteRequest*>(r.get())->ResumeUpload = true;
          static_cast<TWriterWriteRequest*>(r.get())->Reserved = 4096;
        }
    }
  }
  const std::string queue = drive->QueueText();
  EXPECT_EQ(drive->QueueSize(), 4u) << queue;
  ShutDown(drive);

  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  EXPECT_EQ(drive->QueueText(), queue);
  TLockGuard guard(*drive);
  TFolder* root = drive->Root;
  auto* docs = dynamic_cast<TFolder*>(root->FindLocalChild("docs"));
  ASSERT_NE(docs, nullptr);
  EXPECT_TRUE(docs->Listed);
  auto* renamed = dynamic_cast<TFile*>(root->FindLocalChild("renamed.txt"));
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->ServerParent, docs);
  EXPECT_EQ(renamed->ServerName, "report.txt");
  EXPECT_EQ(renamed->CachedSize, 11);
  EXPECT_EQ(renamed->OpenCount.load(), 5);
  char buffer[32];
  size_t done = 0;
  int error = 0;
  ASSERT_TRUE(renamed->ReadContent(buffer, sizeof buffer, 0, done, error));
  EXPECT_EQ(std::string(buffer, done), "hello world");
  auto* fresh = dynamic_cast<TFile*>(docs->FindLocalChild("new.txt"));
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->ServerParent, nullptr);
  EXPECT_TRUE(fresh->Modified);
  EXPECT_EQ(fresh->Size, 4);
  EXPECT_NE(root->FindLocalChild("Report.txt"), nullptr);
  auto* music = dynamic_cast<TFolder*>(root->FindLocalChild("music"));
  ASSERT_NE(music, nullptr);
  EXPECT_TRUE(music->Listed);
  for (auto& r : drive->WriterRunner->Queue)
    if (r->Kind() == rkWrite) {
      EXPECT_TRUE(static_cast<TWriterWriteRequest*>(r.get())->ResumeUpload);
      EXPECT_EQ(static_cast<TWriterWriteRequest*>(r.get())->Reserved, 4096);
    }
  EXPECT_EQ(drive->CacheUsed(), 11 + 5 + 4);
}

TEST_F(SessionTest, DamagedSessionsAreIgnored) {
  drive->AddFile(drive->Root, "a", "content");
  ShutDown(drive);
  const std::string good = ReadFileBytes(Cache("Session"));
  std::string flipped = good;
  flipped[40] ^= 1;
  std::string badSum = good;
  badSum[0] ^= 1;
  // A checksum that matches records cut short.
  TKeyTable keys;
  keys.Fill(0x0123456789ABCDEFLL, 0x0FEDCBA987654321LL);
  std::string payload = good.substr(4);
  keys.Apply(payload.data(), payload.size(), 0);
  payload.resize(payload.size() - 10);
  keys.Apply(payload.data(), payload.size(), 0);
  uint32_t sum = SessionChecksum(payload.data(), payload.size());
  std::string truncated(reinterpret_cast<const char*>(&sum), 4);
  truncated += payload;
  struct Case {
    const char* name;
    std::string bytes;
  };
  for (const Case& c : std::vector<Case>{{"empty", ""},
                                         {"short", "abc"},
                                         {"bad checksum", badSum},
                                         {"changed payload", flipped},
                                         {"cut", good.substr(0, 60)},
                                         {"truncated records", truncated}}) {
    WriteFileBytes(Cache("Session"), c.bytes);
    WriteFileBytes(Cache("00000001"), "content");
    drive = MakeDrive();
    EXPECT_EQ(drive->LoadSession(), 0) << c.name;
    EXPECT_EQ(drive->CountNodes(), 1) << c.name;
    EXPECT_FALSE(Exists(Cache("00000001"))) << c.name << ": unclaimed without a session";
  }
  ::unlink(Cache("Session").c_str());
  drive = MakeDrive();
  EXPECT_EQ(drive->LoadSession(), 0) << "missing";
}

TEST_F(SessionTest, ASessionOfAnotherPasswordIsRefusedAndTouchesNothing) {
  drive->AddFile(drive->Root, "a", "content");
  ShutDown(drive);
  const std::string session = ReadFileBytes(Cache("Session"));
  drive = MakeDrive(2, 1, 2);
  EXPECT_EQ(drive->LoadSession(), 1);
  EXPECT_EQ(drive->CountNodes(), 1);
  drive.reset();
  EXPECT_EQ(ReadFileBytes(Cache("Session")), session);
  EXPECT_TRUE(Exists(Cache("00000001"))) << "the cache belongs to the other session";
}

TEST_F(SessionTest, AtLoadANodeOnOneSideOnlyStaysOnlyWhileRequestsAreQueued) {
  for (bool queued : {false, true}) {
    drive = MakeDrive();
    {
      TLockGuard guard(*drive);
      TFile* local = TFile::CreateLocal(drive.get(), drive->CurrentTime(), "local", drive->Root);
      local->CloseCache();
      local->Modified = false;
      if (queued) drive->WriterRunner->EnqueueCreate(local);
    }
    ASSERT_TRUE(drive->SaveSession());
    drive.reset();
    drive = MakeDrive();
    ASSERT_EQ(drive->LoadSession(), 2);
    EXPECT_EQ(drive->Root->FindLocalChild("local") != nullptr, queued) << queued;
    EXPECT_EQ(drive->CountNodes(), queued ? 2 : 1);
  }
}

TEST_F(SessionTest, RequestsOnDiscardedNodesAreNotSaved) {
  TFile* gone = drive->AddFile(drive->Root, "gone", "x");
  TFile* kept = drive->AddFile(drive->Root, "kept", "y");
  {
    TLockGuard guard(*drive);
    drive->WriterRunner->EnqueueWrite(gone);
    drive->WriterRunner->EnqueueWrite(kept);
    gone->Discard();
  }
  ASSERT_TRUE(drive->SaveSession());
  drive.reset();
  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  EXPECT_EQ(drive->QueueText(), "write:kept");
}

TEST_F(SessionTest, AnInterruptedSaveNeverCostsTheCache) {
  drive->AddFile(drive->Root, "a", "content");
  ShutDown(drive);
  const std::string good = ReadFileBytes(Cache("Session"));

  // The save stopped before "Session.new" was complete: "Session" is used.
  WriteFileBytes(Cache("Session.new"), good.substr(0, 50));
  drive = MakeDrive();
  EXPECT_EQ(drive->LoadSession(), 2);
  EXPECT_NE(drive->Root->FindLocalChild("a"), nullptr);
  ShutDown(drive);
  EXPECT_FALSE(Exists(Cache("Session.new")));

  // "Session" damaged beside a complete "Session.new": the latter is used.
  WriteFileBytes(Cache("Session.new"), good);
  WriteFileBytes(Cache("Session"), good.substr(0, 30));
  drive = MakeDrive();
  EXPECT_EQ(drive->LoadSession(), 2);
  EXPECT_NE(drive->Root->FindLocalChild("a"), nullptr);
  EXPECT_TRUE(Exists(Cache("00000001")));
  ShutDown(drive);
  EXPECT_EQ(ReadFileBytes(Cache("Session")).size(), good.size());
}

TEST_F(SessionTest, AModifiedFileWithoutQueuedWriteIsQueuedAtShutdownAndAtLoad) {
  TFile* open = drive->AddFile(drive->Root, "open", "abc");
  TNodeHandle* writer;
  {
    TLockGuard guard(*drive);
    writer = open->OpenHandle(kAccessWrite, kShareAll, false);
    int error = 0;
    ASSERT_TRUE(open->WriteContent("xyz", 3, 3, false, error));
  }
  // Still open for writing: nothing queued yet.
  ASSERT_TRUE(drive->SaveSession());
  const std::string withoutWrite = ReadFileBytes(Cache("Session"));
  {
    TLockGuard guard(*drive);
    drive->PrepareShutdownSave();
  }
  EXPECT_EQ(drive->QueueText(), "write:open");
  {
    TLockGuard guard(*drive);
    writer->Release();
  }
  ASSERT_TRUE(drive->SaveSession());
  drive.reset();

  // A session saved before the queueing (an older build, or a crash).
  WriteFileBytes(Cache("Session"), withoutWrite);
  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  EXPECT_EQ(drive->QueueText(), "write:open");
}

TEST_F(SessionTest, AQueueChangeIsWrittenByTheNextSaveAndOnlyThen) {
  ASSERT_TRUE(drive->SaveSession());
  ::unlink(Cache("Session").c_str());
  // Nothing changed since the last save: nothing is written.
  ASSERT_TRUE(drive->SaveSessionIfChanged());
  EXPECT_FALSE(Exists(Cache("Session")));
  TFile* file = drive->AddFile(drive->Root, "f", "abc");
  {
    TLockGuard guard(*drive);
    drive->WriterRunner->EnqueueWrite(file);
  }
  ASSERT_EQ(drive->QueueText(), "write:f");
  // Queueing alone does not write the file; the next save does.
  EXPECT_FALSE(Exists(Cache("Session")));
  ASSERT_TRUE(drive->SaveSessionIfChanged());
  ASSERT_TRUE(Exists(Cache("Session")));
  EXPECT_FALSE(Exists(Cache("Session.new")));
  drive.reset();
  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  EXPECT_EQ(drive->QueueText(), "write:f");
}

// The host goes away without a save (killed): only the files on disk stay.
void Kill(std::unique_ptr<TTestDrive>& d) {
  {
    TLockGuard guard(*d);
    d->PrepareShutdownSave();  // keeps the cache files; the queue it adds is not saved
  }
  d.reset();
}

// A file written and recorded as a close records it.
TFile* WriteAndClose(TTestDrive& d, TFolder* parent, const std::string& name, const std::string& content)
    EXCLUDES(DriveLock) {
  TFile* file;
  {
    TLockGuard guard(d);
    file = dynamic_cast<TFile*>(parent->FindLocalChild(name));
    if (!file) {
      file = TFile::CreateLocal(&d, d.CurrentTime(), name, parent);
      d.WriterRunner->EnqueueCreate(file);
    }
  }
  {
    TLockGuard guard(d);
    int error = 0;
    EXPECT_TRUE(file->SetContentSize(0, error));
    EXPECT_TRUE(file->WriteContent(content.data(), content.size(), 0, false, error));
  }
  EXPECT_TRUE(d.SaveFileState(file)) << d.LastError().Text;
  return file;
}

std::string Content(TTestDrive& d, TFolder* parent, const std::string& name) EXCLUDES(DriveLock) {
  TLockGuard guard(d);
  auto* file = dynamic_cast<TFile*>(parent ? parent->FindLocalChild(name) : nullptr);
  if (!file) return "(missing)";
  std::string bytes(size_t(file->Size), '\0');
  size_t done = 0;
  int error = 0;
  if (!file->ReadContent(bytes.data(), bytes.size(), 0, done, error)) return "(unreadable)";
  bytes.resize(done);
  return bytes;
}

TEST_F(SessionTest, FilesClosedSinceTheLastFullSaveComeBackFromTheJournal) {
  TFolder* docs = drive->AddFolder(drive->Root, "docs");
  drive->AddFile(docs, "old", "old content");
  TFile* moved = drive->AddFile(drive->Root, "moved", "moved content");
  ASSERT_TRUE(drive->SaveSession());
  const std::string session = ReadFileBytes(Cache("Session"));

  // A new folder two levels deep, a file in it, a file changed in place.
  TFolder* inner;
  {
    TLockGuard guard(*drive);
    TFolder* fresh = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "fresh", docs);
    drive->WriterRunner->EnqueueCreate(fresh);
    inner = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "inner", fresh);
    drive->WriterRunner->EnqueueCreate(inner);
  }
  WriteAndClose(*drive, inner, "new", "new content");
  WriteAndClose(*drive, docs, "old", "changed");
  WriteAndClose(*drive, inner, "new", "written again");
  // A file the saved session has, moved into a folder it has not, then written.
  {
    TLockGuard guard(*drive);
    TFolder* box = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "box", drive->Root);
    drive->WriterRunner->EnqueueCreate(box);
    moved->SetLocalParent(nullptr);
    moved->SetLocalParent(box);
    drive->WriterRunner->EnqueueMove(moved);
  }
  WriteAndClose(*drive, static_cast<TFolder*>(drive->Root->FindLocalChild("box")), "moved", "moved and written");
  EXPECT_EQ(ReadFileBytes(Cache("Session")), session) << "a close does not write the whole session";
  EXPECT_GT(ReadFileBytes(Cache("Session.journal")).size(), kJournalHeaderSize);
  Kill(drive);

  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  docs = dynamic_cast<TFolder*>(drive->Root->FindLocalChild("docs"));
  ASSERT_NE(docs, nullptr);
  auto* fresh = dynamic_cast<TFolder*>(docs->FindLocalChild("fresh"));
  ASSERT_NE(fresh, nullptr);
  inner = dynamic_cast<TFolder*>(fresh->FindLocalChild("inner"));
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(Content(*drive, inner, "new"), "written again");
  EXPECT_EQ(Content(*drive, docs, "old"), "changed");
  EXPECT_TRUE(static_cast<TFile*>(docs->FindLocalChild("old"))->Modified);
  auto* box = dynamic_cast<TFolder*>(drive->Root->FindLocalChild("box"));
  ASSERT_NE(box, nullptr);
  EXPECT_EQ(Content(*drive, box, "moved"), "moved and written");
  EXPECT_EQ(drive->Root->FindLocalChild("moved"), nullptr);
  // The usual order: a creation follows every move of another node.
  EXPECT_EQ(drive->QueueText(),
            "move:moved create:fresh create:inner create:new create:box write:old write:moved write:new");
  EXPECT_EQ(drive->CountNodes(), 8);
}

TEST_F(SessionTest, AJournalLoadsEverythingBeforeATornOrDamagedRecord) {
  ASSERT_TRUE(drive->SaveSession());
  for (const char* name : {"one", "two", "three"}) WriteAndClose(*drive, drive->Root, name, name);
  Kill(drive);
  // What the killed host left, restored before each case.
  std::map<std::string, std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir))
    left[entry.path().filename().string()] = ReadFileBytes(entry.path().string());
  const std::string journal = left.at("Session.journal");
  std::string flipped = journal;
  flipped[journal.size() - 2] ^= 1;
  std::string otherSession = journal;
  otherSession[9] ^= 1;
  struct Case {
    const char* name;
    std::string journal;
    const char* files;
  };
  for (const Case& c : std::vector<Case>{{"whole", journal, "one two three"},
                                         {"last record torn", journal.substr(0, journal.size() - 3), "one two"},
                                         {"last record's frame torn", journal.substr(0, journal.size() - 30), "one two"},
                                         {"last record damaged", flipped, "one two"},
                                         {"written after another session", otherSession, ""},
                                         {"header torn", journal.substr(0, 10), ""},
                                         {"empty", "", ""}}) {
    for (const auto& [name, bytes] : left) WriteFileBytes(Cache(name), bytes);
    WriteFileBytes(Cache("Session.journal"), c.journal);
    drive = MakeDrive();
    ASSERT_EQ(drive->LoadSession(), 2) << c.name;
    std::string files;
    for (const char* name : {"one", "two", "three"})
      if (Content(*drive, drive->Root, name) == name) files += std::string(files.empty() ? "" : " ") + name;
    EXPECT_EQ(files, c.files) << c.name;
    Kill(drive);
  }
}

int32_t LiveNodes(TTestDrive& d) {
  TLockGuard guard(d);
  int32_t live = 0;
  for (int32_t i = 0; i < d.NodeCount(); ++i) live += d.NodeAt(i)->Discarded ? 0 : 1;
  return live;
}

// A close whose file takes the name of a node that the saved session still
// has there (deleted, discarded, renamed away, or in a folder removed and made
// again) appends one record that also says where that node went: no full
// save, and a killed host finds the state and the queue of before.
TEST_F(SessionTest, ANameTakenFromAnotherNodeIsRecordedWithWhereThatNodeWent) {
  struct TCase {
    const char* Name;
    std::function<void(TTestDrive&)> Change;  // under the drive lock
    const char* Folder;                       // where "a" is made again
    const char* Other;                        // where the old "a" is now ("" gone)
    const char* Queue;  // after the load, which queues the upload of "a"
  };
  auto deleteOld = [](TTestDrive& d, bool Discard) {
    d.AssertHeld();
    TRef<TNode> old(d.Root->FindLocalChild("a"));
    old->SetLocalParent(nullptr);
    d.WriterRunner->EnqueueDelete(old.get());
    if (Discard) {
      // The server's copy went too.
      for (size_t i = d.WriterRunner->Queue.size(); i-- > 0;)
        if (d.WriterRunner->Queue[i]->Node.get() == old.get()) d.WriterRunner->RemoveRequest(d.WriterRunner->Queue[i].get());
      old->Discard();
    }
  };
  const TCase cases[] = {
      {"deleted, its deletion queued", [&](TTestDrive& d) { deleteOld(d, false); }, "", "", "delete:a create:a write:a"},
      {"deleted and discarded", [&](TTestDrive& d) { deleteOld(d, true); }, "", "", "create:a write:a"},
      {"renamed away", [](TTestDrive& d) {
         d.AssertHeld();
         TNode* old = d.Root->FindLocalChild("a");
         old->SetLocalParent(nullptr);
         old->LocalName = "b";
         old->SetLocalParent(d.Root);
         d.WriterRunner->EnqueueMove(old);
       }, "", "b", "move:b create:a write:a"},
      {"its folder removed and made again", [](TTestDrive& d) {
         d.AssertHeld();
         TRef<TNode> folder(d.Root->FindLocalChild("d"));
         TRef<TNode> old(static_cast<TFolder*>(folder.get())->FindLocalChild("a"));
         old->SetLocalParent(nullptr);
         d.WriterRunner->EnqueueDelete(old.get());
         folder->SetLocalParent(nullptr);
         d.WriterRunner->EnqueueDelete(folder.get());
         TFolder* fresh = TFolder::CreateLocal(&d, d.CurrentTime(), "d", d.Root);
         d.WriterRunner->EnqueueCreate(fresh);
       }, "d", "",
       // The deletion of the old "d/a" was recorded by no close: the deletion
       // of the old "d" takes its content with it on the server.
       "delete:d create:d create:a write:a"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    if (drive) Kill(drive);
    for (const auto& entry : std::filesystem::directory_iterator(cacheDir)) std::filesystem::remove(entry.path());
    drive = MakeDrive();
    drive->AddFile(drive->Root, "a", "old");
    drive->AddFile(drive->AddFolder(drive->Root, "d"), "a", "old");
    ASSERT_TRUE(drive->SaveSession());
    const std::string session = ReadFileBytes(Cache("Session"));
    {
      TLockGuard guard(*drive);
      c.Change(*drive);
    }
    TFolder* folder = *c.Folder ? static_cast<TFolder*>(drive->Root->FindLocalChild(c.Folder)) : drive->Root;
    WriteAndClose(*drive, folder, "a", "new");
    EXPECT_EQ(ReadFileBytes(Cache("Session")), session) << "no full save";
    EXPECT_GT(ReadFileBytes(Cache("Session.journal")).size(), kJournalHeaderSize);
    const int32_t nodes = LiveNodes(*drive);
    Kill(drive);

    drive = MakeDrive();
    ASSERT_EQ(drive->LoadSession(), 2);
    {
      TLockGuard guard(*drive);
      folder = *c.Folder ? dynamic_cast<TFolder*>(drive->Root->FindLocalChild(c.Folder)) : drive->Root;
    }
    ASSERT_NE(folder, nullptr);
    EXPECT_EQ(Content(*drive, folder, "a"), "new");
    if (*c.Other) {
      EXPECT_EQ(Content(*drive, drive->Root, c.Other), "old");
    }
    EXPECT_EQ(drive->QueueText(), c.Queue);
    EXPECT_EQ(LiveNodes(*drive), nodes);
    Kill(drive);
  }
}

// A database's journal: made, written, synced and deleted in every
// transaction. Each sync is one small record; the last state comes back.
TEST_F(SessionTest, AFileMadeAndDeletedOverAndOverIsJournaledNotSavedInFull) {
  ASSERT_TRUE(drive->SaveSession());
  const std::string session = ReadFileBytes(Cache("Session"));
  WriteAndClose(*drive, drive->Root, "db", "rows 0");
  size_t lastJournal = ReadFileBytes(Cache("Session.journal")).size();
  // What the writer does meanwhile: a file's creation and upload done.
  auto uploaded = [&](const std::string& Name) {
    TLockGuard guard(*drive);
    TNode* node = drive->Root->FindLocalChild(Name);
    for (size_t r = drive->WriterRunner->Queue.size(); r-- > 0;)
      if (drive->WriterRunner->Queue[r]->Node.get() == node)
        drive->WriterRunner->RemoveRequest(drive->WriterRunner->Queue[r].get());
    if (!node->ServerParent) {
      node->ServerName = node->LocalName;
      node->SetServerParent(drive->Root);
    }
    static_cast<TFile*>(node)->Modified = false;
  };
  auto deleted = [&](TNode* Node) {
    TLockGuard guard(*drive);
    for (size_t r = drive->WriterRunner->Queue.size(); r-- > 0;)
      if (drive->WriterRunner->Queue[r]->Node.get() == Node)
        drive->WriterRunner->RemoveRequest(drive->WriterRunner->Queue[r].get());
    Node->Discard();
  };
  TRef<TNode> pending;  // deleted locally, its deletion on the server still queued
  for (int i = 1; i <= 200; ++i) {
    WriteAndClose(*drive, drive->Root, "db-journal", "undo " + std::to_string(i));
    // A third is deleted before the writer took it, a third once uploaded,
    // and a third also gone from the server before the next is made. (The
    // writer deletes the server's copy before it puts a new one there.)
    if (pending && i % 3 != 1) {
      deleted(pending.get());
      pending = TRef<TNode>();
    }
    if (i % 3 != 0 && !pending) uploaded("db-journal");
    WriteAndClose(*drive, drive->Root, "db", "rows " + std::to_string(i));
    if (i % 5 == 0) uploaded("db");
    // The commit deletes the journal, as unlink() does.
    TRef<TNode> old;
    {
      TLockGuard guard(*drive);
      old = TRef<TNode>(drive->Root->FindLocalChild("db-journal"));
      old->SetLocalParent(nullptr);
      drive->WriterRunner->EnqueueDelete(old.get());
    }
    ASSERT_TRUE(drive->SaveNodeState(old.get()));
    if (i % 3 == 2)
      deleted(old.get());
    else if (old->ServerParent)
      pending = old;
  }

  const size_t journal = ReadFileBytes(Cache("Session.journal")).size();
  EXPECT_EQ(ReadFileBytes(Cache("Session")), session) << "no full save";
  // Records stay small: each holds the new file, the one it replaces, and
  // their requests.
  EXPECT_LT((journal - lastJournal) / 399, 400u);
  Kill(drive);

  drive = MakeDrive();
  ASSERT_EQ(drive->LoadSession(), 2);
  EXPECT_EQ(Content(*drive, drive->Root, "db"), "rows 200");
  // No journal comes back: a database would take it for a hot one.
  {
    TLockGuard guard(*drive);
    EXPECT_EQ(drive->Root->LocalChildCount(), 1);
  }
  // What the writer finished since the last full save (uploads, deletions on
  // the server) is done again; nothing is created or sent for a deleted one.
  std::stringstream words(drive->QueueText());
  for (std::string word; words >> word;)
    EXPECT_TRUE(word == "write:db" || word == "delete:db-journal") << drive->QueueText();
}

TEST_F(SessionTest, AFailedSaveReportsTheError) {
  // A folder where the file should go (folder modes do not stop root).
  ASSERT_EQ(::mkdir(Cache("Session.new").c_str(), 0700), 0);
  EXPECT_FALSE(drive->SaveSession());
  EXPECT_EQ(drive->LastError().Code, 0x40002);
  EXPECT_EQ(drive->LastError().Text.rfind("Failed to save session to disk (", 0), 0u) << drive->LastError().Text;
}

}  // namespace
}  // namespace DriveTest
