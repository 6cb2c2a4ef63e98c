// The recognition table of accepted media connections. Rows are tried in this order and the first
// that holds decides; each vendor's rows are defined in its own file.
#include "media/MediaConnect.h"
#include "media/MediaHanV.h"
#include "media/MediaRM.h"
#include "media/MediaRegJT808.h"
#include "media/MediaRegRxv.h"
#include "media/MediaRxvCrypto.h"
#include "media/MediaParseYD.h"
#include "media/MediaUnimv.h"

MediaSniffRows LibraryMediaSniffRows() {
  // Made on first use: the rows it copies are defined in other files.
  static const MediaSniffRow rows[] = {kMediaRowRxvCrypto, kMediaRowHanV, kMediaRowRxvLong, kMediaRowRxvShort,
                                       kMediaRowRM,        kMediaRowJT808, kMediaRowYD,       kMediaRowUnimv};
  return rows;
}
