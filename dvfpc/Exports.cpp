// The FP_ exports: each forwards to one virtual operation of the client behind
// the handle. Guarded calls clear the error pair, run, and turn any exception
// into code and text; nothing escapes.
#include "dvfpc/dvfpc.h"

#include "dvfpc/Client.h"
#include "dvfpc/FTP.h"
#include "dvfpc/Local.h"
#include "dvfpc/RSA.h"
#include "Platform/Text.h"

using namespace dvfpc;

namespace {

// The handle is cast back to the TClient pointer made by FP_Open with no check, so a null or stale
// handle is not detected.
TClient* AsClient(TFPHandle Handle) { return static_cast<TClient*>(Handle); }

template <class Operation>
TFPBool Guarded(TFPHandle Handle, Operation&& Run) {
  // ClearError runs before the operation, so a success leaves no earlier error behind.
  TClient* client = AsClient(Handle);
  client->ClearError();
  try {
    // Returns 1 only when Run returns normally.
    Run(*client);
    return 1;
  } catch (const EClientError&) {
    return 0;  // code and detail are already in the client
  } catch (const std::exception& e) {
    client->SetError(Common::kUnexpectedExceptionCode, e.what());
    return 0;
  } catch (...) {
    // Anything that is not a std::exception gets the fixed internal text.
    client->SetError(Common::kUnexpectedExceptionCode, Common::kInternalExceptionText);
    return 0;
  }
}

// Remote paths go through the client's own translation before use; local paths are only converted.
std::u16string Remote(TClient& Client, const char16_t* Path) {
  std::u16string translated;
  Client.TranslatePath(Platform::WideFromPointer(Path), translated);
  return translated;
}

std::u16string Local(const char16_t* Path) { return Platform::WideFromPointer(Path); }

}  // namespace

void FP_Open(int32_t Kind, TFPHandle* Handle) {
  try {
    // Each kind creates its own client type, and each one is used only through the TClient
    // interface.
    switch (Kind) {
      case Common::ckFTP:
        *Handle = new TFTPClient();
        break;
      case Common::ckLocal:
        *Handle = new TLocalClient();
        break;
      case Common::ckExport:
        *Handle = new TRSAExportClient();
        break;
      default:
        break;  // unsupported kind: the handle stays as it is
    }
  } catch (...) {
    // Out of memory: the host sees an unsupported kind.
  }
}

// Closing a null handle does nothing.
void FP_Close(TFPHandle* Handle) {
  if (!*Handle) return;
  // The host's handle is cleared before Finalize runs. Finalize errors are dropped, and the client
  // is deleted either way.
  TClient* client = AsClient(*Handle);
  *Handle = nullptr;
  try {
    client->Finalize();
  } catch (...) {
  }
  delete client;
}

int32_t FP_GetErrorCode(TFPHandle Handle) { return AsClient(Handle)->ErrorCode(); }

// The text is cleared by the next guarded call, through ClearError, and it goes away with the
// client at FP_Close.
const char* FP_GetErrorText(TFPHandle Handle) { return AsClient(Handle)->ErrorText().c_str(); }

TFPBool FP_Initialize(TFPHandle Handle) {
  return Guarded(Handle, [](TClient& c) { c.Initialize(); });
}

TFPBool FP_Finalize(TFPHandle Handle) {
  return Guarded(Handle, [](TClient& c) { c.Finalize(); });
}

TFPBool FP_SetConfiguration(TFPHandle Handle, Common::TClientConfiguration Config) {
  return Guarded(Handle, [&](TClient& c) { c.SetConfiguration(Config); });
}

TFPBool FP_Connect(TFPHandle Handle) {
  // Connect gets false here. The Put, Append, Rename, CreateRemoteDirectory and Copy exports pass
  // true, and the others pass false.
  return Guarded(Handle, [](TClient& c) { c.Connect(false); });
}

// Not guarded: the error pair is left untouched and every exception is dropped.
void FP_Disconnect(TFPHandle Handle) {
  try {
    AsClient(Handle)->Disconnect();
  } catch (...) {
  }
}

// Meta needs a connection, so it connects first inside the same guard.
TFPBool FP_Meta(TFPHandle Handle, int64_t* Used, int64_t* Quota, double* ServerTime) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    c.Meta(Used, Quota, ServerTime);
  });
}

TFPBool FP_PutFile(TFPHandle Handle, const char16_t* LocalPath, const char16_t* RemotePath, int64_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.PutFile(Local(LocalPath), Remote(c, RemotePath), Progress);
  });
}

TFPBool FP_AppendFile(TFPHandle Handle, const char16_t* LocalPath, const char16_t* RemotePath, int64_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.AppendFile(Local(LocalPath), Remote(c, RemotePath), Progress);
  });
}

TFPBool FP_GetFile(TFPHandle Handle, const char16_t* RemotePath, const char16_t* LocalPath, int64_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    c.GetFile(Remote(c, RemotePath), Local(LocalPath), Progress);
  });
}

TFPBool FP_PutBinary(TFPHandle Handle, Common::IReadBuffer* Data, const char16_t* RemotePath, int32_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.PutBinary(Data, Remote(c, RemotePath), Progress);
  });
}

TFPBool FP_AppendBinary(TFPHandle Handle, Common::IReadBuffer* Data, const char16_t* RemotePath, int32_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.AppendBinary(Data, Remote(c, RemotePath), Progress);
  });
}

TFPBool FP_GetBinary(TFPHandle Handle, const char16_t* RemotePath, Common::IWriteBuffer* Data, int32_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    c.GetBinary(Remote(c, RemotePath), Data, Progress);
  });
}

// The expected Size is registered for the translated path before the download starts, and the same
// path string is used for both calls.
TFPBool FP_GetBinaryOfSize(TFPHandle Handle, const char16_t* RemotePath, int64_t Size, Common::IWriteBuffer* Data,
                           int32_t* Progress) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    const std::u16string remote = Remote(c, RemotePath);
    c.ExpectRemoteFileSize(remote, Size);
    c.GetBinary(remote, Data, Progress);
  });
}

TFPBool FP_RenameRemoteFile(TFPHandle Handle, const char16_t* OldPath, const char16_t* NewPath) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.RenameRemoteFile(Remote(c, OldPath), Remote(c, NewPath));
  });
}

TFPBool FP_DeleteRemoteFile(TFPHandle Handle, const char16_t* RemotePath) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    c.DeleteRemoteFile(Remote(c, RemotePath));
  });
}

TFPBool FP_CreateRemoteDirectory(TFPHandle Handle, const char16_t* RemotePath) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.CreateRemoteDirectory(Remote(c, RemotePath));
  });
}

// Recursive 0x100 has a low byte of 0 and reads as false; 0x01 reads as true.
TFPBool FP_RemoveRemoteDirectory(TFPHandle Handle, const char16_t* RemotePath, int32_t Recursive) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    // A Boolean in a 32-bit slot: only its low byte counts.
    c.RemoveRemoteDirectory(Remote(c, RemotePath), (Recursive & 0xFF) != 0);
  });
}

// The out value is reset before the guard, so a failure leaves 0 rather than a stale value.
TFPBool FP_GetRemoteFileSize(TFPHandle Handle, const char16_t* RemotePath, int64_t* Size) {
  *Size = 0;
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    *Size = c.GetRemoteFileSize(Remote(c, RemotePath));
  });
}

// As with the size, a failure leaves the date at 0.
TFPBool FP_GetRemoteFileDate(TFPHandle Handle, const char16_t* RemotePath, double* Date) {
  *Date = 0;
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    *Date = c.GetRemoteFileDate(Remote(c, RemotePath));
  });
}

// A failure leaves Exists at 0, the same as a file that does not exist; only the return value
// tells the two apart.
TFPBool FP_FileExists(TFPHandle Handle, const char16_t* RemotePath, uint8_t* Exists) {
  *Exists = 0;
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    *Exists = c.FileExists(Remote(c, RemotePath)) ? 1 : 0;
  });
}

// As in FP_FileExists, a failure leaves 0 and the return value tells it apart.
TFPBool FP_DirectoryExists(TFPHandle Handle, const char16_t* RemotePath, uint8_t* Exists) {
  *Exists = 0;
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    *Exists = c.DirectoryExists(Remote(c, RemotePath)) ? 1 : 0;
  });
}

TFPBool FP_SetRemoteFileDateTime(TFPHandle Handle, const char16_t* RemotePath, double Date) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    c.SetRemoteFileDateTime(Remote(c, RemotePath), Date);
  });
}

TFPBool FP_CopyRemoteFile(TFPHandle Handle, const char16_t* SourcePath, const char16_t* TargetPath) {
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(true);
    c.CopyRemoteFile(Remote(c, SourcePath), Remote(c, TargetPath));
  });
}

// The limits are passed on outside the guard, so errors are dropped and the error pair is not
// touched.
void FP_AssignBandwidthLimits(TFPHandle Handle, int32_t Upload, int32_t Download) {
  try {
    AsClient(Handle)->AssignBandwidthLimits(Upload, Download);
  } catch (...) {
  }
}

// -1 tells the host the listing failed; on success Count holds the number of entries.
TFPBool FP_EnumFilesAndDirs(TFPHandle Handle, const char16_t* RemotePath, int32_t* Count) {
  *Count = -1;
  return Guarded(Handle, [&](TClient& c) {
    c.Connect(false);
    *Count = c.EnumFilesAndDirs(Remote(c, RemotePath));
  });
}

// The name goes into the client's own buffer and a pointer into it is returned. Any exception
// leaves the buffer empty, so the host always gets a string.
const char16_t* FP_GetFileName(TFPHandle Handle, int32_t Index) {
  TClient* client = AsClient(Handle);
  try {
    client->GetFileName(Index, client->NameBuffer());
  } catch (...) {
    client->NameBuffer().clear();
  }
  return client->NameBuffer().c_str();
}

// Index lookups are not guarded: an exception gives 0 and leaves the error pair as it was.
TFPBool FP_GetIsFile(TFPHandle Handle, int32_t Index) {
  try {
    return AsClient(Handle)->GetIsFile(Index) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TFPBool FP_GetIsDirectory(TFPHandle Handle, int32_t Index) {
  try {
    return AsClient(Handle)->GetIsDirectory(Index) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int64_t FP_GetFileSize(TFPHandle Handle, int32_t Index) {
  try {
    return AsClient(Handle)->GetFileSize(Index);
  } catch (...) {
    return 0;
  }
}

double FP_GetFileDate(TFPHandle Handle, int32_t Index) {
  try {
    return AsClient(Handle)->GetFileDate(Index);
  } catch (...) {
    return 0;
  }
}

// Like the index lookups, the speed query turns any exception into 0.
int32_t FP_GetSpeed(TFPHandle Handle) {
  try {
    return AsClient(Handle)->GetSpeed();
  } catch (...) {
    return 0;
  }
}
