// The profile source of a device build: all that sets this module apart.
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kDeviceProfile, "libzorvnet");
