/* The exported interface of the drive library: 34 functions, each called by
 * name. A drive is named by its slot, 0 to 31. Texts returned belong to the
 * library and are never null. Notifications go to the mount record's
 * NotifyWindow (a Platform message endpoint): 0x701 mount state, 0x702
 * online/offline, 0x703 write-error question, 0x704 transfer count, 0x705
 * in sync, 0x706 write queue drained, 0x70B newer server copy; the first
 * parameter is the slot. */
#ifndef DVDRV_H
#define DVDRV_H

#include <stdint.h>

#include "Common/Configuration.h"

#define DVDRV_EXPORT extern "C" __attribute__((visibility("default")))

DVDRV_EXPORT int32_t FS_Mount(Common::TMountConfiguration Config);
DVDRV_EXPORT void FS_Unmount(int32_t Index);
DVDRV_EXPORT void FS_UnmountAll();
DVDRV_EXPORT void FS_Lock(int32_t Index);
DVDRV_EXPORT void FS_Unlock(int32_t Index);

DVDRV_EXPORT int32_t FS_GetMountState(int32_t Index);
DVDRV_EXPORT int32_t FS_GetMountErrorCode(int32_t Index);
DVDRV_EXPORT const char* FS_GetMountErrorText(int32_t Index);
DVDRV_EXPORT int32_t FS_GetOffline(int32_t Index);
DVDRV_EXPORT const char* FS_GetUsername(int32_t Index);
DVDRV_EXPORT const char* FS_GetPassword(int32_t Index);
DVDRV_EXPORT int32_t FS_GetDriveLetter(int32_t Index);
DVDRV_EXPORT int64_t FS_GetUsedCacheSpace(int32_t Index);
DVDRV_EXPORT void FS_ClearCache(int32_t Index);

DVDRV_EXPORT int32_t FS_GetWriteQueueCount(int32_t Index);
DVDRV_EXPORT int64_t FS_GetWriteQueueVolume(int32_t Index);
DVDRV_EXPORT const char* FS_GetWriteQueueCurrentPath(int32_t Index);
DVDRV_EXPORT int64_t FS_GetWriteQueueCurrentProgress(int32_t Index);
DVDRV_EXPORT int32_t FS_GetWriteQueueSpeed(int32_t Index);

DVDRV_EXPORT int32_t FS_GetNodeStatus(int32_t Index, const char* Path);
DVDRV_EXPORT int32_t FS_GetNodeWriteQueueCount(int32_t Index, const char* Path);
DVDRV_EXPORT int64_t FS_GetNodeWriteQueueVolume(int32_t Index, const char* Path);

DVDRV_EXPORT int32_t FS_GetWriteRequestType(void* Request);
DVDRV_EXPORT int32_t FS_GetWriteRequestDriveIndex(void* Request);
DVDRV_EXPORT int32_t FS_GetWriteRequestErrorCode(void* Request);
DVDRV_EXPORT const char* FS_GetWriteRequestErrorText(void* Request);
DVDRV_EXPORT const char* FS_GetWriteRequestPath(void* Request);
DVDRV_EXPORT const char* FS_GetWriteRequestFileName(void* Request);
DVDRV_EXPORT void FS_SetWriteRequestStatus(void* Request, int32_t Status);
DVDRV_EXPORT const char* FS_GetSyncWriteFileName(void* Request);
DVDRV_EXPORT double FS_GetSyncWriteDate1(void* Request);
DVDRV_EXPORT double FS_GetSyncWriteDate2(void* Request);
DVDRV_EXPORT void FS_SetSyncWriteStatus(void* Request, int32_t Status);

DVDRV_EXPORT void FS_AssignBandwidthLimits(int32_t Upload, int32_t Download);

#endif
