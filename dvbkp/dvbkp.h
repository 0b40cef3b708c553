/* The exported interface of the backup engine.
 *
 * One engine per process. Tasks (read, write, restore, delete, migrate) run in a
 * thread of the engine; the host learns of their start and end through messages
 * 0x801 and 0x803 sent to the NotifyWindow endpoint of the parameters (see
 * Platform/Messages.h), and reads the outcome with BK_GetErrorCode and
 * BK_GetErrorText. Browsing functions read the loaded snapshots; the host holds
 * BK_Lock around a whole walk. Texts returned are owned by the engine. */
#ifndef DVBKP_H
#define DVBKP_H

#include <stdint.h>

#include "Common/Configuration.h"

#define DVBKP_EXPORT extern "C" __attribute__((visibility("default")))

enum : int32_t { btIdle = 0, btRead = 1, btWrite = 2, btRestore = 3, btDelete = 4, btMigrate = 5 };

enum : uint32_t { BKM_TASKSTARTED = 0x801, BKM_TASKFINISHED = 0x803, BKM_REPORT = 0x805 };

typedef void* TBackupNode;  // a file or a folder of the loaded snapshots

/* Restore callbacks: is this folder of that snapshot selected; restore this
 * stored version over what the destination holds (0 date and size: nothing there). */
typedef uint8_t (*TRestoreFolderFilter)(int32_t Snapshot, TBackupNode Folder);
typedef uint8_t (*TRestoreFileFilter)(int32_t Snapshot, TBackupNode File, double ExistingDate, double StoredDate,
                                      int64_t ExistingSize, int64_t StoredSize);

/* Asked before a migration overwrites a repository or deletes old data: true
 * for yes. Without one the answer is no. */
typedef uint8_t (*TBackupConfirm)(const char* Title, const char* Text);

DVBKP_EXPORT int32_t BK_GetErrorCode(void);
DVBKP_EXPORT const char* BK_GetErrorText(void);
DVBKP_EXPORT int32_t BK_GetState(void);
DVBKP_EXPORT int32_t BK_IsReady(void);
DVBKP_EXPORT void BK_Clear(void);
DVBKP_EXPORT void BK_Read(Common::TBackupEngineConfiguration Params, int32_t Unused);
DVBKP_EXPORT void BK_Write(Common::TBackupEngineConfiguration Params);
DVBKP_EXPORT void BK_Restore(Common::TBackupEngineConfiguration Params, TRestoreFolderFilter FolderFilter,
                             TRestoreFileFilter FileFilter, const char16_t* Destination);
DVBKP_EXPORT void BK_Delete(Common::TBackupEngineConfiguration Params);
DVBKP_EXPORT void BK_Migrate(Common::TBackupEngineConfiguration Params);
DVBKP_EXPORT void BK_Stop(void);
DVBKP_EXPORT void BK_Restart(Common::TBackupEngineConfiguration Params);
DVBKP_EXPORT int32_t BK_GetBackupCount(void);
DVBKP_EXPORT double BK_GetBackupDate(int32_t Index);
DVBKP_EXPORT int32_t BK_GetBackupState(int32_t Index);
DVBKP_EXPORT int32_t BK_GetBackupRootCount(int32_t Index);
DVBKP_EXPORT TBackupNode BK_GetBackupRoot(int32_t Index, int32_t Root);
DVBKP_EXPORT int32_t BK_GetNodeType(TBackupNode Node); /* 1 file, 2 folder */
DVBKP_EXPORT const char16_t* BK_GetNodeName(TBackupNode Node);
DVBKP_EXPORT int32_t BK_GetNodeState(TBackupNode Node);
DVBKP_EXPORT int64_t BK_GetNodeSize(TBackupNode Node);
DVBKP_EXPORT double BK_GetNodeDate(TBackupNode Node);
DVBKP_EXPORT int32_t BK_GetSubNodeCount(TBackupNode Node);
DVBKP_EXPORT TBackupNode BK_GetSubNode(TBackupNode Node, int32_t Index);
DVBKP_EXPORT void BK_Lock(void);
DVBKP_EXPORT void BK_Unlock(void);
DVBKP_EXPORT int64_t BK_GetUsedSpace(void);
DVBKP_EXPORT int64_t BK_GetAvailableSpace(void);
DVBKP_EXPORT int32_t BK_GetJobCount(void);
DVBKP_EXPORT int64_t BK_GetJobVolume(void);
DVBKP_EXPORT const char* BK_GetCurrentJob(void);
DVBKP_EXPORT int64_t BK_GetCurrentJobProgress(void);
DVBKP_EXPORT int32_t BK_GetSpeed(void);
DVBKP_EXPORT int32_t BK_GetMigrateStorageIndex(void);
DVBKP_EXPORT int32_t BK_GetMigrateStorageCount(void);
DVBKP_EXPORT int32_t BK_GetErrorCount(void);
DVBKP_EXPORT const char* BK_GetErrors(const char* FileHeader, const char* FolderHeader, const char* GroupFormat);
DVBKP_EXPORT uint8_t BK_EnumerateBackupNames(Common::TBackupEngineConfiguration Params, const char** Names,
                                             int32_t* ErrorCode, const char** ErrorText);
DVBKP_EXPORT uint8_t BK_EnumerateOldBackupNames(Common::TBackupEngineConfiguration Params, const char** Names,
                                                int32_t* ErrorCode, const char** ErrorText);
DVBKP_EXPORT void BK_AssignBandWidthLimits(int32_t Upload, int32_t Download);
DVBKP_EXPORT void BK_SetConfirmation(TBackupConfirm Confirm);

/* Additions of this build, read after a task has ended:
 * BK_GetSkippedItems: what the last backup left out because it is neither a
 * regular file nor a folder (symbolic links, pipes, sockets, devices): their
 * count in *Count, and their paths one a line (CR LF); engine-owned.
 * BK_GetRestoredFiles: the files the last restore wrote to the disk, and their
 * bytes in *Bytes (may be null). */
DVBKP_EXPORT const char* BK_GetSkippedItems(int32_t* Count);
/* BK_SetConnections: the connections the next tasks move their data over at
 * once (1 to 16, default 4); the bandwidth limits hold for their sum. */
DVBKP_EXPORT void BK_SetConnections(int32_t Count);
DVBKP_EXPORT int32_t BK_GetRestoredFiles(int64_t* Bytes);

#endif
