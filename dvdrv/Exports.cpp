// The FS_ exports of the drive library. The tree, cache, session and request
// pool live in dvdrv_core; the exported functions that drive them are added
// with the mount and the server drive.
#include "dvdrv/Drive.h"
