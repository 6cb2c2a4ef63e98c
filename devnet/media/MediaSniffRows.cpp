// The recognition table of accepted media connections. Rows are tried in this order and the first
// that holds decides; each vendor's rows are defined in its own file.
#include "media/MediaConnect.h"

MediaSniffRows LibraryMediaSniffRows() { return {}; }
