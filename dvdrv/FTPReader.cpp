// The server drive's reader threads: folder listings merged into the tree, and
// downloads into the cache, resumed where the cache stops.
#include <cerrno>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "Common/Error.h"
#include "Common/Utils.h"
#include "Platform/Text.h"
#include "dvdrv/FTP.h"

namespace dvdrv {

namespace {

constexpr int64_t kGraceMs = 20000;  // after this, T bytes are enough

// Names the tree cannot hold under a folder: a node for "." or ".." would
// stand for the folder itself or its parent.
bool UsableName(const std::string& Name) {
  return !Name.empty() && Name != "." && Name != ".." && Name.find('/') == std::string::npos &&
         Name.find('\0') == std::string::npos;
}

bool HiddenRootEntry(const std::string& Name) {
  return Name == ".Packet" || Name == ".Backup" || Name == ".Backup2";
}

int64_t SizeOfText(const std::string& Text, int64_t Fallback) {
  if (Text.empty()) return Fallback;
  int64_t v = 0;
  for (char c : Text) {
    if (c < '0' || c > '9') return Fallback;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct TListEntry {
  std::string Name;
  bool Folder = false;
  std::string SizeText;
  int64_t Size = 0;
  TDateTime Creation = 0, LastWrite = 0, LastAccess = 0;
};

}  // namespace

bool TFTPReaderThread::Initialize(int32_t& ErrorCode, std::string& ErrorText) {
  if (!TReaderThread::Initialize(ErrorCode, ErrorText)) return false;
  auto connection = Drive.CreateConnection(ErrorCode, ErrorText);
  if (!connection || !Drive.Configure(*connection, ErrorCode, ErrorText)) return false;
  std::lock_guard<std::mutex> g(connectionLock_);
  connection_ = std::move(connection);
  compressed_ = false;
  return true;
}

void TFTPReaderThread::Finalize() {
  std::unique_ptr<Platform::TFtpConnection> gone;
  {
    std::lock_guard<std::mutex> g(connectionLock_);
    gone = std::move(connection_);
  }
  gone.reset();
  TReaderThread::Finalize();
}

void TFTPReaderThread::Deactivate() {
  TReaderThread::Deactivate();
  std::lock_guard<std::mutex> g(connectionLock_);
  if (!connection_) return;
  if (transferInProgress_.exchange(false)) connection_->AsyncAbort();
  connection_->Disconnect();
}

void TFTPReaderThread::SetThrottles(int64_t Up, int64_t Down) {
  std::lock_guard<std::mutex> g(connectionLock_);
  if (!connection_) return;
  connection_->BandwidthThrottleUp = Up;
  connection_->BandwidthThrottleDown = Down;
}

bool TFTPReaderThread::ListFolder(TReaderListRequest& Request) {
  TFolder* folder = Request.Folder();
  auto* ftpFolder = static_cast<TFTPFolder*>(folder);
  if (Request.Cancelled || !ThreadActive || folder->Discarded) return false;
  const std::string path = ServerFolderPath(folder);
  const bool inShares = ftpFolder->InShares != 0;
  bool readOnly = folder->ReadOnly || (folder->ServerParent && folder->ServerParent->ReadOnly);
  const bool isRoot = folder == Drive.Root;
  Platform::TFtpConnection* c = connection_.get();
  std::vector<TListEntry> entries;
  std::string details;
  bool ok = c != nullptr;
  // What the listing says holds for the tree as it is now; nodes changed
  // after this (by the file-system calls or the writer) are newer than it.
  const uint64_t asked = Drive.ChangeCount;
  Drive.CountTransfer(1);
  {
    TUnlockGuard unlocked(Reader().Drive);
    int32_t code = 0;
    std::string text;
    if (ok && !Drive.EnsureConnected(*c, false, code, text, compressed_)) {
      ok = false;
      if (ThreadActive) Drive.ReportConnectionLost();
    }
    ok = ok && c->ChangeRemoteDir(path);
    if (ok && inShares) {
      int32_t rights = 0;
      Common::ParseRights(c->Quote("CWD ."), rights);
      if (rights == 1) readOnly = true;
      if (rights == 2) readOnly = false;
    }
    const int count = ok ? c->GetDirCount() : -1;
    ok = ok && count >= 0;
    for (int i = 0; ok && i < count; ++i) {
      TListEntry e;
      e.Name = TreeNameOf(c->GetFilename(i));
      e.Folder = c->GetIsDirectory(i);
      e.SizeText = c->GetEntrySizeText(i);
      e.Size = SizeOfText(e.SizeText, c->GetEntrySize(i));
      e.LastWrite = c->GetLastModifiedTime(i);
      e.Creation = c->GetCreateTime(i);
      e.LastAccess = c->GetLastAccessTime(i);
      if (e.Creation == 0) e.Creation = e.LastWrite;
      if (e.LastAccess == 0) e.LastAccess = e.LastWrite;
      entries.push_back(std::move(e));
    }
    if (!ok && c) details = Common::CleanSessionLog(c->SessionLog());
  }
  Drive.CountTransfer(-1);
  bool headerWritten = false;
  auto header = [&] {
    if (headerWritten) return;
    headerWritten = true;
    Drive.LogSeparator();
    Drive.LogFmt("Enumerating directory: \"%s\"", {path});
  };
  const bool stopped = Request.Cancelled || !ThreadActive || folder->Discarded;
  if (!ok || stopped) {
    if (!ok && !stopped) {
      header();
      Drive.LogFmt("Directory enumeration failed (%s)", {path});
      Drive.Log(details);
    }
    folder->SetListed(false);
    return false;
  }

  // ---- merge ----
  if (inShares) folder->ReadOnly = readOnly;
  // Server children under their server names, then local children whose
  // local name is not taken yet; duplicates allowed.
  std::multimap<std::string, TRef<TNode>> list;
  for (int32_t i = 0; i < folder->ServerChildCount(); ++i) {
    TNode* n = folder->ServerChildAt(i);
    list.emplace(n->ServerName, TRef<TNode>(n));
  }
  for (int32_t i = 0; i < folder->LocalChildCount(); ++i) {
    TNode* n = folder->LocalChildAt(i);
    if (list.find(n->LocalName) == list.end()) list.emplace(n->LocalName, TRef<TNode>(n));
  }
  // Marked nodes carry local changes and stay whatever the server says. So
  // do nodes changed since the listing was asked for: the listing is older
  // than they are.
  auto newer = [asked](const TNode* Node) { return Node->Changed > asked; };
  for (auto& [name, node] : list)
    node->Mark = node->ServerParent != node->LocalParent || node->ServerName != node->LocalName ||
                 (!node->IsFolder() && static_cast<TFile*>(node.get())->Modified) || newer(node.get());
  // An entry came or went in this folder since: a name the listing shows
  // and the tree lacks may be one deleted here meanwhile, so no new node is
  // made from this listing (the next one brings what is really new).
  const bool folderChanged = newer(folder);
  const TDateTime now = Drive.CurrentTime();
  for (const TListEntry& e : entries) {
    if (!UsableName(e.Name) || (isRoot && HiddenRootEntry(e.Name))) continue;
    const std::string where = path + ServerNameOf(e.Name);
    auto found = list.find(e.Name);
    TNode* old = found == list.end() ? nullptr : found->second.get();
    if (old && newer(old)) continue;
    if (!old && folderChanged) continue;
    if (old && old->IsFolder() == e.Folder) {
      if (e.Folder) {
        old->Mark = true;
        old->LastWriteTime = e.LastWrite;
        continue;
      }
      if (old->Mark ||
          (Common::DateAcceptable(now, e.LastWrite, old->LastWriteTime) && e.SizeText == std::to_string(old->Size))) {
        old->Mark = true;
        continue;
      }
    }
    if (old) {
      header();
      const std::string oldTime = DateTimeText(old->LastWriteTime);
      if (!old->IsFolder() && !e.Folder) {
        if (e.SizeText != std::to_string(old->Size))
          Drive.LogFmt(
              "Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). Server file has a different size (%s)",
              {where, old->Size, oldTime, e.SizeText});
        else
          Drive.LogFmt(
              "Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). Server file has a different date (%s)",
              {where, old->Size, oldTime, DateTimeText(e.LastWrite)});
      } else if (old->IsFolder()) {
        Drive.LogFmt("Cache change --- Directory lost: \"%s\" (modified on %s). Server has a file with the same name",
                     {where, oldTime});
      } else {
        Drive.LogFmt(
            "Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). Server has a directory with the same name",
            {where, old->Size, oldTime});
      }
      old->Discard();
      list.erase(found);
    } else {
      Drive.NotifyShell(TShellChange::scUpdateDir, folder->LocalFolderPath());
    }
    header();
    TNode* created;
    if (e.Folder) {
      created = TFolder::Create(&Drive, nullptr, nullptr, e.Name, e.Name, e.Creation, e.LastWrite, e.LastAccess,
                                TFolder::DefaultSize());
      Drive.LogFmt("Cache change --- New directory found: \"%s\" (modified on %s)", {where, DateTimeText(e.LastWrite)});
    } else {
      created = TFile::Create(&Drive, nullptr, nullptr, e.Name, e.Name, e.Creation, e.LastWrite, e.LastAccess, e.Size,
                              0);
      Drive.LogFmt("Cache change --- New file found: \"%s\" (%d Bytes, modified on %s)",
                   {where, e.Size, DateTimeText(e.LastWrite)});
    }
    TRef<TNode> hold(created);
    created->Mark = true;
    list.emplace(e.Name, std::move(hold));
  }
  for (auto it = list.rbegin(); it != list.rend(); ++it) {
    TNode* n = it->second.get();
    if (n->Mark || n->Discarded) continue;
    header();
    const std::string where = path + ServerNameOf(it->first);
    if (n->IsFolder())
      Drive.LogFmt(
          "Cache change --- Directory lost: \"%s\" (modified on %s). The folder does not exist on the server anymore",
          {where, DateTimeText(n->LastWriteTime)});
    else
      Drive.LogFmt("Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). The file does not exist on the "
                   "server anymore",
                   {where, n->Size, DateTimeText(n->LastWriteTime)});
    n->Discard();
  }
  // In name order: each new child then goes to the end of the folder's sorted
  // lists (in reverse order each went to the front, moving all the others).
  for (auto it = list.begin(); it != list.end(); ++it) {
    TNode* n = it->second.get();
    if (n->Mark && !n->Discarded && !n->ServerParent && !n->LocalParent) {
      n->SetServerParent(folder);
      n->SetLocalParent(folder);
    }
  }
  list.clear();
  folder->SetListed(true);
  return true;
}

bool TFTPReaderThread::Download(TReaderReadRequest& Request) {
  TFile* file = Request.File();
  if (Request.Cancelled || !ThreadActive || file->Discarded) return false;
  const int64_t target = Request.Target;
  const std::string path = ServerPath(file);
  const bool plainType = Common::IsCompressedFileName(file->ServerName);
  const int64_t cached = file->CachedSize, size = file->Size;
  const uint64_t changes = file->ModifyCount;
  TDateTime modified = file->LastWriteTime;
  file->CloseCache();
  Platform::TFtpConnection* c = connection_.get();
  if (!c) return false;
  const std::string transfer = TransferFile;
  const bool compressionSetting = Drive.Settings.Client.Compression != 0;
  std::string reason, message, details;
  bool good = false, resume = false;
  Drive.CountTransfer(1);
  {
    TUnlockGuard unlocked(Reader().Drive);
    const bool autoXcrc = c->AutoXcrc;
    int32_t code = 0;
    std::string text;
    auto lost = [&](const char* why) {
      return Common::Format("Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). ",
                            {path, size, DateTimeText(modified)}) +
             why;
    };
    if (!Drive.EnsureConnected(*c, !plainType, code, text, compressed_)) {
      if (ThreadActive) Drive.ReportConnectionLost();
      reason = "could not connect to server";
      message = "Unable to connect to server";
      details = Common::CleanSessionLog(c->SessionLog());
    } else {
      std::string sizeText;
      TDateTime serverTime = 0;
      const bool dated = Drive.GetServerSizeAndTime(*c, path, sizeText, serverTime);
      const TDateTime now = Drive.CurrentTime();
      if (!sizeText.empty() && sizeText != std::to_string(size)) {
        reason = "file size mismatch";
        message = lost("Server file has a different size (") + sizeText + ")";
      } else if (sizeText.empty() || !dated) {
        reason = "file deleted";
        message = lost("Server file does not exist anymore");
      } else if (cached > 0 ? !Common::DatesClose(now, serverTime, modified)
                            : !Common::DateNotOlder(now, serverTime, modified)) {
        reason = "file date mismatch";
        message = lost("Server file has a different date (") + DateTimeText(serverTime) + ")";
      } else {
        modified = serverTime;
        // One decision for the transfer file and the server: resume only what
        // an uncompressed session can resume, else start from byte 0.
        resume = cached > 0 && !compressed_;
        if (::truncate(transfer.c_str(), resume ? off_t(cached) : 0) != 0) {
          reason = "an error occured during local copy";
          message = lost("Local data copy failed (") + Platform::SystemErrorMessage(errno) + ")";
        } else {
          c->RestartNext = resume;
          if (resume || size == 0) c->AutoXcrc = false;
          // The size just read: the download is held to it without asking again.
          c->ExpectSize(path, size);
          const auto start = std::chrono::steady_clock::now();
          if (c->AsyncGetFileStart(path, transfer)) {
            transferInProgress_ = true;
            for (;;) {
              if (c->AsyncFinished()) break;
              bool stop;
              {
                TLockGuard guard(Reader().Drive);
                stop = Request.Cancelled || !ThreadActive || file->Discarded;
              }
              if (stop) break;
              const int64_t have = (resume ? cached : 0) + c->AsyncBytesReceived();
              if (!compressed_) {
                if (have >= 2 * target) break;
                if (std::chrono::steady_clock::now() - start > std::chrono::milliseconds(kGraceMs) &&
                    have >= target)
                  break;
              }
              TransferPollPause(*c, start);
            }
            if (!c->AsyncFinished()) c->AsyncAbort();
            transferInProgress_ = false;
            while (!c->AsyncFinished()) TransferPollPause(*c, start);
            good = c->AsyncSuccess() || !compressed_;
            if (!good) {
              reason = "an error occured during download";
              message = lost("Download from server failed");
              details = Common::CleanSessionLog(c->AsyncLog());
            }
          } else {
            while (!c->AsyncFinished()) TransferPollPause(*c, start);
            reason = "an error occured during download";
            message = lost("Download from server failed");
            details = Common::CleanSessionLog(c->SessionLog());
          }
        }
      }
    }
    bool cancelled;
    {
      TLockGuard guard(Reader().Drive);
      cancelled = Request.Cancelled;
    }
    if (!good || (cancelled && !compressed_)) c->Disconnect();
    c->AutoXcrc = autoXcrc;
  }
  Drive.CountTransfer(-1);
  file->CloseCache();
  Drive.LogSeparator();
  Drive.LogFmt("Downloading file from server: \"%s\"", {path});
  Drive.LogFmt("Current size in cache: %d, requested size: %d, total file size: %d",
               {cached, (!compressionSetting || plainType) ? target : size, size});
  bool discardedLocally = false;
  if (good && !file->Discarded &&
      (file->CachedSize != cached || file->ModifyCount != changes || file->Size != size)) {
    // The file was truncated or written here meanwhile: what came from the
    // server is older than the user's content.
    good = false;
    discardedLocally = true;
  }
  if (good) {
    // Bytes from where the download started; a download from byte 0 empties
    // the cached part first, so no old byte stays in front of new ones.
    const int64_t from = resume ? cached : 0;
    if (!resume) file->SetCachedSize(0);
    // The new bytes go scrambled into the cache file with the drive lock left.
    int error = 0;
    const bool copied = Drive.StoreDownload(file, transfer, error, true);
    auto lost = [&](const std::string& why) {
      return Common::Format("Cache change --- File lost: \"%s\" (%d Bytes, modified on %s). ",
                            {path, size, DateTimeText(modified)}) +
             why;
    };
    if (!copied) {
      good = false;
      reason = "an error occured during local copy";
      message = lost("Local data copy failed (" + Platform::SystemErrorMessage(error) + ")");
    } else if (!(file->CachedSize == file->Size ||
                 (!compressed_ && file->CachedSize >= target && file->CachedSize < file->Size))) {
      good = false;
      reason = "invalid data size";
      message = lost(Common::Format("Invalid data size: expecting between %d and %d but got %d",
                                    {target, size, file->CachedSize}));
      // What came is not trusted: nothing of it stays readable.
      file->SetCachedSize(std::min(file->CachedSize, from));
    } else {
      Drive.LogFmt("File successfully downloaded. New size in cache: %d", {file->CachedSize});
    }
  }
  // The transfer file would otherwise keep a second copy of the content.
  if (::truncate(transfer.c_str(), 0) != 0) {
  }
  if (discardedLocally) {
    Drive.LogFmt("Download request canceled (%s)", {"the file changed on this computer meanwhile"});
    // Nothing is wrong with the file: its content is the local one now.
    return true;
  }
  if (!file->Discarded && good) file->LastWriteTime = modified;
  if (!good) {
    if (!ThreadActive || Request.Cancelled || file->Discarded) {
      Drive.Log(reason.empty() ? std::string("Download request canceled")
                               : Common::Format("Download request canceled (%s)", {reason}));
      if (!details.empty()) Drive.Log(details);
    } else {
      Drive.LogFmt("Error --- Failed to download file (%s)", {reason});
      if (!details.empty()) Drive.Log(details);
      Drive.Log(message);
    }
  }
  return good;
}

}  // namespace dvdrv
