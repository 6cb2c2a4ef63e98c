// The library's signalling parsers, one row per protocol; each row is defined in its protocol's file.
#include "protocols/SignParseBSJ.h"
#include "protocols/SignParseGM.h"
#include "protocols/SignParseHanV.h"
#include "protocols/SignParseJT808.h"
#include "protocols/SignParseQvt.h"
#include "protocols/SignParseRM.h"
#include "protocols/SignParseRxv.h"
#include "protocols/SignParseRxvCrypto.h"
#include "protocols/SignParseTQ.h"
#include "protocols/SignParseUnimv.h"
#include "protocols/SignParseYD.h"
#include "service/SignConn.h"

namespace {

// One row a line, sorted, so that protocols added side by side merge.
const SignParserRow kRows[] = {
    kBsjParserRow,        //
    kGmParserRow,         //
    kHanvParserRow,       //
    kJt808ParserRow,      //
    kQvtParserRow,        //
    kRmParserRow,         //
    kRxvCryptoParserRow,  //
    kRxvParserRow,        //
    kRxvQdlParserRow,     //
    kRxvTqvtParserRow,    //
    kTqParserRow,         //
    kUnimvParserRow,      //
    kYdParserRow,         //
};

}  // namespace

// The service's table is entered as the library (or a program linking the cores) is loaded. The build
// asks the linker for this symbol, so that the table comes along wherever the service does.
namespace {
bool EnterRows() {
  SetLibrarySignParsers(kRows);
  return true;
}
}  // namespace
extern "C" const bool zorvnet_sign_parsers_entered = EnterRows();
