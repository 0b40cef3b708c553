/* The exported interface of the transfer client library.
 *
 * A handle is an opaque client object. Guarded calls return 1 on success and 0
 * on failure, after which FP_GetErrorCode and FP_GetErrorText tell why; every
 * guarded call starts by clearing that pair. Remote paths are absolute UTF-16
 * paths with forward slashes. No exception leaves an export. */
#ifndef DVFPC_H
#define DVFPC_H

#include <stdint.h>

#include "Common/Buffers.h"
#include "Common/Configuration.h"

#define DVFPC_EXPORT extern "C" __attribute__((visibility("default")))

typedef void* TFPHandle;
typedef uint8_t TFPBool;

DVFPC_EXPORT void FP_Open(int32_t Kind, TFPHandle* Handle);
DVFPC_EXPORT void FP_Close(TFPHandle* Handle);
DVFPC_EXPORT int32_t FP_GetErrorCode(TFPHandle Handle);
DVFPC_EXPORT const char* FP_GetErrorText(TFPHandle Handle);
DVFPC_EXPORT TFPBool FP_Initialize(TFPHandle Handle);
DVFPC_EXPORT TFPBool FP_Finalize(TFPHandle Handle);
DVFPC_EXPORT TFPBool FP_SetConfiguration(TFPHandle Handle, Common::TClientConfiguration Config);
DVFPC_EXPORT TFPBool FP_Connect(TFPHandle Handle);
DVFPC_EXPORT void FP_Disconnect(TFPHandle Handle);
DVFPC_EXPORT TFPBool FP_Meta(TFPHandle Handle, int64_t* Used, int64_t* Quota, double* ServerTime);
DVFPC_EXPORT TFPBool FP_PutFile(TFPHandle Handle, const char16_t* LocalPath, const char16_t* RemotePath, int64_t* Progress);
DVFPC_EXPORT TFPBool FP_AppendFile(TFPHandle Handle, const char16_t* LocalPath, const char16_t* RemotePath, int64_t* Progress);
DVFPC_EXPORT TFPBool FP_GetFile(TFPHandle Handle, const char16_t* RemotePath, const char16_t* LocalPath, int64_t* Progress);
DVFPC_EXPORT TFPBool FP_PutBinary(TFPHandle Handle, Common::IReadBuffer* Data, const char16_t* RemotePath, int32_t* Progress);
DVFPC_EXPORT TFPBool FP_AppendBinary(TFPHandle Handle, Common::IReadBuffer* Data, const char16_t* RemotePath, int32_t* Progress);
DVFPC_EXPORT TFPBool FP_GetBinary(TFPHandle Handle, const char16_t* RemotePath, Common::IWriteBuffer* Data, int32_t* Progress);
DVFPC_EXPORT TFPBool FP_RenameRemoteFile(TFPHandle Handle, const char16_t* OldPath, const char16_t* NewPath);
DVFPC_EXPORT TFPBool FP_DeleteRemoteFile(TFPHandle Handle, const char16_t* RemotePath);
DVFPC_EXPORT TFPBool FP_CreateRemoteDirectory(TFPHandle Handle, const char16_t* RemotePath);
DVFPC_EXPORT TFPBool FP_RemoveRemoteDirectory(TFPHandle Handle, const char16_t* RemotePath, int32_t Recursive);
DVFPC_EXPORT TFPBool FP_GetRemoteFileSize(TFPHandle Handle, const char16_t* RemotePath, int64_t* Size);
DVFPC_EXPORT TFPBool FP_GetRemoteFileDate(TFPHandle Handle, const char16_t* RemotePath, double* Date);
DVFPC_EXPORT TFPBool FP_FileExists(TFPHandle Handle, const char16_t* RemotePath, uint8_t* Exists);
DVFPC_EXPORT TFPBool FP_DirectoryExists(TFPHandle Handle, const char16_t* RemotePath, uint8_t* Exists);
DVFPC_EXPORT TFPBool FP_SetRemoteFileDateTime(TFPHandle Handle, const char16_t* RemotePath, double Date);
DVFPC_EXPORT TFPBool FP_CopyRemoteFile(TFPHandle Handle, const char16_t* SourcePath, const char16_t* TargetPath);
DVFPC_EXPORT void FP_AssignBandwidthLimits(TFPHandle Handle, int32_t Upload, int32_t Download);
DVFPC_EXPORT TFPBool FP_EnumFilesAndDirs(TFPHandle Handle, const char16_t* RemotePath, int32_t* Count);
DVFPC_EXPORT const char16_t* FP_GetFileName(TFPHandle Handle, int32_t Index);
DVFPC_EXPORT TFPBool FP_GetIsFile(TFPHandle Handle, int32_t Index);
DVFPC_EXPORT TFPBool FP_GetIsDirectory(TFPHandle Handle, int32_t Index);
DVFPC_EXPORT int64_t FP_GetFileSize(TFPHandle Handle, int32_t Index);
DVFPC_EXPORT double FP_GetFileDate(TFPHandle Handle, int32_t Index);
DVFPC_EXPORT int32_t FP_GetSpeed(TFPHandle Handle);
/* Addition of this build: FP_GetBinary of a file whose size the caller knows
 * (the backup engine's pieces, whose size their hive index holds): the FTP
 * client sends no SIZE first, and the download is held to Size as it is to the
 * size a server gives. */
DVFPC_EXPORT TFPBool FP_GetBinaryOfSize(TFPHandle Handle, const char16_t* RemotePath, int64_t Size,
                                        Common::IWriteBuffer* Data, int32_t* Progress);

#endif
