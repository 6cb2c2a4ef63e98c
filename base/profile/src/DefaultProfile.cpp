// Alone in its archive member: linked only into a module whose own sources name no profile.
#include "base/ModuleProfile.h"

__attribute__((weak)) const ModuleProfile& ThisModuleProfile() { return kCanonicalProfile; }
