/*
 * Runs each HTTP request on its own libcurl easy handle, set up by NewHandle and run by Perform.
 * Both public calls build a response and point a TSink at its Body, so WriteBody can append the
 * answer up to MaxBodyBytes. They apply the shared settings (http and https only, no redirects, no
 * signals, timeouts, no proxy for loopback, peer and host verification), then choose the method
 * and call Perform. The sink, form and header list live on the caller's stack until Perform has
 * returned. On failure Perform clears the partial body and fills Error; on success it fills
 * Status.
 */
#include "Platform/Http.h"

#include <curl/curl.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

namespace Platform {
namespace {

// libcurl's global state is set up once, before the first handle, from whichever
// thread asks first.
void GlobalInit() {
  // call_once makes concurrent first callers wait until curl_global_init has finished, so no
  // handle is created before the global setup is done.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct TEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct TMimeDeleter {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};
struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct TUrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using TEasy = std::unique_ptr<CURL, TEasyDeleter>;

// Returns false only when the file cannot be opened or its stream failed without reaching end of
// file; an empty file gives true with an empty out.
bool ReadWholeFile(const std::string& name, std::string& out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return bool(in) || in.eof();
}

// Max caps the answer body; Overflow records that the cap ended the transfer, so Perform can
// report it instead of libcurl's write error.
struct TSink {
  std::string* Body;
  size_t Max;
  bool Overflow = false;
};

// Each chunk is taken whole or not at all. Example: Max is 4,194,304 and Body already holds
// 4,194,000 bytes; a 500-byte chunk would reach 4,194,500, so nothing is appended and returning 0
// ends the transfer.
size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  TSink* sink = static_cast<TSink*>(user);
  size_t n = size * count;
  if (sink->Body->size() + n > sink->Max) {
    sink->Overflow = true;
    return 0;  // libcurl ends the transfer with a write error
  }
  sink->Body->append(data, n);
  return n;
}

// Parses the URL with libcurl's parser and compares only its host; an unparsable URL counts as not
// loopback, so the proxy settings stay in force for it.
bool IsLoopbackHost(const std::string& url) {
  std::unique_ptr<CURLU, TUrlDeleter> u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return false;
  char* host = nullptr;
  if (curl_url_get(u.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK || !host) return false;
  std::string h(host);
  curl_free(host);
  return h == "localhost" || h == "[::1]" || h.rfind("127.", 0) == 0;
}

// The system's certificate store plus the caller's extra authority. libcurl
// takes one authority file (or one in-memory bundle), so when there is an extra
// file the two are handed over together; the system's certificate folder stays
// in use either way.
bool SetTrust(CURL* h, const std::string& extraFile) {
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (extraFile.empty()) return true;
  std::string extra;
  if (!ReadWholeFile(extraFile, extra)) return true;  // an unreadable extra file adds nothing
  std::string bundle;
  char* systemFile = nullptr;
  // CURLINFO_CAINFO gives libcurl's default authority file; when there is none or it cannot be
  // read, the bundle holds only the extra authority.
  if (curl_easy_getinfo(h, CURLINFO_CAINFO, &systemFile) == CURLE_OK && systemFile)
    ReadWholeFile(systemFile, bundle);
  // The newline keeps the two files' certificates on separate lines when the system file has no
  // trailing newline.
  bundle += "\n";
  bundle += extra;
  // CURL_BLOB_COPY makes libcurl keep its own copy, so the local bundle may go away when SetTrust
  // returns.
  curl_blob blob{bundle.data(), bundle.size(), CURL_BLOB_COPY};
  return curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob) == CURLE_OK;
}

// Returns an empty handle when libcurl cannot make one or the trust setup fails; both callers turn
// that into the same setup error.
TEasy NewHandle(const std::string& url, const THttpOptions& options, TSink& sink) {
  GlobalInit();
  TEasy h(curl_easy_init());
  if (!h) return h;
  CURL* c = h.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options.ConnectTimeoutMs);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, options.TimeoutMs);
  curl_easy_setopt(c, CURLOPT_USERAGENT, "Dravel");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
  // The asterisk bypasses every proxy for this handle, including one taken from the environment.
  if (IsLoopbackHost(url)) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (!SetTrust(c, options.ExtraCaFile)) h.reset();
  return h;
}

// Done means an answer came back, whatever its status. The overflow message takes precedence,
// because the cap reaches libcurl only as a write error, whose text would otherwise be reported.
void Perform(CURL* h, TSink& sink, THttpResponse& r) {
  char error[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error);
  CURLcode rc = curl_easy_perform(h);
  if (rc == CURLE_OK) {
    r.Done = true;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &r.Status);
  } else {
    r.Body.clear();
    r.Error = sink.Overflow ? std::string("Answer too long") : (*error ? std::string(error) : curl_easy_strerror(rc));
  }
}

}  // namespace

THttpResponse HttpGet(const std::string& Url, const THttpOptions& Options) {
  THttpResponse r;
  TSink sink{&r.Body, Options.MaxBodyBytes};
  TEasy h = NewHandle(Url, Options, sink);
  if (!h) {
    r.Error = "Failed to set up the request";
    return r;
  }
  curl_easy_setopt(h.get(), CURLOPT_HTTPGET, 1L);
  Perform(h.get(), sink, r);
  return r;
}

THttpResponse HttpPostForm(const std::string& Url, const std::vector<THttpFormField>& Fields,
                           const THttpOptions& Options) {
  THttpResponse r;
  TSink sink{&r.Body, Options.MaxBodyBytes};
  TEasy h = NewHandle(Url, Options, sink);
  if (!h) {
    r.Error = "Failed to set up the request";
    return r;
  }
  std::unique_ptr<curl_mime, TMimeDeleter> form(curl_mime_init(h.get()));
  for (const THttpFormField& f : Fields) {
    curl_mimepart* part = curl_mime_addpart(form.get());
    curl_mime_name(part, f.Name.c_str());
    if (f.FileName.empty()) {
      // curl_mime_data copies the bytes, so the field's value need not outlive the call.
      curl_mime_data(part, f.Value.data(), f.Value.size());
      continue;
    }
    // A failing file part ends the call before anything is sent, leaving Done false and Error
    // naming the file.
    if (curl_mime_filedata(part, f.FileName.c_str()) != CURLE_OK) {
      r.Error = "Failed to read " + f.FileName;
      return r;
    }
    curl_mime_type(part, f.ContentType.empty() ? "application/octet-stream" : f.ContentType.c_str());
  }
  curl_easy_setopt(h.get(), CURLOPT_MIMEPOST, form.get());
  // No "Expect: 100-continue" round trip for a large form.
  std::unique_ptr<curl_slist, TSlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  Perform(h.get(), sink, r);
  return r;
}

}  // namespace Platform
