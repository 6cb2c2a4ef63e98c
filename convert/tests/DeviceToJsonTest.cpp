// Device data to JSON: vehicle states, result codes, tachograph uploads and media lists, each
// checked as the exact text the caller receives.

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "merrow/ZorvConvert.h"

namespace {

// Spaces may stand between byte pairs but not inside one, since two characters are taken at a
// time.
std::vector<BYTE> Bytes(const char* hex) {
  std::vector<BYTE> out;
  for (const char* p = hex; *p;) {
    if (*p == ' ') {
      ++p;
      continue;
    }
    out.push_back(static_cast<BYTE>(std::stoi(std::string(p, 2), nullptr, 16)));
    p += 2;
  }
  return out;
}

// Uppercase and without separators, the form in which the converter writes "Original".
std::string HexText(const std::vector<BYTE>& b) {
  std::string s;
  char t[3];
  for (BYTE v : b) {
    std::snprintf(t, sizeof t, "%02X", v);
    s += t;
  }
  return s;
}

// The '#' filling makes bytes the converter did not write visible. The result is read up to its
// terminator, so the size must be at least 2 for one to be there.
std::string State(const VehicleState& s, int size = kZorvConvertBodyCapacity) {
  std::vector<char> out(static_cast<std::size_t>(size), '#');
  EXPECT_EQ(ZORVCONVERT_VehiStateConvertJson(&s, out.data(), size), 0);
  return out.data();
}

std::string Tachograph(const std::vector<BYTE>& data) {
  std::vector<char> out(kZorvConvertBodyCapacity, '#');
  EXPECT_EQ(ZORVCONVERT_TachographConvertJson(data.data(), static_cast<int>(data.size()), out.data(),
                                              kZorvConvertBodyCapacity),
            0);
  return out.data();
}

// The count is passed apart from the data, so a test can announce more records than it supplies.
std::string Media(int count, const std::vector<BYTE>& records) {
  std::vector<char> out(kZorvConvertBodyCapacity, '#');
  EXPECT_EQ(ZORVCONVERT_MediaConvertJson(count, records.data(), static_cast<int>(records.size()), out.data(),
                                         kZorvConvertBodyCapacity),
            0);
  return out.data();
}

// Each key appears even when its value is zero. The keys come out in alphabetical order because
// the JSON library sorts object members, and the exact texts in these tests depend on that.
TEST(VehiStateConvertJson, ZeroRecord) {
  EXPECT_EQ(State(VehicleState{}),
            R"({"DAY":0,"HOUR":0,"HS":0,"JD":0,"MAPL":0,"MAPLA":0,"MAPTYPE":0,"MILE":0,"MIN":0,"MONTH":0,"PT":0,)"
            R"("SEC":0,"SPD":0,"STA":0,"TEAR":[{"TEMP":0},{"TEMP":0},{"TEMP":0},{"TEMP":0}],"WD":0,"YAO":0,"YEAR":0})"
            "\n");
}

TEST(VehiStateConvertJson, EveryCarriedField) {
  VehicleState s{};
  // From the lowest bit up: year in 6 bits, month 4, day 5, hour 5, minute 6 and second 6, which
  // fills the 32 bits. The expected text shows them again as 25, 1, 31, 23, 59 and 58.
  s.dateTime = 25u | 1u << 6 | 31u << 10 | 23u << 15 | 59u << 20 | 58u << 26;
  s.setSpeed(650);
  // 262143 is 2^18 - 1, so losing even one bit would change YAO.
  s.setFuel(262143);  // all 18 bits
  s.setCourse(359);
  s.setMapType(5);
  s.setNetType(3);        // not carried
  s.setTachoSpeed(700);   // not carried
  s.mileage = -12;
  // The status is printed as a signed number: 0x80000001 appears as -2147483647.
  s.status = 0x80000001u;
  // All bits are set so that a field leaking into the output would break the exact comparison.
  s.status2 = s.ioStatus = s.alarmBits = 0xFFFFFFFFu;  // not carried
  // Only the first and last entries are set, which checks the order of the TEAR list as well as
  // the sign.
  s.temperature[0] = -55;
  s.temperature[3] = 32767;
  s.longitude = -113500000;
  s.latitude = 22500000;
  s.altitude = 99;  // not carried
  s.ptValue = 7;
  s.mapLongitude = 1;
  s.mapLatitude = -1;
  s.auxValues1 = s.auxValues2 = 0xFFFFFF;  // not carried
  EXPECT_EQ(State(s),
            R"({"DAY":31,"HOUR":23,"HS":359,"JD":-113500000,"MAPL":1,"MAPLA":-1,"MAPTYPE":5,"MILE":-12,"MIN":59,)"
            R"("MONTH":1,"PT":7,"SEC":58,"SPD":650,"STA":-2147483647,)"
            R"("TEAR":[{"TEMP":-55},{"TEMP":0},{"TEMP":0},{"TEMP":32767}],"WD":22500000,"YAO":262143,"YEAR":25})"
            "\n");
}

TEST(ReverseConverters, OutputSizeIsRespected) {
  // n = size - 1: at most size - 2 characters, the terminator at size - 2, the last byte untouched.
  char out[10];
  // The filling is a marker: a position that still holds '#' afterwards was not written.
  std::memset(out, '#', sizeof out);
  const VehicleState zero{};
  ZORVCONVERT_VehiStateConvertJson(&zero, out, 10);
  EXPECT_EQ(std::string(out), R"({"DAY":0)");
  EXPECT_EQ(out[9], '#');

  std::memset(out, '#', sizeof out);
  // Size 6 leaves four characters, a terminator at index 4 and index 5 untouched. The comparison
  // gives explicit lengths because the terminator is part of what is checked.
  ZORVCONVERT_IntValueConvertJson(1, 3, out, 6);
  EXPECT_EQ(std::string(out, 5), std::string("{\"Er\0", 5));
  EXPECT_EQ(out[5], '#');

  // Sizes below 2 and null buffers write nothing.
  std::memset(out, '#', sizeof out);
  const std::vector<BYTE> data = Bytes("04 55 7A 04 00 03 00 00 01 02");
  // The negative size must not turn into a huge unsigned one. The calls still report 0, so the
  // return value does not tell the caller that nothing was written.
  for (int size : {0, 1, -5}) {
    EXPECT_EQ(ZORVCONVERT_VehiStateConvertJson(&zero, out, size), 0);
    EXPECT_EQ(ZORVCONVERT_IntValueConvertJson(1, 3, out, size), 0);
    EXPECT_EQ(ZORVCONVERT_TachographConvertJson(data.data(), 10, out, size), 0);
    EXPECT_EQ(ZORVCONVERT_MediaConvertJson(1, data.data(), 10, out, size), 0);
  }
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
  EXPECT_EQ(ZORVCONVERT_VehiStateConvertJson(nullptr, out, 10), 0);
  EXPECT_EQ(ZORVCONVERT_TachographConvertJson(data.data(), 10, nullptr, 10), 0);

  // Tachograph and media texts keep size - 1 characters.
  std::memset(out, '#', sizeof out);
  // Five bytes are too few for a frame, so the error text is produced, and size 10 keeps its first
  // nine characters.
  ZORVCONVERT_TachographConvertJson(data.data(), 5, out, 10);
  EXPECT_EQ(std::string(out), R"({"Error":)");
  std::memset(out, '#', sizeof out);
  // No records give the text null, of which size 4 keeps three characters.
  ZORVCONVERT_MediaConvertJson(0, nullptr, 0, out, 4);
  EXPECT_EQ(std::string(out), "nul");
}

TEST(IntValueConvertJson, Types) {
  char out[64];
  ZORVCONVERT_IntValueConvertJson(1, 3, out, sizeof out);
  EXPECT_STREQ(out, "{\"Error\":3}\n");
  ZORVCONVERT_IntValueConvertJson(2, 7, out, sizeof out);
  EXPECT_STREQ(out, "{\"ASR\":7}\n");
  // The smallest int is written as a subtraction because 2147483648 does not fit an int literal.
  ZORVCONVERT_IntValueConvertJson(1, -2147483647 - 1, out, sizeof out);
  EXPECT_STREQ(out, "{\"Error\":-2147483648}\n");
  std::memset(out, '#', sizeof out);
  // An unknown type returns 0 and leaves the buffer as it was.
  EXPECT_EQ(ZORVCONVERT_IntValueConvertJson(5, 7, out, sizeof out), 0);
  EXPECT_EQ(std::string(out, sizeof out), std::string(sizeof out, '#'));
}

// For a successful row the text is only the beginning of the output, up to where "Original"
// follows in key order. Keys sorting after it are not covered by the table.
struct TachoRow {
  const char* name;
  const char* hex;   // command word and frame
  const char* json;  // without "Original", which is checked separately; nullptr: same as for an error
};

TEST(TachographConvertJson, Table) {
  // In each row the command word comes first and the frame follows, with a big-endian length in
  // bytes 4 and 5 and the data from byte 7. The real-time row has length 00 06 and one byte more,
  // which does not affect the time. Malformed data gives error 1 for some commands and 0 for
  // others.
  const TachoRow rows[] = {
      {"seven bytes", "02 55 7A 02 00 00 00", "{\"Error\":2}\n"},
      {"unknown command word", "0A 55 7A 0A 00 01 00 00", "{\"Error\":1}\n"},
      {"command word read signed", "81 55 7A 81 00 01 00 00", "{\"Error\":1}\n"},
      {"first group too short", "01 55 7A 01 00 14 00" " 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       "{\"Error\":1}\n"},
      {"second group too short", "05 55 7A 05 00 05 00 25 01 31 08 30", "{\"Error\":0}\n"},
      {"length past the input", "02 55 7A 02 00 07 00 25 01 31 23 59 58", "{\"Error\":1}\n"},
      {"second group, length past the input", "07 55 7A 07 00 10 00 25 01 31 23 59 58 10 20", "{\"Error\":0}\n"},
      {"driver", "01 55 7A 01 00 15 00 01 02 03 41 42 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00",
       R"({"GCP":"AB","GDI":66051,)"},
      {"real time", "02 55 7A 02 00 06 00 25 01 31 23 59 58 FF", R"({"DTM":"2025-01-31 23:59:58",)"},
      {"mileage", "03 55 7A 03 00 08 00 00 01 2C 25 01 31 08 30", R"({"DTM":"2025-01-31 08:30:00","MILE":300,)"},
      {"mileage, command 8", "08 55 7A 08 00 08 00 00 01 2C 25 01 31 08 30",
       R"({"DTM":"2025-01-31 08:30:00","MILE":300,)"},
      {"pulse factor", "04 55 7A 04 00 03 00 00 0E 10", R"({"FEA":3600,)"},
      {"speeds", "05 55 7A 05 00 0C 00 25 01 31 08 30 3C 25 01 31 08 31 FF",
       R"({"Item":[{"DTM":"2025-01-31 08:30:00","SPD":60},{"DTM":"2025-01-31 08:31:00","SPD":255}],)"},
      {"speeds, command 9", "09 55 7A 09 00 06 00 25 01 31 08 30 3C",
       R"({"Item":[{"DTM":"2025-01-31 08:30:00","SPD":60}],)"},
      {"vehicle, plate in GBK",
       "06 55 7A 06 00 29 00 4C 46 56 32 41 32 31 4B 30 41 33 31 32 33 34 35 36 D4 C1 42 31 32 33 34 35 00 00 00 00 "
       "62 75 73 00 00 00 00 00 00 00 00 00",
       R"({"CARID":"粤B12345",)"},
      {"invalid GBK becomes U+FFFD",
       "06 55 7A 06 00 29 00 56 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 FF 41 00 00 00 00 00 00 00 00 00 00 "
       "42 00 00 00 00 00 00 00 00 00 00 00",
       "{\"CARID\":\"\xEF\xBF\xBD" "A\","},
      {"accident speeds", "07 55 7A 07 00 0A 00 25 01 31 23 59 58 10 01 20 02",
       R"({"DTM":"2025-01-31 23:59:58","Item":[{"SIN":1,"SPD":16},{"SIN":2,"SPD":32}],)"},
      {"driving intervals after a short licence",
       "11 55 7A 11 00 1C 00 31 32 33 34 35 36 37 38 39 30 31 32 33 34 35 00 00 00 25 01 31 08 00 25 01 31 12 30",
       R"({"GDI":"123456789012345","Item":[{"BTM":"2025-01-31 08:00:00","ETM":"2025-01-31 12:30:00"}],)"},
  };
  for (const TachoRow& row : rows) {
    // Names the row in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(row.name);
    const std::vector<BYTE> data = Bytes(row.hex);
    const std::string text = Tachograph(data);
    // The eight characters compared are {"Error" with its quotes. Error texts are checked whole,
    // and the others by their beginning, the hexadecimal copy and the closing line feed.
    if (std::strncmp(row.json, "{\"Error\"", 8) == 0) {
      EXPECT_EQ(text, row.json);
    } else {
      EXPECT_EQ(text.substr(0, std::strlen(row.json)), row.json) << text;
      // The copy covers the complete input, including the command word and bytes past the stated
      // length.
      EXPECT_NE(text.find("\"Original\":\"" + HexText(data) + "\""), std::string::npos) << text;
      EXPECT_EQ(text.back(), '\n');
    }
  }
}

TEST(TachographConvertJson, VehicleTextsAndLists) {
  std::vector<BYTE> vehicle = Bytes(
      "06 55 7A 06 00 29 00 4C 46 56 32 41 32 31 4B 30 41 33 31 32 33 34 35 36 D4 C1 42 31 32 33 34 35 00 00 00 00 "
      "62 75 73 00 00 00 00 00 00 00 00 00");
  // The 41 data bytes split into 17 for VIN, 12 for CARID and 12 for SORT, and the zero padding
  // does not reach the output. The comparison is complete, so it also covers the keys after
  // "Original".
  EXPECT_EQ(Tachograph(vehicle), R"({"CARID":"粤B12345","Original":")" + HexText(vehicle) +
                                     R"(","SORT":"bus","VIN":"LFV2A21K0A3123456"})" + "\n");

  // 130 bytes of speeds hold 21 entries; 20 are taken.
  std::vector<BYTE> speeds = Bytes("05 55 7A 05 00 82 00");
  // An entry takes six bytes, so 130 bytes make 21 entries with four left over. The filler 0x11
  // consists of valid decimal digits in each time byte.
  speeds.resize(speeds.size() + 130, 0x11);
  const std::string text = Tachograph(speeds);
  int entries = 0;
  // The quotes are part of the search, and the hexadecimal copy contains none, so only real keys
  // are counted.
  for (std::size_t p = text.find("\"SPD\""); p != std::string::npos; p = text.find("\"SPD\"", p + 1)) ++entries;
  EXPECT_EQ(entries, 20);

  // Only the first 256 input bytes appear as hexadecimal.
  std::vector<BYTE> longer = Bytes("04 55 7A 04 00 03 00 00 0E 10");
  // The stated length stays 3, so the 290 added bytes change only the copy and FEA remains 3600
  // (0x0E10).
  longer.resize(300, 0xAB);
  const std::vector<BYTE> first(longer.begin(), longer.begin() + 256);
  EXPECT_EQ(Tachograph(longer), R"({"FEA":3600,"Original":")" + HexText(first) + "\"}\n");
}

TEST(MediaConvertJson, Records) {
  // 35-byte records: id, type, channel, event, 28-byte position block ending in the time.
  std::vector<BYTE> two(70, 0);
  // The two records differ only in id and seconds, which shows that each is read from its own 35
  // bytes.
  for (int r = 0; r < 2; ++r) {
    BYTE* p = two.data() + 35 * r;
    // The last of the four id bytes, so the big-endian ids are 1 and 2.
    p[3] = static_cast<BYTE>(r + 1);
    p[4] = 0x80;  // signed: -128
    p[5] = 2;
    p[6] = 3;
    const BYTE time[6] = {0x25, 0x01, 0x31, 0x23, 0x59, static_cast<BYTE>(0x50 + r)};
    // The id takes 4 bytes, and the time fills the last six of the 31 after it, at offsets 25 to
    // 30. Its digits are packed decimal, so 0x50 and 0x51 are seconds 50 and 51.
    std::memcpy(p + 4 + 25, time, 6);
  }
  EXPECT_EQ(Media(2, two),
            R"({"Item":[{"CHID":2,"DTM":"2025-01-31 23:59:50","EVCO":3,"MDID":1,"METY":-128},)"
            R"({"CHID":2,"DTM":"2025-01-31 23:59:51","EVCO":3,"MDID":2,"METY":-128}]})"
            "\n");

  // 31-byte records carry no id.
  std::vector<BYTE> plain(62, 0);
  // Without an id the type is the first byte of a record, and MDID is reported as 0.
  plain[0] = 1;
  plain[31] = 2;
  // Offset 25 is the year, so 0x24 becomes 2024. The zero month and day are passed on as 00, not
  // refused.
  plain[31 + 25] = 0x24;
  EXPECT_EQ(Media(2, plain),
            R"({"Item":[{"CHID":0,"DTM":"2000-00-00 00:00:00","EVCO":0,"MDID":0,"METY":1},)"
            R"({"CHID":0,"DTM":"2024-00-00 00:00:00","EVCO":0,"MDID":0,"METY":2}]})"
            "\n");

  // The count decides: zero or a negative number gives null even though records are present.
  EXPECT_EQ(Media(0, two), "null\n");
  EXPECT_EQ(Media(-1, two), "null\n");
  // Only records wholly inside the data: three announced, two present.
  EXPECT_EQ(Media(3, plain), Media(2, plain));
  // 30 bytes are one short of the smaller record, so there is nothing to list and the result is
  // null, not an empty list.
  EXPECT_EQ(Media(3, std::vector<BYTE>(30, 0)), "null\n");
}

}  // namespace
