// The state of one transfer of the FTP engine, shared by FtpTransfer.cpp (data
// connections, loops) and FtpOperations.cpp (what each operation sets up).
// Private to the engine.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Ftp.h"

namespace Platform {

struct TFtpConnection::TDataConnection {
  TFtpSocket Socket;
  int ListenFd = -1;  // active mode, until the server has connected
  std::string Host;   // passive mode: where to connect (Port 0: not passive)
  int Port = 0;
  uint64_t SessionMark = 0;  // TLS sessions received before this connection
  ~TDataConnection() {
    if (ListenFd >= 0) close(ListenFd);
  }
};

struct TFtpConnection::TTransfer {
  enum TKind { GetFile, GetBytes, PutFile, PutBytes, AppendFile, AppendBytes, Listing } Kind = GetFile;
  std::string RemotePath;
  std::string LocalPath;
  const uint8_t* Data = nullptr;  // PutBytes, AppendBytes
  size_t DataSize = 0;
  std::vector<uint8_t>* Out = nullptr;  // GetBytes
  std::string* Text = nullptr;          // Listing
  bool Restart = false;
  bool Crc = false;

  // Filled while running.
  std::string Command;
  bool Upload = false;
  int Fd = -1;
  size_t DataPos = 0;
  int64_t Offset = 0;  // resumed part
  int64_t Total = -1;  // whole file, for the percentages
  int64_t Moved = 0;   // payload bytes of this transfer
  uint32_t CrcValue = 0;
  int Refusal = 0;  // the code of the reply to the transfer command
  TDataConnection Data_;
  std::chrono::steady_clock::time_point LastBeat;

  ~TTransfer() {
    if (Fd >= 0) close(Fd);
  }
  bool IsUpload() const { return Kind == PutFile || Kind == PutBytes || Kind == AppendFile || Kind == AppendBytes; }
};

}  // namespace Platform
