#include "compat/Platform.h"

OSTREL_API int TestSibling_Value();

// Only loads when the sibling library beside it is found.
OSTREL_API int TestPlugin_Value() { return TestSibling_Value() + 2; }
