// The client TLS settings of the FTP engine: verification always on, system
// trust store plus an optional extra authority file.
#include <algorithm>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include "Platform/FtpSocket.h"

namespace Platform {

TFtpTlsContext::~TFtpTlsContext() {
  ForgetSessions();
  if (ctx_) SSL_CTX_set_app_data(ctx_, nullptr);
  if (ctx_) SSL_CTX_free(ctx_);
}

int TFtpTlsContext::OnNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* self = static_cast<TFtpTlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  if (!self) return 0;
  if (self->kept_[kKeptSessions - 1]) SSL_SESSION_free(self->kept_[kKeptSessions - 1]);
  for (int i = kKeptSessions - 1; i > 0; --i) self->kept_[i] = self->kept_[i - 1];
  self->kept_[0] = session;
  ++self->received_;
  return 1;  // the reference is ours now
}

SSL_SESSION* TFtpTlsContext::NewestSession() const {
  // A copy: OpenSSL marks a TLS 1.3 session it has resumed as used up, and
  // servers that send no new ticket on a data connection (ProFTPD after an
  // upload) would leave nothing to offer the next one.
  for (SSL_SESSION* session : kept_)
    if (session && SSL_SESSION_is_resumable(session)) return SSL_SESSION_dup(session);
  return nullptr;
}

void TFtpTlsContext::ForgetSessionsSince(uint64_t mark) {
  // kept_[0] is the newest: the first (received_ - mark) entries came since.
  const uint64_t since = std::min<uint64_t>(received_ - mark, kKeptSessions);
  for (uint64_t i = 0; i < since; ++i) {
    if (kept_[i]) SSL_SESSION_free(kept_[i]);
    kept_[i] = nullptr;
  }
  int n = 0;  // the older ones move to the front, newest first still
  for (int i = 0; i < kKeptSessions; ++i)
    if (kept_[i]) kept_[n++] = kept_[i];
  for (int i = n; i < kKeptSessions; ++i) kept_[i] = nullptr;
}

void TFtpTlsContext::ForgetSessions() {
  for (SSL_SESSION*& session : kept_) {
    if (session) SSL_SESSION_free(session);
    session = nullptr;
  }
}

bool TFtpTlsContext::Initialize(const std::string& extraCaFile, std::string& error) {
  ForgetSessions();
  if (ctx_) SSL_CTX_set_app_data(ctx_, nullptr);
  if (ctx_) SSL_CTX_free(ctx_);
  ctx_ = SSL_CTX_new(TLS_client_method());
  if (!ctx_) {
    error = "TLS context could not be created";
    return false;
  }
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
  // Servers that close data connections without close_notify are common; the
  // transfer's own 226 reply (and XCRC when asked) vouches for completeness.
  SSL_CTX_set_options(ctx_, SSL_OP_IGNORE_UNEXPECTED_EOF);
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Every new session (TLS 1.2 handshake, TLS 1.3 ticket) is kept as the
  // newest, for the next data connection to offer.
  SSL_CTX_set_session_cache_mode(ctx_, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  SSL_CTX_set_app_data(ctx_, this);
  SSL_CTX_sess_set_new_cb(ctx_, &TFtpTlsContext::OnNewSession);
  // Read what the socket holds in one go rather than record header and body
  // apart: half the system calls on bulk downloads.
  SSL_CTX_set_read_ahead(ctx_, 1);
  SSL_CTX_set_default_read_buffer_len(ctx_, 64 * 1024);
  if (SSL_CTX_set_default_verify_paths(ctx_) != 1) {
    error = "System certificate store could not be loaded";
    return false;
  }
  if (!extraCaFile.empty() &&
      SSL_CTX_load_verify_locations(ctx_, extraCaFile.c_str(), nullptr) != 1) {
    error = "Certificate authority file could not be loaded: " + extraCaFile;
    ERR_clear_error();
    return false;
  }
  return true;
}

}  // namespace Platform
