/*
 * Implements TFtpSocket over a non-blocking descriptor with an optional OpenSSL connection.
 * Connect or Adopt supplies the descriptor, and StartTls layers TLS on it. Read, WriteAll and
 * SendFile move the bytes, and FinishWriting, CloseAfterTransfer and Close end the connection.
 * Every wait goes through WaitReady, which polls the socket together with the control's wake
 * descriptor in slices of kFtpWaitSliceMs at most, so timeouts and cancels are seen promptly. TLS
 * work runs under TSigPipeGuard so a write to a closed peer fails instead of raising SIGPIPE. Each
 * failure leaves its text in error_.
 */
#include "Platform/FtpSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "Platform/Text.h"

namespace Platform {
namespace {

using Clock = std::chrono::steady_clock;

// The result is clamped at 0, so callers use 0 to mean "deadline reached".
int MsLeft(Clock::time_point deadline) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return ms < 0 ? 0 : int(ms);
}

// StartTls relies on this to choose between checking a certificate against an IP address and
// sending SNI with a host name check.
bool IsNumericHost(const std::string& host) {
  in6_addr a6;
  in_addr a4;
  return inet_pton(AF_INET, host.c_str(), &a4) == 1 || inet_pton(AF_INET6, host.c_str(), &a6) == 1;
}

// OpenSSL writes with write(), which raises SIGPIPE on a connection the peer
// has closed. Block the signal on this thread while TLS writes, and swallow one
// that became pending, so the process's own signal settings stay untouched.
class TSigPipeGuard {
 public:
  // Records whether SIGPIPE was already pending before blocking it, so the destructor never
  // consumes a signal that did not come from this guarded work.
  TSigPipeGuard() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe, &old_);
  }
  // sigtimedwait with a zero timeout only takes SIGPIPEs already pending and never waits.
  // Afterwards the old mask is restored, and a signal that was pending before the guard is
  // delivered as usual.
  ~TSigPipeGuard() {
    if (!wasPending_) {
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      timespec zero{0, 0};
      while (sigtimedwait(&pipe, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  // The thread's signal mask from before the guard; the destructor restores it.
  sigset_t old_;
  bool wasPending_ = false;
};

}  // namespace

// The deadline is fixed once, and each slice is the smaller of kFtpWaitSliceMs and the time left.
// For example, timeoutMs=120 polls for 50, 50 and 20 ms and then returns Timeout. With timeoutMs
// <= 0 every slice is 50 ms and Timeout never happens.
TFtpIo WaitReady(int fd, short events, int timeoutMs, const TFtpWaitControl& control) {
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (control.Cancelled && control.Cancelled()) return TFtpIo::Cancelled;
    int slice = kFtpWaitSliceMs;
    if (timeoutMs > 0) {
      int left = MsLeft(deadline);
      if (left == 0) return TFtpIo::Timeout;
      slice = std::min(slice, left);
    }
    pollfd p[2] = {{fd, events, 0}, {control.WakeFd, POLLIN, 0}};
    // With no wake descriptor only the first entry is polled, so the -1 entry is never looked at.
    int n = poll(p, control.WakeFd >= 0 ? 2 : 1, slice);
    if (n < 0) {
      if (errno == EINTR) continue;
      return TFtpIo::Failed;
    }
    // Any revents counts as ready, including POLLERR and POLLHUP, so the following read or write
    // is what reports the actual failure.
    if (n > 0 && p[0].revents) return TFtpIo::Ok;  // errors show on the next I/O call
    if (n > 0 && control.WakeFd >= 0 && p[1].revents) {
      // The waker leaves the descriptor readable until the next operation
      // clears it; avoid spinning on it while Cancelled() says "go on".
      if (control.Cancelled && control.Cancelled()) return TFtpIo::Cancelled;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}

// Any earlier connection is closed first. A connect that completes immediately returns Ok. On
// EINPROGRESS the socket is awaited for writability, and then SO_ERROR gives the real outcome.
// That is how a refusal (Failed) is told apart from a timeout.
TFtpIo TFtpSocket::Connect(const TFtpAddress& address, int timeoutMs, const TFtpWaitControl& control) {
  Close();
  fd_ = socket(address.Storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) {
    error_ = SystemErrorMessage(errno);
    return TFtpIo::Failed;
  }
  int one = 1;
  // The result of setsockopt is ignored; without TCP_NODELAY the connection still works.
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (connect(fd_, reinterpret_cast<const sockaddr*>(&address.Storage), address.Length) == 0)
    return TFtpIo::Ok;
  if (errno != EINPROGRESS) {
    error_ = SystemErrorMessage(errno);
    return TFtpIo::Failed;
  }
  TFtpIo w = WaitReady(fd_, POLLOUT, timeoutMs, control);
  if (w != TFtpIo::Ok) {
    error_ = w == TFtpIo::Timeout ? "Connection timed out" : "Cancelled";
    return w;
  }
  int err = 0;
  socklen_t len = sizeof err;
  getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
  if (err != 0) {
    error_ = SystemErrorMessage(err);
    return TFtpIo::Failed;
  }
  return TFtpIo::Ok;
}

// O_NONBLOCK is required because Read and WriteAll only wait when a call reports EAGAIN. A
// blocking descriptor would block past the timeout and past a cancel.
void TFtpSocket::Adopt(int fd) {
  Close();
  fd_ = fd;
  fcntl(fd_, F_SETFL, fcntl(fd_, F_GETFL) | O_NONBLOCK);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// The buffer only ever grows: a request no larger than the current size is skipped.
void TFtpSocket::SetSendBuffer(int bytes) {
  int current = 0;
  socklen_t len = sizeof current;
  if (getsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &current, &len) == 0 && bytes > current)
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

// Reports the earliest queued OpenSSL error, or "TLS failure" when the queue is empty. It then
// clears the queue so the next SSL_get_error is not misled by old entries.
void TFtpSocket::SetTlsError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "TLS failure";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  error_ = buf;
}

// ssl_ is assigned before any check, so on a failure here it stays set until Close frees it.
TFtpSocket::TTlsOutcome TFtpSocket::StartTls(SSL_CTX* ctx, const std::string& host, SSL_SESSION* reuse,
                                             int timeoutMs, const TFtpWaitControl& control) {
  ERR_clear_error();
  ssl_ = SSL_new(ctx);
  if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) {
    SetTlsError();
    return TTlsOutcome::Failed;
  }
  // For a literal address, verification matches the certificate's IP entries and no SNI is sent.
  // For a name, the name goes out as SNI and must match the certificate.
  if (IsNumericHost(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  if (reuse) SSL_set_session(ssl_, reuse);
  TSigPipeGuard guard;
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int rc = SSL_connect(ssl_);
    if (rc == 1) break;
    int e = SSL_get_error(ssl_, rc);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      // The time left is at least 1 ms, because WaitReady treats 0 as no limit. Once the deadline
      // has passed, the MsLeft check below ends the handshake as Timeout. For example, with 2 ms
      // left, WaitReady waits 2 ms and MsLeft then returns 0.
      int left = timeoutMs > 0 ? std::max(1, MsLeft(deadline)) : 0;
      TFtpIo w = WaitReady(fd_, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, left, control);
      if (w == TFtpIo::Cancelled) return TTlsOutcome::Cancelled;
      if (w == TFtpIo::Timeout || (timeoutMs > 0 && MsLeft(deadline) == 0)) {
        error_ = "TLS handshake timed out";
        return TTlsOutcome::Timeout;
      }
      continue;
    }
    // A handshake failure caused by the certificate becomes Unverified with the verifier's reason.
    // Any other failure becomes Failed with the OpenSSL error text.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      error_ = std::string("Certificate not trusted: ") + X509_verify_cert_error_string(verify);
      ERR_clear_error();
      return TTlsOutcome::Unverified;
    }
    SetTlsError();
    return TTlsOutcome::Failed;
  }
  // Belt and braces: a handshake never completes without a verified peer
  // certificate, but say so in code rather than trust a setting.
  X509* peer = SSL_get1_peer_certificate(ssl_);
  // SSL_get1_peer_certificate returns a counted reference, which is released on the next line.
  bool ok = peer && SSL_get_verify_result(ssl_) == X509_V_OK;
  if (peer) X509_free(peer);
  if (!ok) {
    error_ = "Server certificate missing or not verified";
    return TTlsOutcome::Unverified;
  }
  return TTlsOutcome::Ok;
}

bool TFtpSocket::TlsResumed() const { return ssl_ && SSL_session_reused(ssl_) == 1; }

// poll() cannot see decrypted bytes already held inside OpenSSL, so callers check this before
// waiting on the descriptor.
bool TFtpSocket::HasPending() const { return ssl_ && SSL_pending(ssl_) > 0; }

// The caller owns the returned reference and must release it with SSL_SESSION_free.
SSL_SESSION* TFtpSocket::TakeSession() const { return ssl_ ? SSL_get1_session(ssl_) : nullptr; }

// WANT_WRITE waits for POLLOUT; every other code waits for POLLIN.
TFtpIo TFtpSocket::WaitFor(int sslError, int timeoutMs, const TFtpWaitControl& control) {
  return WaitReady(fd_, sslError == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, timeoutMs, control);
}

TFtpIo TFtpSocket::Read(void* buf, size_t len, size_t& got, int timeoutMs, const TFtpWaitControl& control) {
  got = 0;
  if (fd_ < 0) return TFtpIo::Closed;
  std::optional<TSigPipeGuard> guard;  // TLS reads may write (alerts, key updates)
  if (ssl_) guard.emplace();
  for (;;) {
    if (ssl_) {
      ERR_clear_error();
      int rc = SSL_read_ex(ssl_, buf, len, &got);
      // Each extra read draws on bytes OpenSSL or the socket already hold and never waits. The
      // first call that does not succeed ends the loop, and its error is dropped because the data
      // gathered so far is still good. For example, a 256 KiB buffer can collect several 16 KiB
      // records in one Read.
      if (rc == 1) {
        // One call returns one record (16 KiB at most); take what else is
        // already here so that callers see large chunks and make fewer calls.
        while (got < len) {
          size_t more = 0;
          if (SSL_read_ex(ssl_, static_cast<char*>(buf) + got, len - got, &more) != 1) {
            ERR_clear_error();
            break;
          }
          got += more;
        }
        return TFtpIo::Ok;
      }
      // SSL_read_ex returns 0 on failure, so 0 is passed as the return value.
      int e = SSL_get_error(ssl_, 0);
      if (e == SSL_ERROR_ZERO_RETURN) return TFtpIo::Closed;
      if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        TFtpIo w = WaitFor(e, timeoutMs, control);
        if (w != TFtpIo::Ok) return w;
        continue;
      }
      // A system-call error with errno 0 is an EOF without close_notify and is reported as a
      // close, not a failure.
      if (e == SSL_ERROR_SYSCALL && errno == 0) return TFtpIo::Closed;
      // With SSL_OP_IGNORE_UNEXPECTED_EOF an EOF without close_notify reads as a close.
      if (e == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return TFtpIo::Closed;
      SetTlsError();
      return TFtpIo::Failed;
    }
    ssize_t n = recv(fd_, buf, len, 0);
    if (n > 0) {
      got = size_t(n);
      return TFtpIo::Ok;
    }
    if (n == 0) return TFtpIo::Closed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      TFtpIo w = WaitReady(fd_, POLLIN, timeoutMs, control);
      if (w != TFtpIo::Ok) return w;
      continue;
    }
    error_ = SystemErrorMessage(errno);
    // A reset still records its text but is reported as Closed, like EOF.
    return errno == ECONNRESET ? TFtpIo::Closed : TFtpIo::Failed;
  }
}

// Loops until every byte is written. A partial write advances p, and each retry waits up to
// timeoutMs. Because partial writes are enabled on the TLS context, SSL_write_ex may report fewer
// bytes than requested.
TFtpIo TFtpSocket::WriteAll(const void* data, size_t len, int timeoutMs, const TFtpWaitControl& control) {
  const char* p = static_cast<const char*>(data);
  if (fd_ < 0) return TFtpIo::Closed;
  std::optional<TSigPipeGuard> guard;
  if (ssl_) guard.emplace();
  while (len > 0) {
    size_t sent = 0;
    if (ssl_) {
      ERR_clear_error();
      if (SSL_write_ex(ssl_, p, len, &sent) != 1) {
        int e = SSL_get_error(ssl_, 0);
        if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
          TFtpIo w = WaitFor(e, timeoutMs, control);
          if (w != TFtpIo::Ok) return w;
          continue;
        }
        SetTlsError();
        return TFtpIo::Failed;
      }
    } else {
      // MSG_NOSIGNAL stops SIGPIPE on plain sockets, so the guard is only created for TLS.
      ssize_t n = send(fd_, p, len, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
          TFtpIo w = WaitReady(fd_, POLLOUT, timeoutMs, control);
          if (w != TFtpIo::Ok) return w;
          continue;
        }
        error_ = SystemErrorMessage(errno);
        return errno == EPIPE || errno == ECONNRESET ? TFtpIo::Closed : TFtpIo::Failed;
      }
      sent = size_t(n);
    }
    p += sent;
    len -= sent;
  }
  return TFtpIo::Ok;
}

// Only plain sockets are accepted: a TLS or closed socket gives Failed. The offset passed is null,
// so the file's own offset advances. After one successful sendfile the call returns, so sent can
// be less than len.
TFtpIo TFtpSocket::SendFile(int fileFd, size_t len, size_t& sent, int timeoutMs, const TFtpWaitControl& control) {
  sent = 0;
  if (fd_ < 0 || ssl_) return TFtpIo::Failed;
  TSigPipeGuard guard;  // sendfile has no MSG_NOSIGNAL
  for (;;) {
    ssize_t n = sendfile(fd_, fileFd, nullptr, len);
    if (n >= 0) {
      sent = size_t(n);
      return TFtpIo::Ok;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      TFtpIo w = WaitReady(fd_, POLLOUT, timeoutMs, control);
      if (w != TFtpIo::Ok) return w;
      continue;
    }
    error_ = SystemErrorMessage(errno);
    return errno == EPIPE || errno == ECONNRESET ? TFtpIo::Closed : TFtpIo::Failed;
  }
}

TFtpIo TFtpSocket::FinishWriting(int timeoutMs, const TFtpWaitControl& control, int replyFd) {
  if (fd_ < 0) return TFtpIo::Closed;
  if (ssl_) {
    TakeWaitingRecords();  // a TLS 1.3 session ticket sent after the handshake
    TSigPipeGuard guard;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_shutdown(ssl_);
      // rc 0 means close_notify was sent without the peer's yet, and 1 means both were exchanged.
      // A non-retryable error is recorded, but the half-close still follows.
      if (rc >= 0) break;  // close_notify sent (the peer's answer is not awaited)
      int e = SSL_get_error(ssl_, rc);
      if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) {
        SetTlsError();
        break;
      }
      TFtpIo w = WaitFor(e, timeoutMs > 0 ? std::max(1, MsLeft(deadline)) : 0, control);
      if (w != TFtpIo::Ok) return w;
    }
    // Give the server the time to read up to our close_notify before the TCP
    // end follows: some servers (and relays in between) drop TLS records still
    // buffered when they see the FIN. A server that has read everything closes
    // or answers with its own close_notify.
    auto drainUntil = Clock::now() + std::chrono::milliseconds(kFtpTlsDrainMs);
    char sink[4096];
    for (;;) {
      int left = MsLeft(drainUntil);
      if (left == 0 || (control.Cancelled && control.Cancelled())) break;
      pollfd p[2] = {{fd_, POLLIN, 0}, {replyFd, POLLIN, 0}};
      // When OpenSSL already holds decrypted bytes, poll is skipped and n is set to 1. Both
      // revents stay 0, so the code goes straight on to Read.
      int n = SSL_pending(ssl_) > 0 ? 1 : poll(p, replyFd >= 0 ? 2 : 1, std::min(left, kFtpWaitSliceMs));
      if (n < 0 && errno != EINTR) break;
      if (n <= 0) continue;
      if (replyFd >= 0 && p[1].revents) break;  // the server has answered: it has read everything
      size_t got = 0;
      // A 1 ms Read takes and discards whatever has arrived. A Timeout only means nothing came
      // yet, so the drain goes on until the window ends, the server closes, or a reply appears.
      TFtpIo r = Read(sink, sizeof sink, got, 1, control);
      if (r != TFtpIo::Ok && r != TFtpIo::Timeout) break;  // closed by the server: done
    }
  }
  // The half-close happens even when close_notify failed, and the function returns Ok. Only a
  // failed wait returns early.
  shutdown(fd_, SHUT_WR);
  return TFtpIo::Ok;
}

// Reads at most 64 times and polls with zero timeout, so it never blocks. The reads let OpenSSL
// process post-handshake messages, which fire the new-session callback.
void TFtpSocket::TakeWaitingRecords() {
  if (!ssl_ || fd_ < 0) return;
  TSigPipeGuard guard;
  char sink[4096];
  for (int i = 0; i < 64; ++i) {
    pollfd p{fd_, POLLIN, 0};
    if (SSL_pending(ssl_) <= 0 && poll(&p, 1, 0) <= 0) return;
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, sink, sizeof sink, &got) != 1) {
      ERR_clear_error();
      return;  // nothing but handshake records (WANT_READ), or the peer's close
    }
  }
}

void TFtpSocket::CloseAfterTransfer(int timeoutMs, const TFtpWaitControl& control) {
  if (ssl_ && fd_ >= 0) {
    TakeWaitingRecords();
    TSigPipeGuard guard;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
      ERR_clear_error();
      int rc = SSL_shutdown(ssl_);
      if (rc >= 0) break;  // close_notify sent; the peer's answer is not awaited
      int e = SSL_get_error(ssl_, rc);
      // Only WANT_WRITE is retried. WANT_READ, any error, or an expired deadline gives up
      // silently, because Close follows in every case. With timeoutMs <= 0 the deadline has
      // already passed, so only one attempt is made.
      if (e != SSL_ERROR_WANT_WRITE || MsLeft(deadline) == 0) {
        ERR_clear_error();
        break;
      }
      if (WaitFor(e, std::max(1, MsLeft(deadline)), control) != TFtpIo::Ok) break;
    }
  }
  Close();
}

// The SSL object is freed before the descriptor it uses is closed. Later calls find nothing to
// free and do nothing.
void TFtpSocket::Close() {
  if (ssl_) {
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    close(fd_);
    fd_ = -1;
  }
}

// Returns "" when the socket is closed or getpeername fails. StartData compares this text with the
// control connection's to reject a foreign data connection.
std::string TFtpSocket::PeerAddress() const {
  TFtpAddress a;
  a.Length = sizeof a.Storage;
  if (fd_ < 0 || getpeername(fd_, reinterpret_cast<sockaddr*>(&a.Storage), &a.Length) != 0) return "";
  return a.Text();
}

// ipv6 is set only when the address was read, so on "" the caller's value is left unchanged.
std::string TFtpSocket::LocalAddress(bool* ipv6) const {
  TFtpAddress a;
  a.Length = sizeof a.Storage;
  if (fd_ < 0 || getsockname(fd_, reinterpret_cast<sockaddr*>(&a.Storage), &a.Length) != 0) return "";
  if (ipv6) *ipv6 = a.Storage.ss_family == AF_INET6;
  return a.Text();
}

}  // namespace Platform
