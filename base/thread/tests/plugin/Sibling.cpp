/*
 * Supplies the 40 to which the plug-in adds 2.
 */
#include "compat/Platform.h"

OSTREL_API int TestSibling_Value() { return 40; }
