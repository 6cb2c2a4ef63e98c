// The library's signalling parsers, one row per protocol; each row is defined in its protocol's file.
#include "protocols/SignParseJT808.h"
#include "protocols/SignParseRxv.h"
#include "service/SignConn.h"

SignParserRows LibrarySignParsers() {
  static const SignParserRow rows[] = {kJt808ParserRow, kRxvParserRow, kRxvQdlParserRow, kRxvTqvtParserRow};
  return rows;
}
