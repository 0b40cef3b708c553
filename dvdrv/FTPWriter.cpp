// The server drive's writer thread: the write queue carried out on the
// server. New content goes first into a staging file of the session under
// "/.Packet", then takes the place of the server copy by a rename, so a
// half-finished upload never replaces anything.
#include <chrono>
#include <cmath>
#include <thread>

#include "Common/Error.h"
#include "Common/Format.h"
#include "Common/FtpSettings.h"
#include "Common/Utils.h"
#include "dvdrv/FTP.h"

namespace dvdrv {

namespace {

constexpr uint32_t kFreshListingMs = 60000;
constexpr Common::TErrorDef errCreateRemoteFile{0x20702, "Failed to create remote file"};
constexpr Common::TErrorDef errPacketFolder{0x40003, "Failed to create temporary session folder on server"};
constexpr Common::TErrorDef errInternal{-1, "Internal exception"};

// Runs F with the lock left, taking it back at the end.
template <class F>
auto Unlocked(TTreeOwner& Owner, F&& f) REQUIRES(DriveLock) {
  TUnlockGuard unlocked(Owner);
  return f();
}

}  // namespace

bool TFTPWriterThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  if (!TWriterThread::Initialize(ErrorCode, ErrorText)) return false;
  auto connection = Drive.CreateConnection(ErrorCode, ErrorText);
  if (!connection || !Drive.Configure(*connection, ErrorCode, ErrorText)) return false;
  {
    std::lock_guard<std::mutex> g(connectionLock_);
    connection_ = std::move(connection);
  }
  compressed_ = false;
  Platform::TFtpConnection& c = *connection_;
  if (!Drive.EnsureConnected(c, false, ErrorCode, ErrorText, compressed_)) return false;
  if (!c.ChangeRemoteDir(kPacketFolder) && !(c.CreateRemoteDir(kPacketFolder) && c.ChangeRemoteDir(kPacketFolder))) {
    ErrorCode = errPacketFolder.Code;
    ErrorText = errPacketFolder.Text;
    return false;
  }
  CleanPacketFolder();
  return true;
}

void TFTPWriterThread::CleanPacketFolder() {
  // Staging files of other sessions (a crash, an uninstalled cache) that
  // nobody resumed for 30 days. This session's own are kept.
  Platform::TFtpConnection& c = *connection_;
  std::string own;
  TDateTime now;
  {
    TLockGuard guard(Writer().Drive);
    own = Hex16(Drive.SessionId);
    now = Drive.CurrentTime();
  }
  const int count = c.GetDirCount();
  std::vector<std::pair<std::string, bool>> stale;
  for (int i = count - 1; i >= 0; --i) {
    const std::string name = c.GetFilename(i);
    if (name.compare(0, own.size(), own) == 0) continue;
    if (c.GetLastModifiedTime(i) + kStalePacketDays < now) stale.emplace_back(name, c.GetIsDirectory(i));
  }
  for (auto& [name, folder] : stale) {
    const std::string path = std::string(kPacketFolder) + "/" + name;
    if (folder)
      c.RemoveRemoteDir(path);
    else
      c.DeleteRemoteFile(path);
  }
}

void TFTPWriterThread::Finalize() {
  std::unique_ptr<Platform::TFtpConnection> gone;
  {
    std::lock_guard<std::mutex> g(connectionLock_);
    gone = std::move(connection_);
  }
  gone.reset();
  TWriterThread::Finalize();
}

void TFTPWriterThread::Deactivate() {
  TWriterThread::Deactivate();
  std::lock_guard<std::mutex> g(connectionLock_);
  if (!connection_) return;
  if (transferInProgress_.exchange(false)) connection_->AsyncAbort();
  connection_->Disconnect();
}

void TFTPWriterThread::SetThrottles(int64_t Up, int64_t Down) {
  std::lock_guard<std::mutex> g(connectionLock_);
  if (!connection_) return;
  connection_->BandwidthThrottleUp = Up;
  connection_->BandwidthThrottleDown = Down;
}

bool TFTPWriterThread::ConnectForRequest(TWriterRequest& Request) {
  int32_t code = 0;
  std::string text;
  if (connection_ && Drive.EnsureConnected(*connection_, false, code, text, compressed_)) return true;
  if (ThreadActive) {
    // The request stays queued; the linker takes the drive offline.
    TLockGuard guard(Writer().Drive);
    Writer().SetActive(false);
    Drive.ReportConnectionLost();
  }
  Request.ErrorCode = code ? code : Common::errClientConnection.Code;
  Request.ErrorText = "Unable to connect to server";
  return false;
}

// Logs the outcome line of a request: success, requeued, or an error.
static void LogOutcome(TFTPDrive& Drive, bool Ok, bool Requeued, TWriterRequest& Request,
                       const char* Success, const char* Canceled, const char* Failed) {
  if (Ok) {
    Drive.Log(Success);
  } else if (Requeued) {
    // Put back, not failed: what a stopped transfer reported is no error.
    Drive.Log(Canceled);
    Request.ErrorCode = 0;
    Request.ErrorText.clear();
  } else {
    Drive.LogFmt(Failed, {Request.ErrorCode});
    Drive.Log(Request.ErrorText);
  }
}

bool TFTPWriterThread::CreateOnServer(TWriterCreateRequest& Request) {
  TNode* node = Request.Node.get();
  if (Request.Cancelled || !ThreadActive || node->Discarded) return false;
  TRef<TFolder> parent(node->LocalParent);
  if (!parent) {
    Request.ErrorCode = errInternal.Code;
    Request.ErrorText = "Create request for a node without a folder";
    return false;
  }
  const std::string name = node->LocalName, path = ServerFolderPath(parent.get()) + ServerNameOf(name);
  const TDateTime time = node->LastWriteTime;
  const bool folder = node->IsFolder();
  CurrentPath = path;
  Drive.CountTransfer(1);
  bool ok = Unlocked(Writer().Drive, [&] {
    if (!ConnectForRequest(Request)) return false;
    Platform::TFtpConnection& c = *connection_;
    const bool autoXcrc = c.AutoXcrc;
    c.AutoXcrc = false;
    bool done;
    if (folder) {
      done = c.ChangeRemoteDir(path) || c.CreateRemoteDir(path);
      Drive.CheckOperation(c, true, Common::errCreateRemoteDir.Text, Request.ErrorText, Common::errCreateRemoteDir.Code,
                           Request.ErrorCode, done);
    } else {
      TDateTime existing;
      done = Drive.GetServerFileTime(c, path, existing) ||
             (c.CreateFileFromText(path, "") && c.SetRemoteFileDateTime(time, path));
      Drive.CheckOperation(c, true, errCreateRemoteFile.Text, Request.ErrorText, errCreateRemoteFile.Code,
                           Request.ErrorCode, done);
    }
    c.AutoXcrc = autoXcrc;
    return done;
  });
  Drive.CountTransfer(-1);
  const bool requeued = Request.Cancelled || node->Discarded || parent->Discarded || !ThreadActive;
  ok = ok && !Request.Cancelled && !node->Discarded && !parent->Discarded;
  Drive.LogSeparator();
  Drive.LogFmt(folder ? "Creating directory on server: \"%s\"" : "Creating file on server: \"%s\"", {path});
  if (ok) {
    node->SetServerParent(nullptr);
    node->ServerName = name;
    node->SetServerParent(parent.get());
    if (!folder) SendDateSetMeanwhile(node, time);
  }
  if (folder)
    LogOutcome(Drive, ok, requeued, Request, "Directory successfully created",
               "Request to create directory canceled (requeued)",
               "Error --- Failed to create directory (ErrorCode: %.8x)");
  else
    LogOutcome(Drive, ok, requeued, Request, "File successfully created", "Request to create file canceled (requeued)",
               "Error --- Failed to create file (ErrorCode: %.8x)");
  return ok;
}

namespace {

// A deletion refused because the server has no such file has nothing left to
// do: a session brought back after a killed host may name an upload that never
// arrived. Asked with SIZE, which answers 550 for a file that is not there.
bool AlreadyGone(Platform::TFtpConnection& c, const std::string& path) {
  if (path.find_first_of("\r\n") != std::string::npos) return false;
  std::vector<Platform::TFtpReply> replies;
  if (!c.QueryPipelined({"SIZE " + path}, replies) || replies.size() != 1 || replies[0].Code != 550) return false;
  c.Note("The server has no file " + path + ": its deletion is done");
  return true;
}

}  // namespace

bool TFTPWriterThread::DeleteOnServer(TWriterDeleteRequest& Request) {
  TNode* node = Request.Node.get();
  if (Request.Cancelled || !ThreadActive || node->Discarded) return false;
  if (!node->ServerParent) return true;  // it never reached the server
  const std::string path = ServerPath(node);
  const bool folder = node->IsFolder();
  bool wholeTree = false;
  if (folder) {
    auto* f = static_cast<TFolder*>(node);
    wholeTree = !(f->Listed && f->ServerChildCount() == 0 && f->LocalChildCount() == 0 &&
                  Drive.TickCount() - f->ListedTick > kFreshListingMs);
  }
  CurrentPath = path;
  Drive.CountTransfer(1);
  bool ok = Unlocked(Writer().Drive, [&] {
    if (!ConnectForRequest(Request)) return false;
    Platform::TFtpConnection& c = *connection_;
    bool done;
    if (!folder) {
      done = c.DeleteRemoteFile(path) || AlreadyGone(c, path);
      Drive.CheckOperation(c, true, Common::errDeleteRemoteFile.Text, Request.ErrorText,
                           Common::errDeleteRemoteFile.Code, Request.ErrorCode, done);
    } else {
      done = wholeTree ? c.ChangeRemoteDir(path) && c.DeleteTree() && c.ChangeRemoteDir("/") &&
                             c.RemoveRemoteDir(path)
                       : c.RemoveRemoteDir(path);
      Drive.CheckOperation(c, true, Common::errRemoveRemoteDir.Text, Request.ErrorText,
                           Common::errRemoveRemoteDir.Code, Request.ErrorCode, done);
    }
    return done;
  });
  Drive.CountTransfer(-1);
  const bool requeued = Request.Cancelled || node->Discarded || !ThreadActive;
  ok = ok && !Request.Cancelled && !node->Discarded;
  Drive.LogSeparator();
  if (folder) {
    Drive.LogFmt("Deleting directory on server: \"%s\"", {path});
    if (wholeTree) Drive.Log("Directory is not empty or not synchronized. Deleting whole tree");
  } else {
    Drive.LogFmt("Deleting file on server: \"%s\"", {path});
  }
  if (ok) node->Discard();
  LogOutcome(Drive, ok, requeued, Request, "File successfully deleted", "Request to delete file canceled (requeued)",
             "Error --- Failed to delete file (ErrorCode: %.8x)");
  return ok;
}

bool TFTPWriterThread::MoveOnServer(TWriterMoveRequest& Request) {
  TNode* node = Request.Node.get();
  if (Request.Cancelled || !ThreadActive || node->Discarded) return false;
  TRef<TFolder> parent(node->LocalParent);
  if (!parent || !node->ServerParent) {
    Request.ErrorCode = errInternal.Code;
    Request.ErrorText = "Move request for a node without a folder";
    return false;
  }
  const std::string from = ServerPath(node), name = node->LocalName, to = ServerFolderPath(parent.get()) + ServerNameOf(name);
  // A date set on the drive goes with the move, or alone for a node in place.
  const bool dated = node->DateChanged, folder = node->IsFolder();
  const TDateTime date = node->LastWriteTime;
  node->DateChanged = false;
  CurrentPath = from;
  Drive.CountTransfer(1);
  bool ok = Unlocked(Writer().Drive, [&] {
    if (!ConnectForRequest(Request)) return false;
    Platform::TFtpConnection& c = *connection_;
    bool done = from == to || c.RenameRemoteFile(from, to);
    // A server that keeps no folder dates is no failure.
    if (done && dated && !c.SetRemoteFileDateTime(date, to) && !folder) done = false;
    return Drive.CheckOperation(c, true, Common::errRenameRemoteFile.Text, Request.ErrorText,
                                Common::errRenameRemoteFile.Code, Request.ErrorCode, done);
  });
  if (!ok && dated) node->DateChanged = true;
  Drive.CountTransfer(-1);
  const bool requeued = Request.Cancelled || node->Discarded || parent->Discarded || !ThreadActive;
  ok = ok && !node->Discarded && !parent->Discarded;
  Drive.LogSeparator();
  if (from == to)
    Drive.LogFmt("Setting modification time on server: \"%s\" (%s)", {to, DateTimeText(date)});
  else
    Drive.LogFmt(node->IsFolder() ? "Renaming directory on server from \"%s\" to \"%s\""
                                  : "Renaming file on server from \"%s\" to \"%s\"",
                 {from, to});
  if (ok) {
    node->SetServerParent(nullptr);
    node->ServerName = name;
    node->SetServerParent(parent.get());
  }
  LogOutcome(Drive, ok, requeued, Request, "File successfully renamed", "Request to rename file canceled (requeued)",
             "Error --- Failed to rename file (ErrorCode: %.8x)");
  return ok;
}

bool TFTPWriterThread::ReplaceWithStaged(const std::string& Staged, const std::string& Path, TPathState& After) {
  Platform::TFtpConnection& c = *connection_;
  // A rename over the server copy replaces it in one step where the server
  // allows it. The date at Path is asked whatever the rename answers (after
  // it: is the name kept; else: is something in the way), so it goes with
  // the RNTO in one round trip.
  std::vector<Platform::TFtpReply> replies;
  const bool renamed = c.RenameRemoteFileAndQuery(Staged, Path, "MDTM " + Path, replies);
  TDateTime existing = 0;
  const bool there = replies.size() == 1 && Common::ParseMdtmReply(replies[0].Text(), existing);
  if (renamed) {
    After.Known = true;
    After.Present = there;
    After.Time = existing;
    return true;
  }
  if (!there) return false;  // nothing in the way: a real failure
  // Else the old copy steps aside, and comes back if the new one cannot take
  // its place: the server is never left without the file.
  const std::string aside = Staged + ".old";
  if (!c.RenameRemoteFile(Path, aside)) return false;
  if (c.RenameRemoteFile(Staged, Path)) {
    c.DeleteRemoteFile(aside);
    return true;
  }
  c.RenameRemoteFile(aside, Path);
  return false;
}

void TFTPWriterThread::SendDateSetMeanwhile(TNode* Node, TDateTime Sent) {
  if (!Node->DateChanged) return;
  if (Node->LastWriteTime == Sent)
    Node->DateChanged = false;
  else
    Writer().EnqueueMove(Node);
}

bool TFTPWriterThread::NameKept(const std::string& Path, std::string& Said, TPathState& After) {
  Platform::TFtpConnection& c = *connection_;
  TDateTime time;
  if (!After.Known) {
    After.Known = true;
    After.Present = Drive.GetServerFileTime(c, Path, time);
    After.Time = time;
  }
  if (After.Present) return true;
  // Some servers turn the spaces and tabs that end a name into "_".
  const size_t slash = Path.rfind('/') + 1;
  const size_t kept = Path.find_last_not_of(" \t");
  std::string rewritten = Path;
  if (kept != std::string::npos && kept + 1 >= slash && kept + 1 < Path.size())
    for (size_t i = kept + 1; i < Path.size(); ++i) rewritten[i] = '_';
  if (rewritten != Path && Drive.GetServerFileTime(c, rewritten, time))
    Said = Common::Format("The server stored the file under another name: \"%s\" became \"%s\" (it turns spaces "
                          "and tabs that end a name into \"_\"). The drive shows the name it was given.",
                          {Path, rewritten});
  else
    Said = Common::Format("The server holds no file \"%s\" after the rename that put it there: it did not keep the "
                          "name it was given.",
                          {Path});
  return false;
}

bool TFTPWriterThread::Upload(TWriterWriteRequest& Request) {
  TFile* file = Request.File();
  if (Request.Cancelled || !ThreadActive || file->Discarded) return false;
  TRef<TFolder> parent(file->LocalParent);
  // A new file whose creation was left out goes to its local place, which
  // the upload creates.
  const bool creates = !file->ServerParent;
  if (!parent || (creates && parent.get() != Drive.Root && !parent->ServerParent)) {
    Request.ErrorCode = errInternal.Code;
    Request.ErrorText = "Upload request for a file without a folder";
    return false;
  }
  const std::string name = file->LocalName;
  const std::string path = creates ? ServerFolderPath(parent.get()) + ServerNameOf(name) : ServerPath(file);
  const TDateTime localTime = file->LastWriteTime;
  const bool resume = Request.ResumeUpload;
  const int64_t reserved = Request.Reserved;
  const bool nothingCached = file->CachedSize == 0;
  const std::string sizeText = std::to_string(file->Size);
  // One staging file per file of the session: a resumed upload always
  // continues its own bytes.
  const std::string staged = Drive.PacketFolder + "." + file->CacheName;
  const std::string transfer = TransferFile;
  CurrentPath = path;
  Progress = reserved;
  bool discard = false;
  int64_t sent = 0;
  Drive.CountTransfer(1);
  bool ok = Unlocked(Writer().Drive, [&] {
    if (!ConnectForRequest(Request)) return false;
    Platform::TFtpConnection& c = *connection_;
    const bool autoXcrc = c.AutoXcrc;
    if (resume || nothingCached) c.AutoXcrc = false;
    bool answeredYes = false;
    // Whether the upload may go on over a server copy of ServerTime.
    auto mayReplace = [&](TDateTime serverTime, bool& stop) {
      stop = false;
      if (answeredYes || Common::DateNotLater(Drive.CurrentTime(), serverTime, localTime)) return true;
      // The drive's own copy, put there by an earlier attempt with the date
      // the file had then (changed on the drive since).
      if (Request.SentTime != 0 && std::fabs(serverTime - Request.SentTime) * 86400 < 1.5) return true;
      bool cancelled = false;
      bool yes;
      {
        TLockGuard guard(Writer().Drive);
        yes = Drive.AskSyncWrite(*this, Request, path, localTime, serverTime, cancelled);
      }
      if (cancelled) {
        stop = true;
        Request.ErrorCode = Common::errCanceledByUser.Code;
        Request.ErrorText = Common::errCanceledByUser.Text;
        return false;
      }
      if (yes) return answeredYes = true;
      discard = true;
      Request.ErrorCode = Common::errSendFile.Code;
      Request.ErrorText = Common::Format(
          "Cache change --- File lost: \"%s\" (%s bytes, modified on %s). Server file has a newer date (%s)",
          {path, sizeText, DateTimeText(localTime), DateTimeText(serverTime)});
      return false;
    };
    bool done = false, stop = false;
    TDateTime serverTime = 0;
    Drive.GetServerFileTime(c, path, serverTime, true);
    if (mayReplace(serverTime, stop)) {
      c.RestartNext = resume;
      const auto start = std::chrono::steady_clock::now();
      if (!c.AsyncPutFileStart(transfer, staged)) {
        Drive.CheckOperation(c, true, Common::errSendFile.Text, Request.ErrorText, Common::errSendFile.Code,
                             Request.ErrorCode, false);
      } else {
        transferInProgress_ = true;
        for (;;) {
          Speed = int32_t(c.UploadRate());
          Progress = reserved + c.AsyncBytesSent();
          if (c.AsyncFinished()) break;
          bool halt;
          {
            TLockGuard guard(Writer().Drive);
            halt = Request.Cancelled || !ThreadActive;
          }
          if (halt) break;
          TransferPollPause(c, start);
        }
        if (!c.AsyncFinished()) c.AsyncAbort();
        transferInProgress_ = false;
        while (!c.AsyncFinished()) TransferPollPause(c, start);
        sent = c.AsyncBytesSent();
        Speed = 0;
        Progress = sent;
        done = c.AsyncSuccess();
        if (!done) {
          Drive.CheckOperation(c, false, Common::errSendFile.Text, Request.ErrorText, Common::errSendFile.Code,
                               Request.ErrorCode, false);
        } else {
          // The server copy's date, and the staged copy's date set in the
          // same round trip: the staged copy takes the file's date before its
          // rename, so the server never shows the drive's own copy as a newer
          // one, even if the drive stops right after the rename. (Set on the
          // drive's own staging file, it changes nothing when the upload then
          // goes no further.)
          serverTime = 0;
          std::vector<Platform::TFtpReply> replies;
          const bool asked = c.QueryPipelined(
              {"MDTM " + path, "MFMT " + Platform::FormatFtpTimeVal(localTime) + " " + staged}, replies);
          TDateTime t = 0;
          if (asked && Common::ParseMdtmReply(replies[0].Text(), t)) serverTime = t;
          done = mayReplace(serverTime, stop);
          if (done) {
            // A server without MFMT sets the date the other way.
            if (!asked || replies[1].Code == 500 || replies[1].Code == 502) c.SetRemoteFileDateTime(localTime, staged);
            TPathState after;
            done = ReplaceWithStaged(staged, path, after);
            if (done) Request.SentTime = localTime;
            std::string lostName;
            if (done && !NameKept(path, lostName, after)) {
              done = false;
              Request.ErrorCode = Common::errSendFile.Code;
              Request.ErrorText = std::string(Common::errSendFile.Text) + "\r\n" + lostName;
            } else {
              // The date came with the staged copy where the server keeps it
              // across a rename; else it is set again.
              done = done && (std::fabs(after.Time - localTime) * 86400 < 1 || c.SetRemoteFileDateTime(localTime, path));
              Drive.CheckOperation(c, true, Common::errSendFile.Text, Request.ErrorText, Common::errSendFile.Code,
                                   Request.ErrorCode, done);
            }
          }
        }
      }
    }
    if (!done) c.Disconnect();
    c.AutoXcrc = autoXcrc;
    return done;
  });
  Drive.CountTransfer(-1);
  // The server holds the file at its place now, even when the request was
  // cancelled meanwhile: a deletion queued behind must find it there.
  if (ok && creates && !file->ServerParent && !file->Discarded && !parent->Discarded) {
    file->ServerName = name;
    file->SetServerParent(parent.get());
  }
  if (sent > 0) Request.ResumeUpload = true;
  Request.Reserved += sent;
  if (discard) {
    Request.Cancelled = true;
    file->Discard();
  }
  const bool requeued = Request.Cancelled || file->Discarded || parent->Discarded || !ThreadActive;
  ok = ok && !Request.Cancelled && !file->Discarded && !parent->Discarded;
  Drive.LogSeparator();
  Drive.LogFmt("Uploading file on server: \"%s\"", {path});
  if (ok) {
    Drive.LogFmt("File successfully uploaded (%d bytes)", {file->Size});
    SendDateSetMeanwhile(file, localTime);
  } else if (requeued && !discard) {
    // Put back, not failed: the stopped transfer's "Failed to send file" is
    // no error of the file's, and no later question shows it.
    Drive.Log("Request to upload file canceled (requeued)");
    Request.ErrorCode = 0;
    Request.ErrorText.clear();
  } else {
    Drive.LogFmt("Error --- Failed to upload file (ErrorCode: %.8x)", {Request.ErrorCode});
    Drive.Log(Request.ErrorText);
  }
  return ok;
}

}  // namespace dvdrv
