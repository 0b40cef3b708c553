// The transfer library as its host sees it: the built library loaded by file
// name, every FP_ export resolved by name; and the host's calling order, which
// every client kind must pass.
#pragma once

#include <dlfcn.h>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <stdexcept>
#include <string>

#include "Common/Configuration.h"
#include "TestBuffers.h"

namespace FPTest {

using Common::IReadBuffer;
using Common::IWriteBuffer;
using Common::TClientConfiguration;
using TestSupport::TReadBuffer;
using TestSupport::TScratchFolder;
using TestSupport::TWriteBuffer;

typedef void* H;
typedef const char16_t* W;

struct TFP {
  void (*Open)(int32_t, H*);
  void (*Close)(H*);
  int32_t (*GetErrorCode)(H);
  const char* (*GetErrorText)(H);
  uint8_t (*Initialize)(H);
  uint8_t (*Finalize)(H);
  uint8_t (*SetConfiguration)(H, TClientConfiguration);
  uint8_t (*Connect)(H);
  void (*Disconnect)(H);
  uint8_t (*Meta)(H, int64_t*, int64_t*, double*);
  uint8_t (*PutFile)(H, W, W, int64_t*);
  uint8_t (*AppendFile)(H, W, W, int64_t*);
  uint8_t (*GetFile)(H, W, W, int64_t*);
  uint8_t (*PutBinary)(H, IReadBuffer*, W, int32_t*);
  uint8_t (*AppendBinary)(H, IReadBuffer*, W, int32_t*);
  uint8_t (*GetBinary)(H, W, IWriteBuffer*, int32_t*);
  uint8_t (*RenameRemoteFile)(H, W, W);
  uint8_t (*DeleteRemoteFile)(H, W);
  uint8_t (*CreateRemoteDirectory)(H, W);
  uint8_t (*RemoveRemoteDirectory)(H, W, int32_t);
  uint8_t (*GetRemoteFileSize)(H, W, int64_t*);
  uint8_t (*GetRemoteFileDate)(H, W, double*);
  uint8_t (*FileExists)(H, W, uint8_t*);
  uint8_t (*DirectoryExists)(H, W, uint8_t*);
  uint8_t (*SetRemoteFileDateTime)(H, W, double);
  uint8_t (*CopyRemoteFile)(H, W, W);
  void (*AssignBandwidthLimits)(H, int32_t, int32_t);
  uint8_t (*EnumFilesAndDirs)(H, W, int32_t*);
  W (*GetFileName)(H, int32_t);
  uint8_t (*GetIsFile)(H, int32_t);
  uint8_t (*GetIsDirectory)(H, int32_t);
  int64_t (*GetFileSize)(H, int32_t);
  double (*GetFileDate)(H, int32_t);
  int32_t (*GetSpeed)(H);
};

class Library {
 public:
  Library() {
    handle_ = dlopen(DVFPC_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(dlerror());
#define BIND(name) Bind(fp.name, "FP_" #name)
    BIND(Open); BIND(Close); BIND(GetErrorCode); BIND(GetErrorText); BIND(Initialize); BIND(Finalize);
    BIND(SetConfiguration); BIND(Connect); BIND(Disconnect); BIND(Meta); BIND(PutFile); BIND(AppendFile);
    BIND(GetFile); BIND(PutBinary); BIND(AppendBinary); BIND(GetBinary); BIND(RenameRemoteFile);
    BIND(DeleteRemoteFile); BIND(CreateRemoteDirectory); BIND(RemoveRemoteDirectory); BIND(GetRemoteFileSize);
    BIND(GetRemoteFileDate); BIND(FileExists); BIND(DirectoryExists); BIND(SetRemoteFileDateTime);
    BIND(CopyRemoteFile); BIND(AssignBandwidthLimits); BIND(EnumFilesAndDirs); BIND(GetFileName);
    BIND(GetIsFile); BIND(GetIsDirectory); BIND(GetFileSize); BIND(GetFileDate); BIND(GetSpeed);
#undef BIND
  }
  ~Library() { dlclose(handle_); }
  TFP fp{};

 private:
  template <class F>
  void Bind(F& slot, const char* name) {
    void* symbol = dlsym(handle_, name);
    if (!symbol) throw std::runtime_error(std::string("missing export ") + name);
    slot = reinterpret_cast<F>(symbol);
  }
  void* handle_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

inline std::u16string Wide(const std::string& s) { return std::u16string(s.begin(), s.end()); }  // ASCII paths

// What differs between client kinds in the calling order.
struct THostOrderExpectations {
  double DateTolerance = 1e-9;            // days
  std::string RemoveDirDetail;            // found in the text after "Failed to remove remote dir\r\n"
  bool CancelSticks = false;              // FP_Disconnect makes later connects fail with 0x60001
};

// The backup engine's calling order (open, initialize, configure, operations,
// listing after DirectoryExists, finalize, close) on one handle. Local files go
// to Folder; the "remote" tree starts empty.
void RunHostCallingOrder(TFP& fp, const TClientConfiguration& config, const std::string& Folder,
                         const THostOrderExpectations& expect);

}  // namespace FPTest
