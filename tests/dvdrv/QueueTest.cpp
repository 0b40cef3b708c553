// The write queue's rules (order, enqueueing) and the reader queue's requests.
#include "FakeDrive.h"

namespace DriveTest {
namespace {

using QueueTest = DriveFixture;

TEST_F(QueueTest, MustFollowRules) {
  TFolder* p = drive->AddFolder(drive->Root, "p");
  TFile* c = drive->AddFile(p, "c");  // p is its local and server parent
  TFile* o = drive->AddFile(drive->Root, "o");
  TWriter& w = *drive->WriterRunner;
  auto make = [&](TWriterRequestKind kind, TNode* node) -> std::unique_ptr<TWriterRequest> {
    switch (kind) {
      case rkWrite:
        return std::make_unique<TWriterWriteRequest>(w, static_cast<TFile*>(node));
      case rkCreate:
        return std::make_unique<TWriterCreateRequest>(w, node);
      case rkDelete:
        return std::make_unique<TWriterDeleteRequest>(w, node);
      case rkMove:
        return std::make_unique<TWriterMoveRequest>(w, node);
    }
    return nullptr;
  };
  struct Row {
    TWriterRequestKind x;
    TNode* xNode;
    TWriterRequestKind y;
    TNode* yNode;
    bool follows;
  };
  const Row rows[] = {
      {rkWrite, c, rkWrite, c, false},   {rkWrite, c, rkCreate, c, true},   {rkWrite, c, rkCreate, o, false},
      {rkWrite, c, rkDelete, o, true},   {rkWrite, c, rkMove, c, false},
      {rkCreate, c, rkWrite, c, false},  {rkCreate, c, rkCreate, p, true},  {rkCreate, c, rkCreate, o, false},
      {rkCreate, c, rkDelete, o, true},  {rkCreate, c, rkMove, o, true},    {rkCreate, c, rkMove, c, false},
      {rkDelete, p, rkWrite, c, false},  {rkDelete, p, rkCreate, c, false}, {rkDelete, p, rkDelete, c, true},
      {rkDelete, c, rkDelete, p, false}, {rkDelete, p, rkMove, c, false},
      {rkMove, c, rkWrite, c, false},    {rkMove, c, rkCreate, c, true},    {rkMove, c, rkCreate, o, false},
      {rkMove, c, rkDelete, o, true},    {rkMove, c, rkMove, o, false},
  };
  for (const Row& r : rows) {
    auto x = make(r.x, r.xNode), y = make(r.y, r.yNode);
    EXPECT_EQ(TWriter::MustFollow(*x, *y), r.follows)
        << "kind " << r.x << " on " << r.xNode->LocalName << " after kind " << r.y << " on " << r.yNode->LocalName;
  }
}

TEST_F(QueueTest, EnqueueRules) {
  struct Scenario {
    const char* name;
    std::function<void(TTestDrive&)> run;
    const char* queue;
  };
  auto local = [](TTestDrive& d, TFolder* parent, const std::string& name) {
    TLockGuard guard(d);
    TFile* f = TFile::CreateLocal(&d, d.CurrentTime(), name, parent);
    f->CloseCache();
    return f;
  };
  const Scenario scenarios[] = {
      {"deleting a file whose creation has not started queues nothing",
       [&](TTestDrive& d) {
         TFile* f = local(d, d.Root, "f");
         TRef<TFile> hold(f);
         d.WriterRunner->EnqueueCreate(f);
         d.WriterRunner->EnqueueWrite(f);
         d.WriterRunner->EnqueueDelete(f);
         EXPECT_TRUE(f->Discarded);
         EXPECT_EQ(f->RefCount(), 1) << "held by this test only";
       },
       ""},
      {"deleting a file during its upload cancels it and deletes first",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f", "abc");
         d.WriterRunner->EnqueueWrite(f);
         d.WriterRunner->Queue[0]->InProgress = true;
         d.WriterRunner->EnqueueDelete(f);
         EXPECT_FALSE(f->Discarded);
       },
       "delete:f write:f(cancelled)"},
      {"renaming twice leaves one move",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         d.WriterRunner->EnqueueMove(f);
         d.WriterRunner->EnqueueMove(f);
       },
       "move:f"},
      {"a move behind a queued creation is not needed",
       [&](TTestDrive& d) {
         TFile* f = local(d, d.Root, "f");
         d.WriterRunner->EnqueueCreate(f);
         d.WriterRunner->EnqueueMove(f);
       },
       "create:f"},
      {"a second write replaces a waiting one",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         d.WriterRunner->EnqueueWrite(f);
         d.WriterRunner->EnqueueWrite(f);
       },
       "write:f"},
      {"a write during an upload cancels the upload",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         d.WriterRunner->EnqueueWrite(f);
         d.WriterRunner->Queue[0]->InProgress = true;
         d.WriterRunner->EnqueueWrite(f);
       },
       "write:f(cancelled) write:f"},
      {"a child's creation goes behind its folder's",
       [&](TTestDrive& d) {
         TFolder* n;
         {
           TLockGuard guard(d);
           n = TFolder::CreateLocal(&d, d.CurrentTime(), "n", d.Root);
         }
         TFile* k = local(d, n, "k");
         d.WriterRunner->EnqueueCreate(k);
         d.WriterRunner->EnqueueCreate(n);
       },
       "create:n create:k"},
      {"a folder's deletion goes behind its child's",
       [&](TTestDrive& d) {
         TFolder* p = d.AddFolder(d.Root, "p");
         TFile* c = d.AddFile(p, "c");
         d.WriterRunner->EnqueueDelete(c);
         d.WriterRunner->EnqueueDelete(p);
       },
       "delete:c delete:p"},
      {"an upload goes behind the creation of its file",
       [&](TTestDrive& d) {
         TFile* gone = d.AddFile(d.Root, "gone");
         TFile* f = local(d, d.Root, "f");
         d.WriterRunner->Queue.push_back(new TWriterWriteRequest(*d.WriterRunner, f));
         d.WriterRunner->EnqueueCreate(f);
         d.WriterRunner->EnqueueDelete(gone);
       },
       "delete:gone create:f write:f"},
  };
  for (const Scenario& s : scenarios) {
    drive = MakeDrive();
    s.run(*drive);
    EXPECT_EQ(drive->QueueText(), s.queue) << s.name;
    drive.reset();
    EXPECT_EQ(TReferred::LiveCount(), 0) << s.name;
  }
}

TEST_F(QueueTest, ReadRequestsChainOnEarlierOnesOfTheSameFile) {
  drive = MakeDrive(0);  // no reader thread takes them
  TReader& reader = *drive->ReaderRunner;
  TFile* file = drive->AddFile(drive->Root, "f", std::string(50, 'x'));
  file->Size = 1000;
  TFile* whole = drive->AddFile(drive->Root, "whole", "all here");
  EXPECT_EQ(reader.RequestRead(file, 100), nullptr) << "inactive";
  reader.SetActive(true);

  TReaderReadRequest* first = reader.RequestRead(file, 100);
  TReaderReadRequest* second = reader.RequestRead(file, 200);
  TReaderReadRequest* third = reader.RequestRead(file, 150);
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  EXPECT_EQ(first->Previous.get(), nullptr);
  EXPECT_EQ(second->Previous.get(), first);
  EXPECT_EQ(third, second);
  EXPECT_EQ(reader.Queue.size(), 2u);
  EXPECT_EQ(reader.RequestRead(file, 40), nullptr) << "already cached";
  EXPECT_EQ(reader.RequestRead(whole, 5000), nullptr) << "nothing missing";
  EXPECT_EQ(reader.RequestListing(drive->Root), nullptr) << "no thread to list";
  drive->Offline = true;
  EXPECT_EQ(reader.RequestRead(file, 300), nullptr) << "offline";
  drive->Offline = false;

  // Going inactive cancels them all and wakes every waiter with a failure.
  reader.SetActive(false);
  EXPECT_TRUE(reader.Queue.empty());
  EXPECT_TRUE(first->Cancelled);
  EXPECT_FALSE(WaitRequest(first));
  EXPECT_FALSE(WaitRequest(second));
  EXPECT_FALSE(WaitRequest(third));
  EXPECT_EQ(reader.EventPool.OutCount(), 0);
}

}  // namespace
}  // namespace DriveTest
