// The pool's build of the base library: it never writes a line, and names its log files "libtarnel".
#include "base/ModuleLifetime.h"

OSTREL_MODULE(kPoolProfile, "libtarnel");
