#include "dvdrv/Writer.h"

#include <algorithm>
#include <exception>
#include <string>
#include <unistd.h>
#include <climits>

#include "Common/Error.h"
#include "dvdrv/Cache.h"
#include "dvdrv/Drive.h"
#include "dvdrv/Record.h"

namespace dvdrv {

// ---- requests ----

namespace {
TNode* RequiredNode(IRecord& reader) {
  TNode* node = reader.ReadObject();
  if (!node) throw ESessionFormat("Write request without a node");
  return node;
}
}  // namespace

TWriterRequest::TWriterRequest(TWriter& writer, IRecord& reader) : Writer(writer), Node(RequiredNode(reader)) {}

void TWriterRequest::Save(IRecord& Out) { Out.WriteObject(Node.get()); }

TWriterWriteRequest::TWriterWriteRequest(TWriter& writer, IRecord& reader) : TWriterRequest(writer, reader) {
  if (Node->IsFolder()) throw ESessionFormat("Write request on a folder");
  reader.ReadBool();  // always 0
  ResumeUpload = reader.ReadBool();
  Reserved = reader.ReadInt64();
}

void TWriterWriteRequest::Save(IRecord& Out) {
  TWriterRequest::Save(Out);
  Out.WriteBool(false);
  Out.WriteBool(ResumeUpload);
  Out.WriteInt64(Reserved);
}

namespace {

// A request that ended in an exception: its text says which. Always false.
bool Failed(TWriterRequest& Request) {
  Request.ErrorCode = Common::kUnexpectedExceptionCode;
  std::string details = "no details";
  try {
    throw;
  } catch (const std::exception& e) {
    if (*e.what()) details = e.what();
  } catch (...) {
  }
  Request.ErrorText = std::string(Common::kInternalExceptionText) + ": " + details;
  return false;
}

}  // namespace

bool TWriterWriteRequest::Execute(TWriterThread& Thread) {
  TFile* file = File();
  // The content sent is the content at this moment; later changes move the
  // counter and need an upload of their own.
  const uint64_t changes = file->ModifyCount;
  // The copy runs without the drive lock; the file may change meanwhile.
  const bool copied = Writer.Drive.CopyOutPlain(file, Thread.TransferFile, ErrorCode, ErrorText);
  if (Cancelled || file->Discarded) return false;
  if (file->ModifyCount != changes || file->ContentChanging) {
    // The copy may mix old and new bytes: nothing is sent. The file stays
    // modified, and a request of its own sends what it holds now (this one
    // is cancelled by it and leaves the queue).
    if (file->LocalParent)
      Writer.EnqueueWrite(file);
    else
      Cancelled = true;  // on its way out: a delete follows
    ErrorCode = 0;
    ErrorText.clear();
    return false;
  }
  if (!copied) return false;
  bool ok;
  try {
    ok = Thread.Upload(*this);
  } catch (...) {
    ok = Failed(*this);
  }
  if (ok) {
    if (file->ModifyCount == changes) {
      file->Modified = false;
      file->Touch();
    }
    else if (!Cancelled && !file->Discarded && file->LocalParent)
      Writer.EnqueueWrite(file);
  }
  return ok;
}

bool TWriterCreateRequest::Execute(TWriterThread& Thread) {
  try {
    return Thread.CreateOnServer(*this);
  } catch (...) {
    return Failed(*this);
  }
}

bool TWriterDeleteRequest::Execute(TWriterThread& Thread) {
  // It never reached the server (its creation was left out or had not run):
  // nothing to delete there, and the node goes as if its creation had been
  // taken off the queue.
  if (!Node->ServerParent && !Node->LocalParent && !Writer.HasRequest(Node.get(), rkCreate) &&
      !Writer.HasRequest(Node.get(), rkWrite)) {
    Node->Discard();
    return true;
  }
  try {
    return Thread.DeleteOnServer(*this);
  } catch (...) {
    return Failed(*this);
  }
}

bool TWriterMoveRequest::Execute(TWriterThread& Thread) {
  // Not on the server yet: its queued creation or upload puts it at its new
  // place. Or an upload that created it put it there already. Nothing to move.
  if (!Node->ServerParent && (Writer.HasRequest(Node.get(), rkCreate) || Writer.HasRequest(Node.get(), rkWrite)))
    return true;
  if (Node->ServerParent && Node->ServerParent == Node->LocalParent && Node->ServerName == Node->LocalName &&
      !Node->DateChanged)
    return true;
  try {
    return Thread.MoveOnServer(*this);
  } catch (...) {
    return Failed(*this);
  }
}

namespace {
template <class T>
TWriterRequest* LoadRequest(TWriter& writer, IRecord& reader) {
  return new T(writer, reader);
}
}  // namespace

TWriterRequestLoader WriterRequestLoader(int32_t ClassIndex) {
  static const TWriterRequestLoader loaders[4] = {LoadRequest<TWriterWriteRequest>, LoadRequest<TWriterCreateRequest>,
                                                  LoadRequest<TWriterDeleteRequest>, LoadRequest<TWriterMoveRequest>};
  return ClassIndex >= 0 && ClassIndex < 4 ? loaders[ClassIndex] : nullptr;
}

// ---- thread ----

TWriterThread::TWriterThread(TWriter& writer) : TRunnerThread(writer) {}

TWriter& TWriterThread::Writer() const { return static_cast<TWriter&>(Runner); }

bool TWriterThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  TransferFile = Runner.Drive.GetCacheDirectory() + kWriterTransferFileName;
  return CreateTransferFile(TransferFile, ErrorCode, ErrorText);
}

void TWriterThread::Finalize() {
  if (!TransferFile.empty()) ::unlink(TransferFile.c_str());
}

void TWriterThread::Step() {
  TWriter& writer = Writer();
  TDrive& drive = writer.Drive;
  bool writeStarted = false;
  int64_t writeStartedTick = 0;
  bool found = true;
  while (found && ThreadActive) {
    found = false;
    {
      TLockGuard guard(writer.Drive);
      TWriterRequest* request = nullptr;
      auto& queue = writer.Queue;
      const bool uploadCreates = UploadCreatesFile();
      for (size_t i = 0; i < queue.size() && !request; ++i) {
        TWriterRequest* r = queue[i].get();
        TNode* node = r->Node.get();
        TFolder* parent = node->LocalParent;
        // A new file the upload will create (its creation was left out).
        const bool notOnServer = !node->ServerParent && r->Kind() == rkWrite;
        // A new file still open for writing gets its content, and with it an
        // upload that creates it, when it is closed: no empty copy first.
        if (r->Kind() == rkCreate && uploadCreates && !node->IsFolder() && (node->AccessUnion & kAccessWrite))
          continue;
        // The server still has something of that name: let the requests
        // behind go first (unless nothing is behind).
        bool nameTaken = (r->Kind() == rkCreate || notOnServer) && parent && parent->HasServerChild(node->LocalName);
        // A move or a creating upload into a folder the server does not have
        // yet waits for that folder's creation, which the ordering puts behind
        // every move.
        bool folderMissing = (r->Kind() == rkMove || notOnServer) && parent && parent != drive.Root &&
                             !parent->ServerParent;
        // An upload of a file whose creation is still queued waits for it.
        TWriterRequest* create = nullptr;
        if (notOnServer)
          for (auto& c : queue)
            if (c->Node.get() == node && c->Kind() == rkCreate && !c->Cancelled) create = c.get();
        if ((!nameTaken && !folderMissing && !create) || i + 1 == queue.size()) request = create ? create : r;
      }
      if (request && request->Kind() == rkCreate && uploadCreates && !request->Node->IsFolder() &&
          writer.HasRequest(request->Node.get(), rkWrite) && request->Node->LocalParent &&
          !request->Node->LocalParent->HasServerChild(request->Node->LocalName)) {
        // Its upload creates it: the creation is done without the server.
        // Should the drive stop before the upload, the upload stays queued
        // in the session and still creates the file.
        writer.RemoveRequest(request);
        drive.SessionChanged();
        found = true;
        continue;
      }
      if (request) {
        found = true;
        if (request->Kind() == rkWrite && !writeStarted) {
          writeStarted = true;
          writeStartedTick = drive.Clock().TickCount();
        }
        request->InProgress = true;
        bool ok = request->Execute(*this);
        while (!ok && ThreadActive && !request->Cancelled && !request->Node->Discarded &&
               drive.HandleWriteError(*request))
          ok = request->Execute(*this);
        if (request->Kind() == rkWrite) {
          // The copy sent has served its attempts and the question about them
          // (whose dialog may keep it as the user's copy): its room on the
          // cache folder's disk is given back now, not kept until the next
          // upload. The next copy truncates it anyway.
          TUnlockGuard unlocked(drive);
          [[maybe_unused]] const int truncated = ::truncate(TransferFile.c_str(), 0);
        }
        // The local change is given up.
        if (!ok && ThreadActive && !request->Cancelled) request->Node->Discard();
        if (ok || request->Cancelled || request->Node->Discarded) {
          writer.RemoveRequest(request);
          drive.SessionChanged();
        } else {
          request->InProgress = false;  // stays queued and runs again later
        }
      }
    }
    if (!found && ThreadActive && writeStarted && drive.Clock().TickCount() - writeStartedTick > 5000)
      drive.NotifyQueueDrained();
  }
}

// ---- queue ----

TWriter::~TWriter() {
  StopThreads();
  ClearQueue();
}

void TWriter::Finish() {
  ReorderQueue();
}

void TWriter::EnqueueCreate(TNode* Node) {
  Queue.push_back(std::make_unique<TWriterCreateRequest>(*this, Node));
  Finish();
  Wake();
}

void TWriter::EnqueueDelete(TNode* Node) {
  TRef<TNode> hold(Node);
  bool createRemoved = false;
  for (size_t i = Queue.size(); i-- > 0;) {
    TWriterRequest* r = Queue[i].get();
    if (r->Node.get() != Node) continue;
    if (r->Kind() == rkWrite) r->Cancelled = true;
    if (!r->InProgress) {
      if (r->Kind() == rkCreate) createRemoved = true;
      Queue.erase(Queue.begin() + ptrdiff_t(i));
    }
  }
  if (!createRemoved)
    Queue.insert(Queue.begin(), std::make_unique<TWriterDeleteRequest>(*this, Node));
  else
    Node->Discard();  // it never reached the server
  Finish();
  Wake();
}

void TWriter::EnqueueMove(TNode* Node) {
  bool createSeen = false;
  for (size_t i = Queue.size(); i-- > 0;) {
    TWriterRequest* r = Queue[i].get();
    if (r->Node.get() != Node || r->InProgress) continue;
    if (r->Kind() == rkMove) {
      Queue.erase(Queue.begin() + ptrdiff_t(i));
    } else if (r->Kind() == rkCreate) {
      createSeen = true;  // it will be created at its new place anyway
    }
  }
  if (!createSeen) Queue.push_back(std::make_unique<TWriterMoveRequest>(*this, Node));
  Finish();
  Wake();
}

void TWriter::EnqueueWrite(TFile* File) {
  for (size_t i = Queue.size(); i-- > 0;) {
    TWriterRequest* r = Queue[i].get();
    if (r->Node.get() != File || r->Kind() != rkWrite) continue;
    if (r->InProgress) {
      r->Cancelled = true;
    } else {
      Queue.erase(Queue.begin() + ptrdiff_t(i));
    }
  }
  Queue.push_back(std::make_unique<TWriterWriteRequest>(*this, File));
  Finish();
  Wake();
}

void TWriter::ClearQueue() {
  std::vector<std::unique_ptr<TWriterRequest>> queue;
  queue.swap(Queue);
}

bool TWriter::MustFollow(const TWriterRequest& X, const TWriterRequest& Y) {
  const bool sameNode = X.Node.get() == Y.Node.get();
  switch (X.Kind()) {
    case rkWrite:
    case rkMove:
      return (Y.Kind() == rkCreate && sameNode) || Y.Kind() == rkDelete;
    case rkCreate:
      switch (Y.Kind()) {
        case rkCreate:
          return Y.Node.get() == X.Node->LocalParent;
        case rkDelete:
          return true;
        case rkMove:
          return !sameNode;
        default:
          return false;
      }
    case rkDelete:
      return Y.Kind() == rkDelete && X.Node.get() == Y.Node->ServerParent;
  }
  return false;
}

namespace {

// The positions MustFollow can send a request behind: the last deletion, the
// last move and the last move of another node, the last creation of each node,
// and the last deletion of a child of each folder (by server parent). With
// them a request finds the last request it must follow without scanning the
// requests behind it: a pass over a queue of thousands takes one sort, not a
// scan per request.
struct TQueueMarks {
  using TMark = std::pair<TNode*, int>;
  int Delete = -1, Move = -1, OtherMove = -1;
  std::vector<TMark> Create, ChildDelete;  // sorted

  void Build(const std::vector<std::unique_ptr<TWriterRequest>>& Queue) {
    Delete = Move = OtherMove = -1;
    Create.clear();
    ChildDelete.clear();
    for (int i = 0; i < int(Queue.size()); ++i) {
      const TWriterRequest& r = *Queue[size_t(i)];
      TNode* node = r.Node.get();
      switch (r.Kind()) {
        case rkCreate:
          Create.emplace_back(node, i);
          break;
        case rkDelete:
          Delete = i;
          if (node->ServerParent) ChildDelete.emplace_back(node->ServerParent, i);
          break;
        case rkMove:
          if (Move >= 0 && Queue[size_t(Move)]->Node.get() != node) OtherMove = Move;
          Move = i;
          break;
        default:
          break;
      }
    }
    std::sort(Create.begin(), Create.end());
    std::sort(ChildDelete.begin(), ChildDelete.end());
  }

  // The last position marked for Node, or -1.
  static int At(const std::vector<TMark>& Marks, TNode* Node) {
    auto it = std::upper_bound(Marks.begin(), Marks.end(), TMark(Node, INT_MAX));
    return it != Marks.begin() && std::prev(it)->first == Node ? std::prev(it)->second : -1;
  }

  // The last position whose request X must follow, or -1.
  int Target(const TWriterRequest& X, const std::vector<std::unique_ptr<TWriterRequest>>& Queue) const {
    TNode* node = X.Node.get();
    switch (X.Kind()) {
      case rkWrite:
      case rkMove:
        return std::max(Delete, At(Create, node));
      case rkCreate: {
        const int move = Move >= 0 && Queue[size_t(Move)]->Node.get() != node ? Move : OtherMove;
        return std::max({Delete, move, node->LocalParent ? At(Create, node->LocalParent) : -1});
      }
      case rkDelete:
        return At(ChildDelete, node);
    }
    return -1;
  }
};

}  // namespace

void TWriter::ReorderQueue() {
  TQueueMarks marks;
  marks.Build(Queue);
  for (int a = int(Queue.size()) - 2; a >= 0 && !Queue[size_t(a)]->InProgress;) {
    // The last request behind a that a must follow (MustFollow).
    const int c = marks.Target(*Queue[size_t(a)], Queue);
    if (c > a) {
      std::unique_ptr<TWriterRequest> r = std::move(Queue[size_t(a)]);
      Queue.erase(Queue.begin() + a);
      Queue.insert(Queue.begin() + c, std::move(r));  // just after the request it must follow
      marks.Build(Queue);
      a = c - 1;
    } else {
      --a;
    }
  }
  Drive.SessionChanged();
}

void TWriter::RemoveRequest(TWriterRequest* Request) {
  for (auto it = Queue.begin(); it != Queue.end(); ++it)
    if (it->get() == Request) {
      Queue.erase(it);
      return;
    }
}

bool TWriter::HasWriteRequest(TNode* Node) { return HasRequest(Node, rkWrite); }

bool TWriter::HasRequest(TNode* Node, TWriterRequestKind Kind) {
  for (auto& r : Queue)
    if (r->Node.get() == Node && r->Kind() == Kind && !r->Cancelled) return true;
  return false;
}

}  // namespace dvdrv
