// Sockets of the FTP engine: non-blocking TCP with optional TLS, every wait
// done with poll() in short slices so that it honours its timeout and stops
// within a slice when the connection is cancelled from another thread.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <string>
#include <vector>

typedef struct ssl_st SSL;
typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_session_st SSL_SESSION;

namespace Platform {

// A wait never sleeps longer than this without asking whether to stop.
inline constexpr int kFtpWaitSliceMs = 50;
// How long the end of a TLS upload waits for the server to acknowledge it.
inline constexpr int kFtpTlsDrainMs = 3000;

// How a blocking step is interrupted: WakeFd (an eventfd) becomes readable when
// another thread cancels; Cancelled is asked after every slice.
struct TFtpWaitControl {
  int WakeFd = -1;
  std::function<bool()> Cancelled;
};

enum class TFtpIo { Ok, Closed, Timeout, Cancelled, Failed };

// Waits until fd is ready for `events` (POLLIN/POLLOUT). timeoutMs <= 0 waits
// without a time limit (still cancellable).
TFtpIo WaitReady(int fd, short events, int timeoutMs, const TFtpWaitControl& control);

// A resolved address.
struct TFtpAddress {
  sockaddr_storage Storage{};
  socklen_t Length = 0;
  std::string Text() const;  // numeric host
  int Port() const;
};

// Host name lookup bounded by timeoutMs. The lookup itself cannot be
// interrupted, so it runs on a thread of its own which is left behind on a
// timeout and finishes by itself. Result: 0, 2 (lookup failed), 3 (timed out)
// or 4 (cancelled) — the connect-failure reasons of the same meaning.
int ResolveHost(const std::string& host, int port, int timeoutMs, const TFtpWaitControl& control,
                std::vector<TFtpAddress>& out);

// Client-side TLS settings shared by the control and data connections of one
// FTP connection: system trust store plus an optional extra CA file, peer
// verification always on.
class TFtpTlsContext {
 public:
  TFtpTlsContext() = default;
  ~TFtpTlsContext();
  TFtpTlsContext(const TFtpTlsContext&) = delete;
  TFtpTlsContext& operator=(const TFtpTlsContext&) = delete;
  // False with a reason text when the context or the CA file cannot be set up.
  bool Initialize(const std::string& extraCaFile, std::string& error);
  SSL_CTX* Handle() const { return ctx_; }

  // The newest TLS session any connection of this context received (the
  // control connection's, or a ticket that came on a data connection), with a
  // reference for the caller; nullptr when there is none. With TLS 1.3 a
  // server may accept each ticket once, so every data connection offers the
  // newest one, as it arrives after the previous data connection resumed.
  // A connection cut without close_notify leaves the session it holds marked
  // not resumable (often the ticket that arrived on it): the newest session
  // still resumable is offered then.
  SSL_SESSION* NewestSession() const;
  // Drops the kept sessions (a new control session starts).
  void ForgetSessions();
  // Sessions are counted as they arrive. A transfer that the server ended in
  // failure may have made the tickets that came on its data connection
  // useless to the server (stateful tickets die with an unclean end): those
  // received after Mark are dropped.
  uint64_t SessionCount() const { return received_; }
  void ForgetSessionsSince(uint64_t mark);

 private:
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  static constexpr int kKeptSessions = 4;
  SSL_CTX* ctx_ = nullptr;
  SSL_SESSION* kept_[kKeptSessions] = {};  // newest first
  uint64_t received_ = 0;
};

class TFtpSocket {
 public:
  TFtpSocket() = default;
  ~TFtpSocket() { Close(); }
  TFtpSocket(const TFtpSocket&) = delete;
  TFtpSocket& operator=(const TFtpSocket&) = delete;

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  bool IsTls() const { return ssl_ != nullptr; }
  // Decrypted bytes already buffered inside TLS (poll() cannot see them).
  bool HasPending() const;
  // The text of the last failure (system or TLS message).
  const std::string& LastError() const { return error_; }

  // Non-blocking connect bounded by timeoutMs. Timeout and refusal are told apart.
  TFtpIo Connect(const TFtpAddress& address, int timeoutMs, const TFtpWaitControl& control);
  // Takes ownership of a connected descriptor (an accepted active-mode connection).
  void Adopt(int fd);
  // Asks the kernel for a larger send buffer; never shrinks it below what it
  // would tune on its own.
  void SetSendBuffer(int bytes);

  enum class TTlsOutcome { Ok, Failed, Unverified, Timeout, Cancelled };
  // Client handshake. The peer's certificate must chain to a trusted root and
  // name `host` (a DNS name or a numeric address). `reuse`, when given, offers
  // the control connection's session so servers that tie data connections to
  // it accept them.
  TTlsOutcome StartTls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse, int timeoutMs,
                       const TFtpWaitControl& control);
  // True when the handshake resumed the offered session.
  bool TlsResumed() const;
  // The current TLS session with a reference for the caller (nullptr without TLS).
  SSL_SESSION* TakeSession() const;

  // Reads what is there (at most len), waiting up to timeoutMs for something.
  TFtpIo Read(void* buf, size_t len, size_t& got, int timeoutMs, const TFtpWaitControl& control);
  // Writes all of buf; the timeout applies to each wait without progress.
  TFtpIo WriteAll(const void* buf, size_t len, int timeoutMs, const TFtpWaitControl& control);
  // Plain sockets only: sends up to len bytes of a file from its current
  // offset without copying them through user space (sendfile). sent = 0 at
  // the end of the file.
  TFtpIo SendFile(int fileFd, size_t len, size_t& sent, int timeoutMs, const TFtpWaitControl& control);
  // Sends TLS close_notify (bounded) and half-closes the TCP side for writing,
  // which is how the end of an upload is told to the server. With TLS it
  // first waits (kFtpTlsDrainMs at most) for the server to close or for
  // `replyFd` (the control connection) to become readable.
  TFtpIo FinishWriting(int timeoutMs, const TFtpWaitControl& control, int replyFd = -1);
  // Ends a data connection whose bytes are all moved: with TLS, reads what
  // the peer has already sent (a TLS 1.3 session ticket), sends close_notify
  // (bounded by timeoutMs) so that the session stays resumable, then closes
  // the socket. Servers wait for this close before the final reply.
  void CloseAfterTransfer(int timeoutMs, const TFtpWaitControl& control);
  // Processes TLS records already waiting on the socket (session tickets)
  // without blocking.
  void TakeWaitingRecords();
  void Close();

  std::string PeerAddress() const;
  std::string LocalAddress(bool* ipv6 = nullptr) const;

 private:
  TFtpIo WaitFor(int sslError, int timeoutMs, const TFtpWaitControl& control);
  void SetTlsError();
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::string error_;
};

}  // namespace Platform
