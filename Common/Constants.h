// Fixed values shared by the deliverables: the bandwidth steps offered to the
// user and where the service lives.
#pragma once

#include <cstdint>
#include <string>

namespace Common {

inline constexpr int kBandwidthStepCount = 19;
// Bytes per second; step 0 is "no limit".
inline constexpr int32_t kBandwidthSteps[kBandwidthStepCount] = {
    0,        1000,      5000,      10000,     20000,     50000,     100000,
    200000,   500000,    1000000,   2000000,   5000000,   10000000,  20000000,
    50000000, 100000000, 200000000, 500000000, 1000000000};
// Labels of steps 1..18 (step 0 is labelled by the user interface).
extern const char* const kBandwidthStepLabels[kBandwidthStepCount];

// Index i of the step with step[i] <= Value < step[i+1]; 0 below 1000 (negative
// values included), 18 from 1000000000 on.
int BandwidthStepIndex(int32_t Value);
// step[Index], or 0 for an index outside 0..18.
int32_t BandwidthStepValue(int Index);

// The service's FTP server. Defaults name the real service; the environment
// variables SELVO_FTP_HOST and SELVO_FTP_PORT point the libraries elsewhere (the
// local service emulation in tests and in the demo).
inline constexpr const char* kDefaultFtpHost = "ftp.selvo.fr";
inline constexpr int kDefaultFtpPort = 21;
std::string ServiceFtpHost();
int ServiceFtpPort();
// An extra certificate authority file (PEM) trusted beside the system store for
// encrypted connections: SELVO_CA_FILE; empty when not set.
std::string ServiceExtraCaFile();

// The service's web pages (version check, reports, web logins): scheme, host and
// optional port without a final slash. SELVO_WEB_BASE points them elsewhere.
inline constexpr const char* kDefaultWebBase = "https://www.selvo.fr";
std::string ServiceWebBase();

}  // namespace Common
