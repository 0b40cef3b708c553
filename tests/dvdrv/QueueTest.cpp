// The write queue's rules (order, enqueueing) and the reader queue's requests.
#include <map>
#include <random>

#include "FakeDrive.h"

namespace DriveTest {
namespace {

using QueueTest = DriveFixture;

// Checks TWriter::MustFollow pairwise. Each row asks whether request x must stay behind request y,
// with c a child of p and o unrelated to both.
TEST_F(QueueTest, MustFollowRules) {
  TFolder* p = drive->AddFolder(drive->Root, "p");
  TFile* c = drive->AddFile(p, "c");  // p is its local and server parent
  TFile* o = drive->AddFile(drive->Root, "o");
  TWriter& w = *drive->WriterRunner;
  // Builds a request of the given kind without enqueueing it, so MustFollow sees it apart from any
  // enqueue rules. A write is built only for files.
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
  // Reading a row: {rkDelete, p, rkDelete, c, true} says deleting folder p must follow deleting
  // its child c, while the reverse row says the child's delete need not follow the folder's.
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
    // The failure message names both kinds and nodes, so a wrong row can be found in the table.
    EXPECT_EQ(TWriter::MustFollow(*x, *y), r.follows)
        << "kind " << r.x << " on " << r.xNode->LocalName << " after kind " << r.y << " on " << r.yNode->LocalName;
  }
}

// Each scenario runs on a fresh drive and makes its Enqueue calls under the drive lock. QueueText
// then lists requests in queue order as kind:name, with cancelled ones marked.
TEST_F(QueueTest, EnqueueRules) {
  struct Scenario {
    const char* name;
    std::function<void(TTestDrive&)> run;
    const char* queue;
  };
  // Creates a file that exists only locally and closes its cache before it is queued. The lambda
  // takes the drive lock itself.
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
         // TRef keeps f alive after the delete discards it, so the refcount check can run. The
         // count of 1 shows the queue kept no reference it took.
         TRef<TFile> hold(f);
         TLockGuard guard(d);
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
         TLockGuard guard(d);
         d.WriterRunner->EnqueueWrite(f);
         // Marks the queued write as started, so the enqueue paths for an upload in progress are
         // taken.
         d.WriterRunner->Queue[0]->InProgress = true;
         d.WriterRunner->EnqueueDelete(f);
         // Unlike the first scenario, a file that has a server copy is not discarded at once. Its
         // delete is queued ahead of the cancelled write.
         EXPECT_FALSE(f->Discarded);
       },
       "delete:f write:f(cancelled)"},
      {"renaming twice leaves one move",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         TLockGuard guard(d);
         d.WriterRunner->EnqueueMove(f);
         d.WriterRunner->EnqueueMove(f);
       },
       "move:f"},
      {"a move behind a queued creation is not needed",
       [&](TTestDrive& d) {
         TFile* f = local(d, d.Root, "f");
         TLockGuard guard(d);
         d.WriterRunner->EnqueueCreate(f);
         // The move is absorbed by the queued creation: the expected queue holds only the
         // creation.
         d.WriterRunner->EnqueueMove(f);
       },
       "create:f"},
      {"a second write replaces a waiting one",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         TLockGuard guard(d);
         d.WriterRunner->EnqueueWrite(f);
         d.WriterRunner->EnqueueWrite(f);
       },
       "write:f"},
      {"a write during an upload cancels the upload",
       [&](TTestDrive& d) {
         TFile* f = d.AddFile(d.Root, "f");
         TLockGuard guard(d);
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
         TLockGuard guard(d);
         // The child is enqueued first; the expected queue shows the folder's creation moved ahead
         // of it.
         d.WriterRunner->EnqueueCreate(k);
         d.WriterRunner->EnqueueCreate(n);
       },
       "create:n create:k"},
      {"a folder's deletion goes behind its child's",
       [&](TTestDrive& d) {
         TFolder* p = d.AddFolder(d.Root, "p");
         TFile* c = d.AddFile(p, "c");
         TLockGuard guard(d);
         // Enqueue order already matches here. The rule checked is that p's delete is not moved
         // ahead of c's.
         d.WriterRunner->EnqueueDelete(c);
         d.WriterRunner->EnqueueDelete(p);
       },
       "delete:c delete:p"},
      {"an upload goes behind the creation of its file",
       [&](TTestDrive& d) {
         TFile* gone = d.AddFile(d.Root, "gone");
         TFile* f = local(d, d.Root, "f");
         TLockGuard guard(d);
         // The write is pushed straight onto the queue, bypassing EnqueueWrite, so it stands
         // before the creation. The later enqueues reorder it behind create:f, and the unrelated
         // delete goes to the front.
         d.WriterRunner->Queue.push_back(std::make_unique<TWriterWriteRequest>(*d.WriterRunner, f));
         d.WriterRunner->EnqueueCreate(f);
         d.WriterRunner->EnqueueDelete(gone);
       },
       "delete:gone create:f write:f"},
  };
  for (const Scenario& s : scenarios) {
    // A new drive per scenario keeps queues and nodes apart. LiveCount after the reset checks that
    // every referred object was freed.
    drive = MakeDrive();
    s.run(*drive);
    EXPECT_EQ(drive->QueueText(), s.queue) << s.name;
    drive.reset();
    EXPECT_EQ(TReferred::LiveCount(), 0) << s.name;
  }
}

// The order MustFollow asks for, found the plain way: each request, last
// first, goes behind the last request it must follow.
void ReorderByScan(std::vector<std::unique_ptr<TWriterRequest>>& queue) {
  int steps = 0;
  // Scans from the second-last request toward the front. A started request at the front is never
  // moved, and the scan stops at it.
  for (int a = int(queue.size()) - 2; a >= 0 && !queue[size_t(a)]->InProgress;) {
    // Bounds the work, since rules that formed a cycle would move requests back and forth forever.
    ASSERT_LT(++steps, 100000) << "no fixed order";
    int c = int(queue.size()) - 1;
    while (c > a && !TWriter::MustFollow(*queue[size_t(a)], *queue[size_t(c)])) --c;
    if (c > a) {
      std::unique_ptr<TWriterRequest> r = std::move(queue[size_t(a)]);
      queue.erase(queue.begin() + a);
      queue.insert(queue.begin() + c, std::move(r));
      // r now sits right behind the request it must follow, and the ones between have shifted down
      // one place. Example: [x,y,z] where x must follow z becomes [y,z,x], and a=1 rechecks z,
      // which the scan never checked because it started at size-2.
      a = c - 1;
    } else {
      --a;
    }
  }
}

TEST_F(QueueTest, ReorderingPutsEveryRequestWhereTheRulesSay) {
  // Mixed queues on a tree of folders and files, some only local: the
  // reordering of the queue gives the order of a plain scan by the rules.
  TFolder* p = drive->AddFolder(drive->Root, "p");
  TFolder* q = drive->AddFolder(p, "q");
  std::vector<TNode*> nodes{p, q, drive->AddFile(drive->Root, "a"), drive->AddFile(p, "b"), drive->AddFile(q, "c")};
  {
    TLockGuard guard(*drive);
    // n and m, and the new files under them, exist only locally, so the rules for nodes without a
    // server copy are mixed in.
    TFolder* n = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "n", q);
    TFolder* m = TFolder::CreateLocal(drive.get(), drive->CurrentTime(), "m", n);
    nodes.push_back(n);
    nodes.push_back(m);
    for (TFolder* parent : {drive->Root, p, n, m}) {
      TFile* f = TFile::CreateLocal(drive.get(), drive->CurrentTime(), "new" + parent->LocalName, parent);
      f->CloseCache();
      nodes.push_back(f);
    }
  }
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
  auto text = [](const std::vector<std::unique_ptr<TWriterRequest>>& queue) {
    std::string out;
    for (auto& r : queue) out += std::to_string(r->Kind()) + ":" + r->Node->LocalName + " ";
    return out;
  };
  // The fixed seed makes the 300 rounds reproducible, so a failing round number identifies one
  // queue.
  std::mt19937 random(7);
  for (int round = 0; round < 300; ++round) {
    std::vector<std::unique_ptr<TWriterRequest>> queue, expected;
    std::map<TNode*, TWriterRequestKind> createOrMove;  // the queue never holds both for one node
    const int length = 2 + int(random() % 40);
    for (int i = 0; i < length; ++i) {
      TNode* node = nodes[random() % nodes.size()];
      // Kinds 1 to 4 are drawn. A write on a folder becomes a creation, since writes are built
      // only for files.
      auto kind = TWriterRequestKind(1 + random() % 4);
      if (kind == rkWrite && node->IsFolder()) kind = rkCreate;
      if (kind == rkCreate || kind == rkMove) {
        // The first creation or move drawn for a node fixes that kind for the node for the rest of
        // the round.
        auto [it, fresh] = createOrMove.emplace(node, kind);
        kind = it->second;
      }
      queue.push_back(make(kind, node));
      expected.push_back(make(kind, node));
    }
    // In about a quarter of the rounds the head is marked started in both copies, and neither
    // reordering may move it.
    if (random() % 4 == 0) queue[0]->InProgress = expected[0]->InProgress = true;
    {
      TLockGuard guard(*drive);
      // ReorderQueue works on the writer's own Queue, so the built queue is moved in under the
      // lock and taken back out. This leaves the writer's queue empty again.
      w.Queue = std::move(queue);
      w.ReorderQueue();
      queue = std::move(w.Queue);
      w.Queue.clear();
    }
    ReorderByScan(expected);
    EXPECT_EQ(text(queue), text(expected)) << "round " << round;
    // Stops at the first bad round so the output shows one failing queue.
    if (HasFailure()) break;
  }
}

TEST_F(QueueTest, ReadRequestsChainOnEarlierOnesOfTheSameFile) {
  drive = MakeDrive(0);  // no reader thread takes them
  TReader& reader = *drive->ReaderRunner;
  TFile* file = drive->AddFile(drive->Root, "f", std::string(50, 'x'));
  // Size is set past the 50 cached bytes, so a target beyond 50 leaves something to fetch. By
  // contrast, whole is fully cached.
  file->Size = 1000;
  TFile* whole = drive->AddFile(drive->Root, "whole", "all here");
  TReaderReadRequest *first, *second, *third;
  {
    TLockGuard guard(*drive);
    EXPECT_EQ(reader.RequestRead(file, 100), nullptr) << "inactive";
    reader.SetActive(true);

    first = reader.RequestRead(file, 100);
    second = reader.RequestRead(file, 200);
    // A target of 150 lies within the pending request for 200. The call returns that same request
    // and adds none, so the queue holds two.
    third = reader.RequestRead(file, 150);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(first->Previous.get(), nullptr);
    // The later request for the same file links to the earlier one through Previous.
    EXPECT_EQ(second->Previous.get(), first);
    EXPECT_EQ(third, second);
    EXPECT_EQ(reader.Queue.size(), 2u);
    // 40 lies within the 50 bytes already cached, so no request is made.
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
  }
  // The waits return false at once, since the cancelled requests were signalled, and no event is
  // left out of the pool afterwards.
  EXPECT_FALSE(WaitRequest(first));
  EXPECT_FALSE(WaitRequest(second));
  EXPECT_FALSE(WaitRequest(third));
  EXPECT_EQ(reader.EventPool.OutCount(), 0);
}

}  // namespace
}  // namespace DriveTest
