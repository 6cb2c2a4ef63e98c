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

SignParserRows LibrarySignParsers() {
  // One row a line, sorted, so that protocols added side by side merge.
  static const SignParserRow rows[] = {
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
  return rows;
}
