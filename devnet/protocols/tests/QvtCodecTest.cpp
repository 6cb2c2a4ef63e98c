// The qvt/YD text framing, the YD packet head, the Unimv answer and the RTSP text helpers: tables of
// texts and the positions or bytes each must give.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "protocols/QvtCodec.h"
#include "protocols/RtspText.h"
#include "protocols/SignParseUnimv.h"
#include "protocols/SignParseYD.h"

namespace {

// The pointer goes into the string without a copy, so the string must outlive its use. A temporary
// made in the call itself lasts until the end of that full expression.
const BYTE* Bytes(const std::string& s) { return reinterpret_cast<const BYTE*>(s.data()); }
int Len(const std::string& s) { return static_cast<int>(s.size()); }

TEST(QvtCodec, SearchFindsThePacketEnd) {
  // The positions are the marker, the closing '#' and the first byte after the comma that follows
  // the digits. The length counts from that comma: at 8 with length 27, the '#' is at 35. With
  // length 20 the search lands on 28, where there is no '#', and finds nothing.
  struct Case {
    const char* name;
    std::string data;
    bool found;
    int head, end, body;
  };
  const std::vector<Case> cases = {
      // ",7,V109,dev1,,250131 235959" is 27 bytes: N without and with the '#'.
      {"length without #", "%%dc0027,7,V109,dev1,,250131 235959#", true, 0, 35, 9},
      {"length with #", "%%dc0028,7,V109,dev1,,250131 235959#", true, 0, 35, 9},
      {"garbage before", "xx%%dc0027,7,V109,dev1,,250131 235959#yy", true, 2, 37, 11},
      {"five digits", "%%dc00027,7,V109,dev1,,250131 235959#", true, 0, 36, 10},
      {"two digits", "%%dc27,7,V109,dev1,,250131 235959#", true, 0, 33, 7},
      {"six digits", "%%dc000027,7,V109,dev1,,250131 235959#", false, 0, 0, 0},
      {"length too short", "%%dc0020,7,V109,dev1,,250131 235959#", false, 0, 0, 0},
      {"length past the data", "%%dc0099,7,V109,dev1,,250131 235959#", false, 0, 0, 0},
      {"huge length", "%%dc99999,7#", false, 0, 0, 0},
      {"no comma", "%%dc0027", false, 0, 0, 0},
      {"no digits", "%%dc,#", false, 0, 0, 0},
      {"no marker", "$$dc0027,7,V109,dev1,,250131 235959#", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int head = -1, end = -1, body = -1;
    ASSERT_EQ(QVT_SearchOnePack(Bytes(c.data), Len(c.data), 0, &head, &end, &body), c.found);
    // The zeros in the rows without a packet are fillers, so positions are compared just for found
    // ones.
    if (!c.found) continue;
    EXPECT_EQ(head, c.head);
    EXPECT_EQ(end, c.end);
    EXPECT_EQ(body, c.body);
  }
  // The YD marker is its own; the head splits the fields with the id as sent.
  const std::string yd = "**dc0027,1,v114,DevA,,250131 235959#";
  int head = 0, end = 0, body = 0;
  EXPECT_FALSE(QVT_SearchOnePack(Bytes(yd), Len(yd), 0, &head, &end, &body));
  ASSERT_TRUE(YD_SearchOnePack(Bytes(yd), Len(yd), 0, &head, &end, &body));
  NetFieldList fields;
  std::string id;
  char letter = 0;
  int number = 0;
  // The end passed is the offset of the '#', which keeps it out of the last field. Field 1 is
  // split into its letter and number, and field 2 is the id.
  ASSERT_TRUE(QVT_ParsePackHead(yd.c_str(), body, end, &fields, &id, &letter, &number));
  EXPECT_EQ(id, "DevA");
  EXPECT_EQ(letter, 'v');
  EXPECT_EQ(number, 114);
  NetFieldList four;
  EXPECT_FALSE(QVT_ParsePackHead("1,V2,x,y", 0, 8, &four, &id, &letter, &number)) << "four fields";
  // The letter was 'v' from the call before, so a refused head also clears it.
  EXPECT_EQ(letter, 0);
}

TEST(QvtCodec, BuildersFinishThePacket) {
  // The third member of SYSTEMTIME is the day of the week, so 5 is Friday and 31 is the day of the
  // month.
  const SYSTEMTIME t{2025, 1, 5, 31, 23, 59, 59, 0};
  BYTE out[256];
  // The builder writes the length without the '#': the 27 bytes from the first comma to the end of
  // the time. The whole packet is 8 + 27 + 1 = 36 bytes, so a capacity of 30 gives 0.
  const int n = QVT_BuildCommand(out, sizeof out, 0, 500, "dev1", "", nullptr, 0, t);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)),
            "%%dc0027,0,C500,dev1,,250131 235959#");
  EXPECT_EQ(QVT_BuildCommand(out, 30, 0, 500, "dev1", "", nullptr, 0, t), 0) << "capacity";

  const std::string request = "%%dc0033,12,V121,dev1,x,250131 235959,1#";
  NetFieldList fields;
  NetSplitFields(request.c_str(), 9, Len(request) - 1, &fields);
  const std::string key = "K9";
  const int r = QVT_BuildResponse(request.c_str(), fields, out, sizeof out, 0, Bytes(key), Len(key));
  const std::string reply(reinterpret_cast<char*>(out), static_cast<std::size_t>(r));
  ASSERT_GT(r, 0);
  int head = 0, end = 0, body = 0;
  // The builder is given no time for the reply's own head, so the text cannot be compared whole.
  // The search checks the length and the '#', and the pieces on both sides of that time are
  // compared apart.
  ASSERT_TRUE(QVT_SearchOnePack(out, r, 0, &head, &end, &body));
  EXPECT_EQ(end, r - 1);
  EXPECT_EQ(reply.substr(0, 4), "%%dc");
  EXPECT_EQ(reply.substr(8, 17), ",12,C100,dev1,x,2") << reply;
  EXPECT_EQ(reply.substr(reply.size() - 25), ",V121,250131 235959,0,K9#") << reply;
}

TEST(YdPacket, HeadsAndBuilder) {
  BYTE out[64];
  const BYTE payload[3] = {'a', 'b', 'c'};
  // The head is 20 bytes: the kind in byte 0, the sixth argument at 12 and the payload length at
  // 16, low byte first. With 3 bytes of payload that makes 23.
  ASSERT_EQ(YD_BuildPacket(out, sizeof out, 1, 0, 0, 7, payload, 3), 23);
  const BYTE expect[23] = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(std::memcmp(out, expect, 23), 0);
  EXPECT_EQ(YD_BuildPacket(out, 22, 1, 0, 0, 0, payload, 3), 0) << "capacity";
  EXPECT_TRUE(YD_IsSignalHead(out, 23));
  EXPECT_FALSE(YD_IsSignalHead(out, 22)) << "payload not all there";
  EXPECT_FALSE(YD_IsMediaHead(out, 23));
  out[0] = 3;
  EXPECT_TRUE(YD_IsMediaHead(out, 23));
  // A length near 2^32 does not wrap into "whole".
  YD_BuildPacket(out, sizeof out, 1, 0, 0, 0, nullptr, 0);
  out[16] = 0xF0, out[17] = out[18] = out[19] = 0xFF;
  // The length reads 0xFFFFFFF0. Added to the 20 bytes of the head in 32 bits it would wrap to 4,
  // and the packet would pass as complete.
  EXPECT_FALSE(YD_IsSignalHead(out, 20));
}

TEST(UnimvResponse, Layout) {
  BYTE out[256];
  const std::string body = "b=1";
  int n = UNIMV_BuildResponse("7", "s1", "application/servers", Bytes(body), Len(body), out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)),
            "RTSP/1.0 200 OK\r\nCSeq: 7\r\nSession: s1\r\nContent-Type: application/servers\r\n"
            "Content-Length: 3\r\n\r\nb=1");
  // Without a body both content lines are left out and the blank line still ends the head.
  n = UNIMV_BuildResponse("8", "s1", {}, nullptr, 0, out, sizeof out);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n)),
            "RTSP/1.0 200 OK\r\nCSeq: 8\r\nSession: s1\r\n\r\n");
  // This reply takes 17 + 9 + 13 + 2 = 41 bytes, one more than the capacity given.
  EXPECT_EQ(UNIMV_BuildResponse("8", "s1", {}, nullptr, 0, out, 40), 0) << "capacity";
  EXPECT_TRUE(UNIMV_IsHead(Bytes("ANNOUNCE rtsp://x"), 17));
  EXPECT_FALSE(UNIMV_IsHead(Bytes("ANNOUNC"), 7));
}

TEST(RtspText, Helpers) {
  int length = 0;
  EXPECT_TRUE(RTSP_FindHeaderEnd("A\r\nB: 1\r\n\r\nbody", 15, &length));
  // The length includes the blank line, so it is also the offset of the body.
  EXPECT_EQ(length, 11);
  EXPECT_FALSE(RTSP_FindHeaderEnd("A\r\nB: 1\r\n\r", 10, &length));
  EXPECT_FALSE(RTSP_FindHeaderEnd("A\n\nB", 4, &length)) << "only CR LF CR LF ends a block";

  struct Field {
    const char* text;
    const char* name;
    int found;
    const char* value;
  };
  const std::vector<Field> fields = {
      {"CSeq: 7\r\nX: 1\r\n", "CSeq:", 1, "7"},                  // the first line
      {"ANNOUNCE x\r\ncseq:\t \t12\r\n", "CSeq:", 1, "12"},      // any case, blanks and tabs
      {"A\rSession: s1\rB", "Session:", 1, "s1"},                // CR ends
      {"A\nSession: s1\nB", "Session:", 1, "s1"},                // LF ends
      {"A\r\nSession: s1", "Session:", 1, "s1"},                 // the text's end
      {"A\r\nX-Session: s1\r\n", "Session:", 0, nullptr},        // only at a line start
      {"A\r\nSessio", "Session:", 0, nullptr},
  };
  for (const Field& f : fields) {
    SCOPED_TRACE(f.text);
    const char* value = nullptr;
    int n = -1;
    ASSERT_EQ(RTSP_GetHeaderField(f.text, f.name, static_cast<int>(std::strlen(f.name)), &value, &n), f.found);
    if (f.found != 0) {
      // The value is a pointer into the text with a length and has no terminating zero of its own.
      EXPECT_EQ(std::string(value, static_cast<std::size_t>(n)), f.value);
    }
  }

  // CR LF, LF and CR each end a line, and CR LF counts as one end. The result is null when no line
  // follows, even after a final line end.
  const char* text = "a\r\nb\nc\rd";
  const char* line = RTSP_NextLine(text);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(*line, 'b');
  line = RTSP_NextLine(line);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(*line, 'c');
  line = RTSP_NextLine(line);
  ASSERT_NE(line, nullptr);
  EXPECT_EQ(*line, 'd');
  EXPECT_EQ(RTSP_NextLine(line), nullptr);
  EXPECT_EQ(RTSP_NextLine("a\r\n"), nullptr);

  const char* announce = "ANNOUNCE rtsp://10.0.0.1:554/live RTSP/1.0\r\n";
  const char* url = RTSP_FindUrl(announce, &length);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(std::string(url, static_cast<std::size_t>(length)), "rtsp://10.0.0.1:554/live");
  url = RTSP_FindUrl("x rtsp://h/a", &length);
  ASSERT_NE(url, nullptr);
  EXPECT_EQ(std::string(url, static_cast<std::size_t>(length)), "rtsp://h/a");
  EXPECT_EQ(RTSP_FindUrl("ANNOUNCE http://h/a RTSP/1.0", &length), nullptr);

  BYTE head[8];
  ASSERT_EQ(RTSP_WriteInterleaveHead(head, 0, 21), 8);
  // The length 21 is in bytes 4 and 5, high byte first, unlike the YD head.
  const BYTE expect[8] = {'$', 0, 0, 0, 0x00, 0x15, 0x00, 0x00};
  EXPECT_EQ(std::memcmp(head, expect, 8), 0);
}

}  // namespace
