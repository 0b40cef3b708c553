// The local emulation of the Selvo service (tools/selvo_emulator.py) run as a
// child process for the length of a test. Each instance gets a fresh folder
// with one home per account, its own ports and its own certificate; the
// destructor stops the process and removes the folder. doc/emulator.md lists
// the fault switches that SetFaults takes.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

namespace TestSupport {

// A loopback TCP port nobody listens on at the moment of the call.
int FreeLoopbackPort();

struct TEmulatorAccount {
  std::string User;
  std::string Password;
  int64_t Quota = int64_t(100) << 20;  // bytes
};

struct TEmulatorOptions {
  std::vector<TEmulatorAccount> Accounts{{"alice", "secret", int64_t(100) << 20}};
  // Accounts that get the two sample shares "Partages/Lecture seule"
  // (read-only) and "Partages/Modifiable" (read-write).
  std::vector<std::string> SharesOf;
};

class TServiceEmulator {
 public:
  // Starts the emulator and waits up to 20 s until it serves; throws
  // std::runtime_error when it does not.
  explicit TServiceEmulator(TEmulatorOptions Options = {});
  ~TServiceEmulator();
  TServiceEmulator(const TServiceEmulator&) = delete;
  TServiceEmulator& operator=(const TServiceEmulator&) = delete;

  int FtpPort() const { return FtpPort_; }
  int HttpPort() const { return HttpPort_; }
  // The self-signed certificate the FTP server presents, to trust as an extra CA.
  const std::string& CaFile() const { return CaFile_; }
  // The folder that holds one home per account.
  const std::string& Root() const { return Root_; }
  std::string HomeOf(const std::string& User) const;
  // Points the clients of this process and of the programs it starts at this
  // emulation: SELVO_FTP_HOST, SELVO_FTP_PORT and SELVO_CA_FILE.
  void SetEnvironment() const;

  // Merges fault switches given as a JSON object; a null value clears one.
  void SetFaults(const std::string& Json);
  // Clears the switches, the recorded web requests and the FTP command log.
  void Reset();
  // The recorded web requests and the FTP commands received, as JSON arrays.
  std::string Records();
  std::string FtpLog();

 private:
  // Sends one request to the control port; returns the body of a 2xx answer
  // and throws otherwise.
  std::string Control(const std::string& Method, const std::string& Path, const std::string& Body);
  void Stop();

  std::string Folder_;
  std::string Root_;
  std::string CaFile_;
  int FtpPort_ = 0;
  int HttpPort_ = 0;
  pid_t Pid_ = -1;
};

}  // namespace TestSupport
