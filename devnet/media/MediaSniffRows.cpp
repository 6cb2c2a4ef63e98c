// The recognition table of accepted media connections. Rows are tried in this order and the first
// that holds decides; each vendor's rows are defined in its own file.
#include "media/MediaConnect.h"
#include "media/MediaRegJT808.h"

MediaSniffRows LibraryMediaSniffRows() {
  // Made on first use: the rows it copies are defined in other files.
  static const MediaSniffRow rows[] = {kMediaRowJT808};
  return rows;
}
