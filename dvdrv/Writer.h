// The write queue: creations, deletions, moves and uploads, carried out on the
// server by one writer thread in an order that respects their dependencies,
// and kept across restarts in the session. What the thread does on the server
// is the server drive's CreateOnServer, DeleteOnServer, MoveOnServer, Upload.
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include "dvdrv/Runner.h"
#include "dvdrv/Tree.h"

namespace dvdrv {

class IRecord;
class TWriter;
class TWriterThread;

enum TWriterRequestKind : int32_t { rkWrite = 1, rkCreate = 2, rkDelete = 3, rkMove = 4 };

class TWriterRequest {
 public:
  TWriterRequest(TWriter& Writer, TNode* Node) : Writer(Writer), Node(Node) {}
  // The stream constructor: the node comes from the record.
  TWriterRequest(TWriter& Writer, IRecord& Reader) REQUIRES(DriveLock);
  virtual ~TWriterRequest() = default;

  TWriter& Writer;
  TRef<TNode> Node;
  bool InProgress = false;
  // Set under the drive lock; also read without it by a question waiting
  // for its answer, which ends as soon as its request is cancelled.
  std::atomic<bool> Cancelled{false};
  int32_t ErrorCode = 0;
  std::string ErrorText;
  int32_t RetryCount = 0;  // not saved

  // Under the drive lock, in the writer thread. True on success.
  virtual bool Execute(TWriterThread& Thread) REQUIRES(DriveLock) = 0;
  virtual TWriterRequestKind Kind() const = 0;
  virtual void Save(IRecord& Writer) REQUIRES(DriveLock);
};

class TWriterWriteRequest : public TWriterRequest {
 public:
  TWriterWriteRequest(TWriter& Writer, TFile* File) : TWriterRequest(Writer, File) {}
  TWriterWriteRequest(TWriter& Writer, IRecord& Reader) REQUIRES(DriveLock);
  TFile* File() const { return static_cast<TFile*>(Node.get()); }
  // Resume a partial upload where the server copy stops.
  bool ResumeUpload = false;
  // Bytes sent by earlier attempts.
  int64_t Reserved = 0;
  // The date an earlier attempt of this request put in place on the server
  // with the content (0: none yet). A server copy of that date is the
  // drive's own, never a newer one to ask about. Not saved.
  TDateTime SentTime = 0;
  bool Execute(TWriterThread& Thread) override REQUIRES(DriveLock);
  TWriterRequestKind Kind() const override { return rkWrite; }
  void Save(IRecord& Writer) override REQUIRES(DriveLock);
};

class TWriterCreateRequest : public TWriterRequest {
 public:
  using TWriterRequest::TWriterRequest;
  bool Execute(TWriterThread& Thread) override REQUIRES(DriveLock);
  TWriterRequestKind Kind() const override { return rkCreate; }
};

class TWriterDeleteRequest : public TWriterRequest {
 public:
  using TWriterRequest::TWriterRequest;
  bool Execute(TWriterThread& Thread) override REQUIRES(DriveLock);
  TWriterRequestKind Kind() const override { return rkDelete; }
};

class TWriterMoveRequest : public TWriterRequest {
 public:
  using TWriterRequest::TWriterRequest;
  bool Execute(TWriterThread& Thread) override REQUIRES(DriveLock);
  TWriterRequestKind Kind() const override { return rkMove; }
};

// The record classes of the session, by class index 0..3 (Kind - 1).
using TWriterRequestLoader = TWriterRequest* (*)(TWriter& Writer, IRecord& Reader);
TWriterRequestLoader WriterRequestLoader(int32_t ClassIndex);

class TWriterThread : public TRunnerThread {
 public:
  explicit TWriterThread(TWriter& Writer);
  TWriter& Writer() const;
  // The upload buffer: "OutPacket" in the cache directory.
  std::string TransferFile;

  bool Initialize(int32_t& ErrorCode, std::string& ErrorText) override;
  void Finalize() override;
  void Step() override;

  // The server work, under the drive lock (free to leave it around network
  // operations); each sets the request's ErrorCode and ErrorText.
  virtual bool Upload(TWriterWriteRequest& Request) REQUIRES(DriveLock) = 0;
  virtual bool CreateOnServer(TWriterCreateRequest& Request) REQUIRES(DriveLock) = 0;
  virtual bool DeleteOnServer(TWriterDeleteRequest& Request) REQUIRES(DriveLock) = 0;
  virtual bool MoveOnServer(TWriterMoveRequest& Request) REQUIRES(DriveLock) = 0;
  // Whether an upload also creates a file the server does not have yet (it
  // then goes to the file's local place). When it does, a new file whose
  // upload is queued is not created empty first: its creation leaves the
  // queue without a server round trip, and the upload puts the file in place.
  virtual bool UploadCreatesFile() const { return false; }
};

class TWriter : public TSingleRunner {
 public:
  explicit TWriter(TDrive& Drive) : TSingleRunner(Drive) {}
  ~TWriter() override;

  std::vector<std::unique_ptr<TWriterRequest>> Queue GUARDED_BY(DriveLock);

  // Each ends with ReorderQueue (which marks the session changed) and wakes
  // the writer.
  void EnqueueCreate(TNode* Node) REQUIRES(DriveLock);
  void EnqueueDelete(TNode* Node) REQUIRES(DriveLock);
  void EnqueueMove(TNode* Node) REQUIRES(DriveLock);
  void EnqueueWrite(TFile* File) REQUIRES(DriveLock);
  // Destroys every request (the tree is being dismantled).
  void ClearQueue() REQUIRES(DriveLock);

  // Whether request X must run after request Y.
  static bool MustFollow(const TWriterRequest& X, const TWriterRequest& Y);
  void ReorderQueue() REQUIRES(DriveLock);

  // Removes and destroys one request.
  void RemoveRequest(TWriterRequest* Request) REQUIRES(DriveLock);
  // Whether the node has a write request in the queue.
  bool HasWriteRequest(TNode* Node) REQUIRES(DriveLock);
  // Whether the node has a request of that kind in the queue (not cancelled).
  bool HasRequest(TNode* Node, TWriterRequestKind Kind) REQUIRES(DriveLock);

 private:
  void Finish() REQUIRES(DriveLock);
};

}  // namespace dvdrv
