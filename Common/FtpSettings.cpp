/*
 * Helpers around an FTP session: a network check that reads the kernel's route tables, parsing of
 * reply codes and MDTM replies, filling a TFtpConnection from a client record, and reading the
 * server's clock. ConfigureFtpConnection sets every connection field, proxy included, before the
 * connection is used. ServerTimeFromNewFile creates a file on the server and reads its time
 * through MDTM with ParseMdtmReply. It then deletes the file.
 */
#include "Common/FtpSettings.h"

#include <arpa/inet.h>
#include <cerrno>
#include <charconv>
#include <ctime>
#include <fstream>
#include <sstream>
#include <unistd.h>

#include "Common/Constants.h"

namespace Common {

using Platform::TDateTime;
using Platform::TFtpConnection;

namespace {

bool IsLoopbackHost(const std::string& Host) {
  if (Host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, Host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  return inet_pton(AF_INET6, Host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool NetworkConnected(const std::string& Host) {
  // A loopback host needs no route.
  if (IsLoopbackHost(Host)) return true;
  std::ifstream routes("/proc/net/route");
  std::string line;
  std::getline(routes, line);  // header
  while (std::getline(routes, line)) {
    std::istringstream fields(line);
    std::string iface, destination, gateway, flags;
    // The fields are Iface, Destination, Gateway and Flags. An all-zero destination is the default
    // route, and bit 1 of the hex flags marks it up.
    if (fields >> iface >> destination >> gateway >> flags && destination == "00000000" &&
        (std::strtoul(flags.c_str(), nullptr, 16) & 1) != 0)
      return true;
  }
  std::ifstream routes6("/proc/net/ipv6_route");
  while (std::getline(routes6, line)) {
    std::istringstream fields(line);
    std::string destination, prefix;
    // An all-zero destination with prefix length 00 is the IPv6 default route; lines containing "
    // lo" are not counted.
    if (fields >> destination >> prefix && destination == std::string(32, '0') && prefix == "00" &&
        line.find(" lo") == std::string::npos)
      return true;
  }
  // Set so that a caller formatting errno, as CheckLastError does, reports an unreachable network.
  errno = ENETUNREACH;
  return false;
}


int ReplyCode(const std::string& Reply) {
  // "226 Transfer complete" gives 226. A reply shorter than three characters, or with a non-digit
  // among them, gives 0.
  if (Reply.size() < 3) return 0;
  int code = 0;
  for (int i = 0; i < 3; ++i) {
    if (Reply[i] < '0' || Reply[i] > '9') return 0;
    code = code * 10 + (Reply[i] - '0');
  }
  return code;
}

bool IsUnknownCommand(const std::string& Reply) {
  const int code = ReplyCode(Reply);
  return code == 500 || code == 502;
}

bool ParseMdtmReply(const std::string& Reply, TDateTime& Date) {
  // The reply must be exactly "213 " plus 14 digits: four for the year and two each for month,
  // day, hour, minute and second. Fractional seconds or a trailing line end fail the length check.
  if (Reply.size() != 18 || Reply.compare(0, 4, "213 ") != 0) return false;
  Platform::TDateTimeFields f;
  int* parts[] = {&f.Year, &f.Month, &f.Day, &f.Hour, &f.Minute, &f.Second};
  const int widths[] = {4, 2, 2, 2, 2, 2};
  size_t at = 4;
  for (int i = 0; i < 6; ++i) {
    auto [end, ec] = std::from_chars(Reply.data() + at, Reply.data() + at + widths[i], *parts[i]);
    // from_chars must use the whole width, so a sign or space inside a field fails.
    if (ec != std::errc() || end != Reply.data() + at + widths[i]) return false;
    at += size_t(widths[i]);
  }
  // Range checks of the fields are left to TryEncodeDateTime's result.
  return Platform::TryEncodeDateTime(f, Date);
}


bool ConfigureFtpConnection(TFtpConnection& c, const TClientConfiguration& k) {
  c.VerboseLogging = true;
  c.ConnectTimeout = 10;
  c.ReadTimeout = 10;
  c.IdleTimeoutMs = 60000;
  c.HeartbeatMs = 100;
  c.SendBufferSize = 8192;
  c.Username = k.Username ? k.Username : "";
  c.Password = k.Password ? k.Password : "";
  c.Hostname = Common::ServiceFtpHost();
  c.Port = Common::ServiceFtpPort();
  c.ExtraCaFile = Common::ServiceExtraCaFile();
  c.AutoXcrc = k.CheckDataIntegrity != 0;
  // Every proxy and SOCKS field is reset first, so a reused connection keeps none from an earlier
  // record.
  c.ProxyMethod = 0;
  c.ProxyHostname.clear();
  c.ProxyUsername.clear();
  c.ProxyPassword.clear();
  c.SocksHostname.clear();
  c.SocksUsername.clear();
  c.SocksPassword.clear();
  c.SocksVersion = 0;
  c.SocksRemoteDns = false;
  c.Passive = k.Passive != 0;
  c.AuthSsl = k.Encryption != 0;
  c.ListPattern = "-a";
  // Set only when both encryption and passive mode are on.
  c.PassiveUseHostAddr = k.Encryption != 0 && k.Passive != 0;

  // System proxy: with no variable set, or a value that yields no host, the connection stays
  // direct.
  if (k.ProxyType == 1) {
    std::string host;
    int32_t port = 0;
    if (Common::DetectSystemProxy(host, port)) {
      c.ProxyHostname = host;
      c.ProxyPort = port;
      if (!host.empty()) {
        c.ProxyMethod = c.DetermineProxyMethod();
        // A method of 0 or less means no usable scheme. The method is reset to direct and false is
        // returned, while the proxy host and port stay filled in.
        if (c.ProxyMethod <= 0) {
          c.ProxyMethod = 0;
          return false;
        }
      }
    }
  } else if (k.ProxyType == 2 && k.ProxyURL && *k.ProxyURL) {
    // Under type 2 a missing or empty ProxyURL keeps the connection direct. Protocol 0 is an HTTP
    // proxy and 1 to 3 are SOCKS; any other value adds no proxy.
    switch (k.ProxyProtocol) {
      case 0:
        c.ProxyHostname = k.ProxyURL;
        c.ProxyPort = k.ProxyPort;
        c.ProxyUsername = k.ProxyUsername ? k.ProxyUsername : "";
        c.ProxyPassword = k.ProxyPassword ? k.ProxyPassword : "";
        c.ProxyMethod = c.DetermineProxyMethod();
        if (c.ProxyMethod <= 0) {
          c.ProxyMethod = 0;
          return false;
        }
        break;
      case 1:
      case 2:
      case 3:
        c.SocksHostname = k.ProxyURL;
        c.SocksPort = k.ProxyPort;
        c.SocksUsername = k.ProxyUsername ? k.ProxyUsername : "";
        c.SocksPassword = k.ProxyPassword ? k.ProxyPassword : "";
        // Protocol 1 gives SOCKS version 5; protocols 2 and 3 give version 4.
        c.SocksVersion = k.ProxyProtocol == 1 ? 5 : 4;
        // SOCKS 4A and 5 let the proxy resolve the service's name.
        c.SocksRemoteDns = k.ProxyProtocol != 2;
        break;
      default:
        break;
    }
  }
  return true;
}

bool ServerTimeFromNewFile(TFtpConnection& c, TDateTime& Now) {
  // A name of its own in the login folder, removed again at once.
  const std::string name = ".dravel-clock-" + std::to_string(::getpid()) + "-" + std::to_string(::time(nullptr));
  const bool autoXcrc = c.AutoXcrc;
  c.AutoXcrc = false;  // an empty file has nothing to check
  const bool written = c.CreateFileFromText(name, "");
  // Restored before the result is checked, so a failed write still leaves the setting as it was.
  c.AutoXcrc = autoXcrc;
  if (!written) return false;
  const bool ok = ParseMdtmReply(c.Quote("MDTM " + name), Now);
  // The file is deleted whether or not the reply parsed.
  c.DeleteRemoteFile(name);
  return ok;
}

}  // namespace Common
