/*
 * Implements the bandwidth step lookups and reads the service's locations from environment
 * variables. Each variable falls back to a default declared in the header.
 */
#include "Common/Constants.h"

#include <cstdlib>

namespace Common {

const char* const kBandwidthStepLabels[kBandwidthStepCount] = {
    "",           "1 KB/sec",   "5 KB/sec",   "10 KB/sec",  "20 KB/sec",  "50 KB/sec",  "100 KB/sec",
    "200 KB/sec", "500 KB/sec", "1 MB/sec",   "2 MB/sec",   "5 MB/sec",   "10 MB/sec",  "20 MB/sec",
    "50 MB/sec",  "100 MB/sec", "200 MB/sec", "500 MB/sec", "1 GB/sec"};

int BandwidthStepIndex(int32_t Value) {
  // Scans down from the top step, so it relies on kBandwidthSteps rising: 7500 stops at index 2
  // (5000), and 999 falls through to 0.
  for (int i = kBandwidthStepCount - 1; i > 0; --i)
    if (Value >= kBandwidthSteps[i]) return i;
  return 0;
}

int32_t BandwidthStepValue(int Index) {
  if (Index < 0 || Index >= kBandwidthStepCount) return 0;
  return kBandwidthSteps[Index];
}

std::string ServiceFtpHost() {
  const char* v = std::getenv("SELVO_FTP_HOST");
  return v && *v ? std::string(v) : std::string(kDefaultFtpHost);
}

int ServiceFtpPort() {
  const char* v = std::getenv("SELVO_FTP_PORT");
  if (!v || !*v) return kDefaultFtpPort;
  char* end = nullptr;
  long port = std::strtol(v, &end, 10);
  // The whole text must be a number in 1..65535: "2121x", "0" and "70000" all give the default
  // port.
  return (*end == 0 && port > 0 && port < 65536) ? int(port) : kDefaultFtpPort;
}

std::string ServiceExtraCaFile() {
  const char* v = std::getenv("SELVO_CA_FILE");
  return v ? std::string(v) : std::string();
}

std::string ServiceWebBase() {
  const char* v = std::getenv("SELVO_WEB_BASE");
  std::string base = v && *v ? std::string(v) : std::string(kDefaultWebBase);
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

}  // namespace Common
