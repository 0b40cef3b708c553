// Whether the mounted drives still match the drive settings, asked when the
// drive control panel closes: no remount when nothing they depend on changed.
#pragma once

#include "Dravel/Seams.h"
#include "Settings/UnitConfiguration.h"

namespace Dravel {

// True when the mounted drives still match Current: no remount needed. Snapshot
// is the configuration the drives were mounted with.
bool DriveConnectionUnchanged(const TDriveConfiguration& Current, const TDriveConfiguration& Snapshot,
                              IDriveLibrary& Drives);

}  // namespace Dravel
