// What the FTP connections of the libraries share: the account settings put
// on a connection, the system's connectivity question, and the reading of the
// service's replies (quota, clock, file dates) with the fallbacks for stock
// servers.
#pragma once

#include <string>

#include "Common/Configuration.h"
#include "Platform/Ftp.h"

namespace Common {

// Sets the connection from the account settings in the order the service
// expects: time-outs, credentials, the service host, integrity check, passive
// mode, TLS, then the proxy (system or manual; HTTP proxies are probed for
// their method). The bandwidth limits are the caller's. False when an HTTP
// proxy is set but answers no method the engine knows (ProxyMethod stays 0).
bool ConfigureFtpConnection(Platform::TFtpConnection& Connection, const TClientConfiguration& Config);

// The counterpart of the system's connected-state query: a default route
// (IPv4 or IPv6) is present, or the service lives on this machine. errno is
// ENETUNREACH when false.
bool NetworkConnected(const std::string& Host);

// The code of a reply as Quote returns it; 0 without one.
int ReplyCode(const std::string& Reply);
// 500 and 502: the server does not know the command. Only then do the
// libraries try the spelling of stock servers.
bool IsUnknownCommand(const std::string& Reply);
// "213 YYYYMMDDHHMMSS" (UTC, exactly 14 digits of a valid date).
bool ParseMdtmReply(const std::string& Reply, Platform::TDateTime& Date);
// The server's clock read from the date of an empty file written in the login
// folder for it and removed again (servers without the quota's clock line).
bool ServerTimeFromNewFile(Platform::TFtpConnection& Connection, Platform::TDateTime& Now);

}  // namespace Common
