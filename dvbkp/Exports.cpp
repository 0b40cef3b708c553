// The BK_ exports of the backup engine.
#include "dvbkp/Repository.h"
