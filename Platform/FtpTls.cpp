// The client TLS settings of the FTP engine: verification always on, system
// trust store plus an optional extra authority file.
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
  if (self->newest_) SSL_SESSION_free(self->newest_);
  self->newest_ = session;
  return 1;  // the reference is ours now
}

SSL_SESSION* TFtpTlsContext::NewestSession() const {
  // A copy: OpenSSL marks a TLS 1.3 session it has resumed as used up, and
  // servers that send no new ticket on a data connection (ProFTPD after an
  // upload) would leave nothing to offer the next one.
  return newest_ ? SSL_SESSION_dup(newest_) : nullptr;
}

void TFtpTlsContext::ForgetSessions() {
  if (newest_) SSL_SESSION_free(newest_);
  newest_ = nullptr;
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
