/*
 * Opens a tunnel through an HTTP, SOCKS 4/4A or SOCKS 5 proxy on a socket already connected to
 * that proxy, so the FTP conversation can then run over the same socket. Each opener writes its
 * request through Send, reads the proxy's answer with ReadExact, and returns false with a readable
 * message in error on refusal, timeout or close. Every read and write gets the caller's timeout
 * and wait control.
 */
#include "Platform/FtpProxy.h"

#include <arpa/inet.h>

#include <cstring>

namespace Platform {
namespace {

bool ReadExact(TFtpSocket& s, void* buf, size_t len, int timeoutMs, const TFtpWaitControl& c,
               std::string& error) {
  char* p = static_cast<char*>(buf);
  // Read may return fewer bytes than asked, so the loop continues until len reaches zero; each
  // read gets the full timeoutMs again.
  while (len > 0) {
    size_t got = 0;
    TFtpIo r = s.Read(p, len, got, timeoutMs, c);
    if (r != TFtpIo::Ok) {
      error = r == TFtpIo::Timeout ? "Proxy did not answer in time" : "Proxy closed the connection";
      return false;
    }
    p += got;
    len -= got;
  }
  return true;
}

bool Send(TFtpSocket& s, const std::string& data, int timeoutMs, const TFtpWaitControl& c,
          std::string& error) {
  if (s.WriteAll(data.data(), data.size(), timeoutMs, c) == TFtpIo::Ok) return true;
  error = "Failed to send to proxy";
  return false;
}

// IPv6 literals need brackets in a URI authority: "::1" with port 21 becomes "[::1]:21".
std::string HostForUri(const std::string& host) {
  in6_addr a6;
  return inet_pton(AF_INET6, host.c_str(), &a6) == 1 ? "[" + host + "]" : host;
}

}  // namespace

std::string Base64Encode(const std::string& in) {
  static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  // Each full group of three bytes gives four characters; one or two leftover bytes end with "=="
  // or "=".
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

bool OpenHttpTunnel(TFtpSocket& s, const TFtpTunnelTarget& target, const std::string& user,
                    const std::string& password, int timeoutMs, const TFtpWaitControl& c,
                    std::string& error) {
  std::string authority = HostForUri(target.Host) + ":" + std::to_string(target.Port);
  std::string request = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  // Basic credentials are sent only when a user name is set.
  if (!user.empty()) request += "Proxy-Authorization: Basic " + Base64Encode(user + ":" + password) + "\r\n";
  request += "\r\n";
  if (!Send(s, request, timeoutMs, c, error)) return false;
  // Read the answer's head one byte at a time: the FTP greeting may follow it
  // in the same segment and must stay in the socket for the FTP side.
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
    // A 16384-byte cap on the head keeps a proxy that never ends it from growing the string
    // without limit.
    if (head.size() >= 16384) {
      error = "Proxy answer too long";
      return false;
    }
    char ch;
    if (!ReadExact(s, &ch, 1, timeoutMs, c, error)) return false;
    head += ch;
  }
  // "HTTP/1.x 200 ..."
  size_t sp = head.find(' ');
  // Accepts any status beginning with 2 after the first space of an "HTTP/" line; otherwise the
  // status line up to its CR goes into the message.
  if (head.rfind("HTTP/", 0) != 0 || sp == std::string::npos || sp + 4 > head.size() || head[sp + 1] != '2') {
    std::string status = head.substr(0, head.find('\r'));
    error = "Proxy refused the tunnel: " + status;
    return false;
  }
  return true;
}

bool OpenSocks4Tunnel(TFtpSocket& s, const TFtpTunnelTarget& target, const std::string& user,
                      int timeoutMs, const TFtpWaitControl& c, std::string& error) {
  in_addr a4;
  bool numeric = inet_pton(AF_INET, target.Host.c_str(), &a4) == 1;
  std::string req;
  req += char(4);
  req += char(1);  // CONNECT
  // The port goes high byte first.
  req += char(target.Port >> 8);
  req += char(target.Port & 0xff);
  if (numeric) {
    // s_addr is already in network order, so its four bytes go out as they lie.
    req.append(reinterpret_cast<const char*>(&a4.s_addr), 4);
  } else {
    req.append("\0\0\0\1", 4);  // 4A: 0.0.0.x asks the proxy to resolve the name below
  }
  req += user;
  req += '\0';
  // SOCKS 4A: the host name follows the user's terminating NUL and has its own NUL.
  if (!numeric) {
    req += target.Host;
    req += '\0';
  }
  if (!Send(s, req, timeoutMs, c, error)) return false;
  unsigned char reply[8];
  if (!ReadExact(s, reply, sizeof reply, timeoutMs, c, error)) return false;
  // The eight-byte reply must start with 0 and carry 0x5a in its second byte; its other bytes are
  // not checked.
  if (reply[0] != 0 || reply[1] != 0x5a) {
    error = "SOCKS 4 proxy refused the connection (code " + std::to_string(reply[1]) + ")";
    return false;
  }
  return true;
}

bool OpenSocks5Tunnel(TFtpSocket& s, const TFtpTunnelTarget& target, const std::string& user,
                      const std::string& password, int timeoutMs, const TFtpWaitControl& c,
                      std::string& error) {
  // Each of these fields is sent with a one-byte length.
  if (user.size() > 255 || password.size() > 255 || target.Host.size() > 255) {
    error = "SOCKS 5 field too long";
    return false;
  }
  // Without a user only method 0 is offered; with one, methods 0 and 2.
  std::string hello = user.empty() ? std::string("\x05\x01\x00", 3) : std::string("\x05\x02\x00\x02", 4);
  if (!Send(s, hello, timeoutMs, c, error)) return false;
  unsigned char choice[2];
  if (!ReadExact(s, choice, 2, timeoutMs, c, error)) return false;
  // The proxy may still pick method 0 when a user is set; then no credentials are sent.
  if (choice[0] != 5 || (choice[1] != 0 && choice[1] != 2) || (choice[1] == 2 && user.empty())) {
    error = "SOCKS 5 proxy accepts none of our authentication methods";
    return false;
  }
  if (choice[1] == 2) {
    std::string auth;
    auth += char(1);
    auth += char(user.size());
    auth += user;
    auth += char(password.size());
    auth += password;
    if (!Send(s, auth, timeoutMs, c, error)) return false;
    unsigned char status[2];
    if (!ReadExact(s, status, 2, timeoutMs, c, error)) return false;
    if (status[1] != 0) {
      error = "SOCKS 5 proxy rejected the user name or password";
      return false;
    }
  }
  std::string req("\x05\x01\x00", 3);
  in_addr a4;
  in6_addr a6;
  if (inet_pton(AF_INET, target.Host.c_str(), &a4) == 1) {
    req += char(1);
    req.append(reinterpret_cast<const char*>(&a4), 4);
  } else if (inet_pton(AF_INET6, target.Host.c_str(), &a6) == 1) {
    req += char(4);
    req.append(reinterpret_cast<const char*>(&a6), 16);
  } else {
    req += char(3);
    req += char(target.Host.size());
    req += target.Host;
  }
  req += char(target.Port >> 8);
  req += char(target.Port & 0xff);
  if (!Send(s, req, timeoutMs, c, error)) return false;
  unsigned char head[4];
  if (!ReadExact(s, head, 4, timeoutMs, c, error)) return false;
  if (head[0] != 5 || head[1] != 0) {
    error = "SOCKS 5 proxy refused the connection (code " + std::to_string(head[1]) + ")";
    return false;
  }
  // Skip the bound address.
  size_t rest = head[3] == 1 ? 4 : head[3] == 4 ? 16 : 0;
  if (head[3] == 3) {
    unsigned char n;
    if (!ReadExact(s, &n, 1, timeoutMs, c, error)) return false;
    rest = n;
  }
  char skip[260];
  return ReadExact(s, skip, rest + 2, timeoutMs, c, error);
}

}  // namespace Platform
