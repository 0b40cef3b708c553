// The FTP engine: one TFtpConnection per server connection, used by the
// transfer library and the drive library alike.
//
// Contract
// - Every operation runs on the caller's thread and returns 1 (true) for
//   success, as the connection component of the design does. One operation at
//   a time: while one runs (or an asynchronous transfer), another thread's
//   operation fails at once. From any thread at any time: Disconnect, the
//   throttles, the rates, the asynchronous transfer's flags, counters and
//   abort, ConnectFailReason, IsConnected (which then answers the last known
//   state) and the logs.
// - Settings are plain members with the design's names, read when an
//   operation starts. BandwidthThrottleUp/Down are atomics and are re-read
//   before every chunk of a running transfer, so a change shows within a
//   second. RestartNext applies to the next transfer only and is cleared by it.
// - Waits honour ConnectTimeout (seconds: name lookup, TCP and TLS connect,
//   greeting, data connection), ReadTimeout (seconds: every control reply) and
//   IdleTimeoutMs (a data connection that moves nothing for that long fails).
//   Each wait is cut into slices of at most 50 ms; between slices the engine
//   asks whether to stop: Disconnect from another thread, AsyncAbort, or the
//   OnAbortCheck event (called at most every HeartbeatMs) answering true.
//   An operation stopped half-way, or a transfer whose data connection broke,
//   leaves the conversation in an unknown state and closes the session: the
//   connected flag turns false and the next operation needs Connect. A
//   refused command (a 5xx reply) leaves the session open.
// - Times: the service states UTC. Listing times, MDTM replies (read with
//   Quote) and SetRemoteFileDateTime all use the TDateTime of the UTC wall
//   clock, unshifted; callers convert to local time where they need it.
// - Security: TLS peers are verified against the system store plus ExtraCaFile
//   and must carry the host name (or address) in Hostname; a failure is
//   connect-failure reason 104 and never a silent downgrade. Arguments with
//   CR, LF or NUL are refused. Replies and listings are read with fixed
//   bounds. A passive reply that points at a non-public address other than the
//   server's is not followed (the server's address is used instead);
//   PassiveUseHostAddr uses the server's address always.
// - The conversation log shows commands ("--> USER alice", "--> PASS ****")
//   and replies ("Response: 250 ...", "sizeResponse: 550 ..." for SIZE,
//   "Response15: 550 ..." for CWD), plus, with VerboseLogging, what the engine
//   does. Proxy credentials never appear. The log keeps its last 256 KiB.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/FtpListing.h"
#include "Platform/FtpProtocol.h"
#include "Platform/FtpData.h"
#include "Platform/FtpSocket.h"
#include "Platform/Time.h"

namespace Platform {

// ProxyMethod values: 0 no HTTP proxy, 1 HTTP CONNECT tunnel through
// ProxyHostname:ProxyPort (Basic authentication when ProxyUsername is set).
inline constexpr int kFtpProxyHttpConnect = 1;

class TFtpConnection {
 public:
  TFtpConnection();
  ~TFtpConnection();
  TFtpConnection(const TFtpConnection&) = delete;
  TFtpConnection& operator=(const TFtpConnection&) = delete;

  // ---- Settings -----------------------------------------------------------
  std::string Hostname;
  int Port = 21;
  std::string Username;
  std::string Password;
  bool Passive = true;
  std::string ListPattern = "-a";  // "-a", "*" or empty: everything; else a glob on names
  int ConnectTimeout = 10;         // seconds
  int ReadTimeout = 10;            // seconds
  int IdleTimeoutMs = 60000;
  int HeartbeatMs = 100;
  int SendBufferSize = 8192;  // a floor for the socket's send buffer; never shrinks it
  bool VerboseLogging = true;
  bool AuthSsl = false;  // explicit TLS: AUTH TLS, PBSZ 0, PROT P
  bool PassiveUseHostAddr = false;
  bool AutoXcrc = false;     // XCRC after each transfer; a mismatch fails it
  bool RestartNext = false;  // next download resumes the local file, next upload the remote one
  std::atomic<int64_t> BandwidthThrottleUp{0};    // bytes per second, 0 = none
  std::atomic<int64_t> BandwidthThrottleDown{0};  // bytes per second, 0 = none
  int ProxyMethod = 0;
  std::string ProxyHostname;
  int ProxyPort = 8080;
  std::string ProxyUsername;
  std::string ProxyPassword;
  // 4 (4A for names the proxy resolves) or 5; used when SocksHostname is set,
  // and then in place of the HTTP proxy.
  int SocksVersion = 0;
  std::string SocksHostname;
  int SocksPort = 1080;
  std::string SocksUsername;
  std::string SocksPassword;
  bool SocksRemoteDns = false;  // let the SOCKS proxy resolve Hostname (SOCKS 4A / 5 domain name)
  std::string ExtraCaFile;      // PEM file of further trusted authorities

  // ---- Events (called on the transferring thread) --------------------------
  std::function<void(int percent)> OnUploadProgress;    // every HeartbeatMs while sending
  std::function<void(int percent)> OnDownloadProgress;  // every HeartbeatMs while receiving
  std::function<void(bool& abort)> OnAbortCheck;        // set abort to stop the operation

  // ---- Session ----------------------------------------------------------------
  bool Connect();
  void Disconnect();  // any thread; stops a running operation within a wait slice
  // False once the server has closed the session (an idle time-out, 421).
  bool IsConnected();
  // The reason of the last failed Connect: 0 none, 1-7, 100-104, 200-201, 300-301.
  int ConnectFailReason() const { return failReason_.load(); }
  // Probes the HTTP proxy: 1 when a tunnel to Hostname:Port through it yields
  // the server's greeting, else 0.
  int DetermineProxyMethod();

  // ---- Remote files and directories -----------------------------------------
  bool ChangeRemoteDir(const std::string& path);
  bool CreateRemoteDir(const std::string& path);
  bool RemoveRemoteDir(const std::string& path);
  bool DeleteRemoteFile(const std::string& path);
  bool RenameRemoteFile(const std::string& from, const std::string& to);
  // The rename, with Query (a command whose answer is wanted whatever the
  // rename answers, e.g. the date at To) sent together with the RNTO: one
  // round trip less. Replies: the query's reply (none when the session failed).
  bool RenameRemoteFileAndQuery(const std::string& from, const std::string& to, const std::string& query,
                                std::vector<TFtpReply>& replies);
  // Deletes every file and directory below the current directory (not itself).
  bool DeleteTree();
  int64_t GetSize(const std::string& path);          // -1 on failure
  std::string GetSizeText(const std::string& path);  // "" on failure
  // The same before a download of Path: the EPSV of its data connection goes
  // in the same round trip (unless the size is known already), and the
  // download is held to the size without asking again.
  std::string GetSizeTextBeforeDownload(const std::string& path);
  // The caller knows the size of Path (a file whose size it recorded): the
  // next SIZE of it is answered Size without asking the server, until another
  // command is sent. A download of it is held to that size as to the server's.
  void ExpectSize(const std::string& path, int64_t size);
  // `utc`: the UTC wall clock to store (MFMT).
  bool SetRemoteFileDateTime(TDateTime utc, const std::string& path);
  // MODE Z for the data connections of this session.
  bool SetModeZ();
  bool ModeZ() const { return modeZ_; }

  // ---- Transfers ----------------------------------------------------------------
  bool PutFile(const std::string& localPath, const std::string& remotePath);
  bool AppendFile(const std::string& localPath, const std::string& remotePath);
  bool GetFile(const std::string& remotePath, const std::string& localPath);
  bool PutBytes(const std::string& remotePath, const std::vector<uint8_t>& data);
  bool AppendBytes(const std::string& remotePath, const std::vector<uint8_t>& data);
  // Largest download into memory: 1 GiB.
  bool GetBytes(const std::string& remotePath, std::vector<uint8_t>& data);
  bool CreateFileFromText(const std::string& remotePath, const std::string& text);

  // Asynchronous transfers: one at a time, on a thread of the connection.
  bool AsyncGetFileStart(const std::string& remotePath, const std::string& localPath);
  bool AsyncPutFileStart(const std::string& localPath, const std::string& remotePath);
  void AsyncAbort();
  bool AsyncFinished() const { return asyncFinished_.load(); }
  // Waits until the asynchronous transfer has finished, at most Most; true
  // when it has. A watcher that looks at the transfer now and then learns of
  // its end at once instead of at its next look.
  bool AsyncWait(std::chrono::milliseconds Most);
  bool AsyncSuccess() const { return asyncSuccess_.load(); }
  int64_t AsyncBytesReceived() const { return asyncReceived_.load(); }
  int64_t AsyncBytesSent() const { return asyncSent_.load(); }
  std::string AsyncBytesReceivedText() const { return std::to_string(AsyncBytesReceived()); }
  std::string AsyncBytesSentText() const { return std::to_string(AsyncBytesSent()); }
  std::string AsyncLog() const;

  // Bytes the last transfer moved on its data connection (compressed in MODE Z).
  int64_t LastTransferWireBytes() const { return wireBytes_.load(); }
  int64_t UploadRate() const { return upRate_.Rate(); }
  int64_t DownloadRate() const { return downRate_.Rate(); }

  // ---- Commands -------------------------------------------------------------------
  // True for a positive reply (1xx, 2xx, 3xx).
  bool SendCommand(const std::string& commandLine);
  // The whole reply (every line, CR LF between lines, none at the end); "" on failure.
  std::string Quote(const std::string& commandLine);
  // Sends every command at once and then reads their replies in order: one
  // round trip for all of them. Only for commands that do not depend on each
  // other's outcome (SIZE and MDTM of a file, a date set on a file of one's
  // own): every command is carried out whatever the earlier ones answered.
  // With PassiveAhead an EPSV goes last (passive mode, EPSV not refused): its
  // reply serves the data connection of the next transfer, unless another
  // command is sent before it. Replies: one per command; false when the
  // session failed (the replies not read have code 0).
  bool QueryPipelined(const std::vector<std::string>& commandLines, std::vector<TFtpReply>& replies,
                      bool passiveAhead = false);

  // ---- Listing of the current directory ----------------------------------------------
  // Lists the current directory; the number of entries, negative on failure.
  int GetDirCount();
  std::string GetFilename(int index) const;
  bool GetIsDirectory(int index) const;
  int64_t GetEntrySize(int index) const;
  std::string GetEntrySizeText(int index) const;
  TDateTime GetLastModifiedTime(int index) const;  // UTC wall clock
  TDateTime GetCreateTime(int index) const;        // UTC wall clock
  TDateTime GetLastAccessTime(int index) const;    // UTC wall clock

  // ---- Conversation log --------------------------------------------------------------
  // Adds a line of the caller's own to the log (what it decided from a reply).
  void Note(const std::string& line) { Log(line); }
  std::string SessionLog() const;
  void ClearSessionLog();

 private:
  // One operation at a time: the bracket fails when another is running.
  class TOperation {
   public:
    explicit TOperation(TFtpConnection& c) : c_(c), ok_(c.BeginOperation()) {}
    ~TOperation() {
      if (ok_) c_.EndOperation();
    }
    TOperation(const TOperation&) = delete;
    TOperation& operator=(const TOperation&) = delete;
    explicit operator bool() const { return ok_; }
    // Hands the bracket over to an asynchronous transfer's thread.
    void Release() { ok_ = false; }

   private:
    TFtpConnection& c_;
    bool ok_;
  };
  struct TTransfer;
  struct TDataConnection;

  // Operation bracket (see TOperation in Ftp.cpp).
  bool BeginOperation();
  void EndOperation();
  TFtpWaitControl Control();
  bool ShouldStop();

  // Control connection (Ftp.cpp).
  bool OpenRoute(TFtpSocket& socket, const std::string& host, int port, int& reason);
  bool ConnectSession(int& reason);
  void CloseSession(const char* why);
  bool ReadReply(TFtpReply& reply, int timeoutMs);
  bool Exchange(const std::string& commandLine, TFtpReply& reply);
  // Checks and sends a command without reading its reply.
  bool SendLine(const std::string& commandLine);
  // Checks and sends commands in one write, without reading their replies.
  bool SendLines(const std::vector<std::string>& lines);
  // Sends the commands in one write, then reads their replies in order.
  bool ExchangeAll(const std::vector<std::string>& lines, std::vector<TFtpReply>& replies);
  // The reply to an EPSV sent ahead: kept for the next data connection (229),
  // or EPSV known refused (5xx).
  void KeepPassiveAhead(TFtpReply reply);
  // The passive data connection found by OpenData (Port 0: none, or active mode).
  bool ConnectData(TDataConnection& data);
  // wanted: an exact code (350) or a class (2 for any 2xx).
  bool ExchangeOk(const std::string& commandLine, int wanted1, int wanted2 = 0);
  bool WithArgument(const char* verb, const std::string& arg, std::string& line);
  void Log(const std::string& line);
  void Verbose(const std::string& line);
  void SkipStaleReplies();
  bool DeleteTreeAt(int depth);

  // Data connections and transfers (FtpTransfer.cpp).
  bool OpenData(TDataConnection& data);
  bool StartData(TDataConnection& data, const std::string& commandLine, TFtpReply& first);
  bool Perform(TTransfer& t);
  bool RunTransfer(TTransfer& t);
  // After an asynchronous download stopped by AsyncAbort: ABOR, and the
  // session kept when the server's replies end as they should.
  bool AbandonDownload(TFtpSocket& Data);
  bool Upload(TTransfer& t);
  bool Download(TTransfer& t);
  bool CheckCrc(const std::string& remotePath, uint32_t crc);
  bool ListInto(std::string& body, bool& mlsd);
  bool StartAsync(std::unique_ptr<TTransfer> t);

  // Session state: touched only by the thread running the current operation.
  TFtpSocket control_;
  std::string controlIn_;  // bytes read after the last complete line
  TFtpTlsContext tls_;
  std::string peerAddress_;  // numeric address of the server (or "" behind a proxy)
  bool viaProxy_ = false;
  bool hasMlsd_ = false, hasMfmt_ = false, hasXcrc_ = true;
  bool epsvRefused_ = false, eprtRefused_ = false;
  bool modeZ_ = false;
  std::vector<TFtpListEntry> entries_;
  bool aborted_ = false;        // OnAbortCheck said stop during this operation
  bool inAsync_ = false;        // the running operation is the asynchronous transfer
  bool abortIgnored_ = false;   // AsyncAbort no longer stops: the data is all moved, or ABOR is under way
  uint64_t operationEpoch_ = 0;  // epoch_ when the operation began
  std::chrono::steady_clock::time_point lastAbortCheck_;
  std::string lastVerb_;
  // The session's answer to a SIZE, while no other command has been sent
  // since (or the size of the file the last upload wrote in full): a SIZE of
  // the same path is answered from it without a round trip.
  std::string knownSizeLine_;
  TFtpReply knownSize_;
  // The 229 reply to an EPSV sent ahead (QueryPipelined), while no other
  // command has been sent since: the next data connection uses it, unless
  // it waited so long (a question to the user between) that the server may
  // have given the port up.
  std::optional<TFtpReply> readyPassive_;
  std::chrono::steady_clock::time_point readyPassiveSince_;

  // Cross-thread state.
  int wakeFd_ = -1;
  std::atomic<uint64_t> epoch_{0};  // incremented by Disconnect
  std::atomic<bool> connected_{false};
  std::atomic<int> failReason_{0};
  std::atomic<bool> asyncAbort_{false}, asyncFinished_{true}, asyncSuccess_{false};
  std::atomic<int64_t> asyncReceived_{0}, asyncSent_{0}, wireBytes_{0};
  TFtpRateMeter upRate_, downRate_;

  // Lock order: stateLock_ before logLock_; neither is held while waiting on I/O.
  mutable std::mutex stateLock_;
  std::condition_variable idle_;
  std::condition_variable asyncDone_;  // asyncFinished_ set, under stateLock_
  bool busy_ = false;
  std::thread::id owner_;
  std::thread asyncThread_;

  mutable std::mutex logLock_;
  std::string log_, asyncLog_;
};

}  // namespace Platform
