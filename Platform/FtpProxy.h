// Tunnels through proxies, negotiated on a TCP connection already open to the
// proxy: HTTP CONNECT (with Basic authentication), SOCKS 4, 4A and 5 (with
// user name and password, RFC 1929). Error texts never carry credentials.
#pragma once

#include <string>

#include "Platform/FtpSocket.h"

namespace Platform {

struct TFtpTunnelTarget {
  std::string Host;  // numeric address, or a name the proxy resolves
  int Port = 0;
};

// "CONNECT host:port HTTP/1.1"; any 2xx answer opens the tunnel.
bool OpenHttpTunnel(TFtpSocket& socket, const TFtpTunnelTarget& target, const std::string& user,
                    const std::string& password, int timeoutMs, const TFtpWaitControl& control,
                    std::string& error);

// SOCKS 4 when the target is a numeric IPv4 address, else SOCKS 4A (the proxy
// resolves the name). `user` is sent as the user id.
bool OpenSocks4Tunnel(TFtpSocket& socket, const TFtpTunnelTarget& target, const std::string& user,
                      int timeoutMs, const TFtpWaitControl& control, std::string& error);

// SOCKS 5, offering "no authentication" and, when a user is given, user/password.
bool OpenSocks5Tunnel(TFtpSocket& socket, const TFtpTunnelTarget& target, const std::string& user,
                      const std::string& password, int timeoutMs, const TFtpWaitControl& control,
                      std::string& error);

// Base64 (RFC 4648) of a byte string, for the Basic scheme.
std::string Base64Encode(const std::string& bytes);

}  // namespace Platform
