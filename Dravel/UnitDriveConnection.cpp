/*
 * Compares the settings the drives were mounted with against the current settings and against what
 * the drive library reports. It returns false at the first difference that calls for a remount.
 */
#include "Dravel/UnitDriveConnection.h"

namespace Dravel {

bool DriveConnectionUnchanged(const TDriveConfiguration& Current, const TDriveConfiguration& Snapshot,
                              IDriveLibrary& Drives) {
  // Moving between account mode 0 and any other mode needs a remount, whatever the rest says.
  if ((Current.AccountMode == 0) != (Snapshot.AccountMode == 0)) return false;
  if (!DriveConnectionEqual(Current, Snapshot)) return false;
  int accounts = ConfiguredAccounts(Current);
  for (int i = 0; i < accounts; ++i) {
    const TDriveAccountConfiguration& account = Current.Account(i);
    int mounted = -1;
    // Looks for the account's user among the mounted slots. An unmounted account with automatic
    // mounting counts as a change; an unmounted one without it is ignored.
    for (int slot = 0; slot < kDriveSlots && mounted < 0; ++slot)
      if (Drives.GetMountState(slot) != 0 && Drives.GetUsername(slot) == account.Username) mounted = slot;
    if (mounted < 0) {
      if (account.AutoMount) return false;
      continue;
    }
    // A password that is not remembered leaves memory once its drive is
    // mounted: the drive's own copy is then the account's password.
    bool forgotten = !account.RememberPassword && account.Password.empty();
    if (!forgotten && Drives.GetPassword(mounted) != account.Password) return false;
    // A drive letter of 0 in the settings accepts whatever letter the drive got.
    if (account.DriveLetter != 0 && Drives.GetDriveLetter(mounted) != account.DriveLetter) return false;
  }
  // A mounted drive whose user is no longer among the configured accounts also counts as a change.
  for (int slot = 0; slot < kDriveSlots; ++slot) {
    if (Drives.GetMountState(slot) == 0) continue;
    std::string user = Drives.GetUsername(slot);
    bool known = false;
    for (int i = 0; i < accounts && !known; ++i) known = Current.Account(i).Username == user;
    if (!known) return false;
  }
  return true;
}

}  // namespace Dravel
