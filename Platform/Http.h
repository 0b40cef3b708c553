// The HTTP client of the service's web pages (version check, backup reports, web
// logins), over libcurl.
//
// Encrypted requests always verify the server: its certificate chain must lead
// to the system's certificate store or to the options' extra authority (the
// service's callers pass Common::ServiceExtraCaFile()), and its name must
// match the address. Nothing here turns either check off. Redirects are not followed; only http and https
// addresses are taken. A loopback address is never reached through a proxy;
// other addresses follow the proxy environment variables.
//
// Every call is synchronous and may run on any thread; each uses its own handle.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace Platform {

struct THttpOptions {
  long ConnectTimeoutMs = 30000;
  // The whole request, answer included.
  long TimeoutMs = 120000;
  // A longer answer body ends the request as failed.
  size_t MaxBodyBytes = size_t(4) << 20;
  // A certificate authority (PEM file) trusted besides the system's store;
  // empty: none. An unreadable file adds nothing.
  std::string ExtraCaFile;
};

// One part of a multipart form: a text field, or a file part when FileName is
// not empty (the part's contents are read from that file when the request is
// sent, and it is named by the file's base name).
struct THttpFormField {
  std::string Name;
  std::string Value;
  std::string FileName;
  std::string ContentType;  // of a file part; empty: application/octet-stream

  static THttpFormField Text(std::string name, std::string value) {
    return {std::move(name), std::move(value), {}, {}};
  }
  static THttpFormField File(std::string name, std::string fileName, std::string contentType) {
    return {std::move(name), {}, std::move(fileName), std::move(contentType)};
  }
};

struct THttpResponse {
  // True when an answer came back, whatever its status.
  bool Done = false;
  long Status = 0;
  std::string Body;
  // What went wrong when Done is false (libcurl's text).
  std::string Error;

  bool Ok() const { return Done && Status >= 200 && Status < 300; }
};

THttpResponse HttpGet(const std::string& Url, const THttpOptions& Options = {});
// POST as multipart/form-data; the boundary is libcurl's.
THttpResponse HttpPostForm(const std::string& Url, const std::vector<THttpFormField>& Fields,
                           const THttpOptions& Options = {});

}  // namespace Platform
