/*
 * Picks header blocks, named lines and URLs out of RTSP-style text and writes one binary
 * interleave head. RTSP_FindHeaderEnd works on counted bytes; the other searches stop at a zero
 * byte, so their text must be terminated. Values and URLs are returned as pointers into the
 * caller's text and last only as long as it does.
 */
#include "protocols/RtspText.h"

#include <cstring>
#include <string_view>

namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool BeginsNoCase(const char* text, const char* name, int nameLength) {
  // The zero byte is tested first, so a line shorter than the name is never read past its end.
  for (int i = 0; i < nameLength; ++i)
    if (text[i] == '\0' || Lower(text[i]) != Lower(name[i])) return false;
  return true;
}

}  // namespace

bool RTSP_FindHeaderEnd(const char* bytes, int count, int* length) {
  if (bytes == nullptr) return false;
  for (int i = 0; i + 4 <= count; ++i) {
    if (std::memcmp(bytes + i, "\r\n\r\n", 4) == 0) {
      if (length != nullptr) *length = i + 4;
      return true;
    }
  }
  return false;
}

int RTSP_GetHeaderField(const char* text, const char* name, int nameLength, const char** value, int* valueLength) {
  if (text == nullptr || name == nullptr || nameLength <= 0) return 0;
  // The first matching line wins. An empty line does not end the search, so text behind the header
  // block is looked through too.
  for (const char* line = text; line != nullptr; line = RTSP_NextLine(line)) {
    if (!BeginsNoCase(line, name, nameLength)) continue;
    // The name should include its colon: on "CSeq: 5", "CSeq:" yields "5" but "CSeq" yields ": 5".
    const char* v = line + nameLength;
    while (*v == ' ' || *v == '\t') ++v;
    const char* e = v;
    while (*e != '\0' && *e != '\r' && *e != '\n') ++e;
    if (value != nullptr) *value = v;
    if (valueLength != nullptr) *valueLength = static_cast<int>(e - v);
    return 1;
  }
  return 0;
}

const char* RTSP_NextLine(const char* text) {
  if (text == nullptr) return nullptr;
  const char* p = text;
  while (*p != '\0' && *p != '\r' && *p != '\n') ++p;
  if (*p == '\0') return nullptr;
  // CR LF is taken as one line end; otherwise the LF would count as an empty line of its own.
  if (*p == '\r' && p[1] == '\n')
    p += 2;
  else
    ++p;
  return *p != '\0' ? p : nullptr;
}

const char* RTSP_FindUrl(const char* text, int* length) {
  if (text == nullptr) return nullptr;
  const char* url = std::strstr(text, "rtsp:");
  if (url == nullptr) return nullptr;
  const std::size_t n = std::strcspn(url, " \t\r\n");
  if (length != nullptr) *length = static_cast<int>(n);
  return url;
}

int RTSP_WriteInterleaveHead(BYTE* buffer, int channel, int length) {
  if (buffer == nullptr) return 0;
  buffer[0] = '$';
  buffer[1] = static_cast<BYTE>(channel);
  buffer[2] = 0;
  buffer[3] = 0;
  // Only the low 16 bits of the length are kept: 300 is written as 1, 44.
  buffer[4] = static_cast<BYTE>(length >> 8);
  buffer[5] = static_cast<BYTE>(length);
  buffer[6] = 0;
  buffer[7] = 0;
  return RTSP_YD_INTERLEAVE_HEAD_LEN;
}
