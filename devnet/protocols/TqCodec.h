// The TQ trackers' packets: '*'-headed comma text ending at '#', and binary reports of fixed size
// whose first byte names the kind ('$' 32 bytes, 'X' 32 bytes without device id, 'M' 544 bytes, 'P'
// picture packets of 544 bytes). Binary reports are read as the upper-case hexadecimal text of their
// first 32 bytes. Searches never read past the count they are given. No state.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "compat/Platform.h"
#include "merrow/ZorvConvert.h"
#include "zorvnet/ZorvNet.h"

enum TqKind : int { kTqNone = 0, kTqText = 1, kTqReport = 2, kTqReportNoId = 3, kTqLongReport = 4, kTqPicture = 5 };
inline constexpr int TQ_SHORT_SIZE = 32;
inline constexpr int TQ_LONG_SIZE = 544;
inline constexpr int TQ_PICTURE_DATA = TQ_LONG_SIZE - TQ_SHORT_SIZE;
// The hexadecimal text a binary report is read from.
inline constexpr int TQ_HEX_SIZE = 2 * TQ_SHORT_SIZE;

// The Huffman tables of ITU-T T.81 Annex K.3 (four DHT segments) and its example quantization
// tables at quality 75 (two DQT segments), which the trackers leave out of their pictures.
inline constexpr int TQ_JPEG_TABLES_SIZE = 570;
const std::array<BYTE, TQ_JPEG_TABLES_SIZE>& TQ_JpegTables();

// True when the first byte is a head byte; *kind as above. A 'P' writes a trace line with `logArg`.
bool TQ_PackType(const BYTE* data, int logArg, int* kind);
// The protocol probe: the data begin with a head byte.
bool TQ_IsHead(const BYTE* data, int length);
// The first position within `count` holding a head byte.
bool TQ_SearchHead(const BYTE* data, int count, int* position, int* kind);
// True when a '#' is found; *end just after the last one.
bool TQ_FindLastHash(const BYTE* data, int count, int* end);
// A whole packet: its head, its size and kind. A text packet runs from its '*' to the first '#'
// after it; a binary one needs all its bytes.
bool TQ_SearchOnePack(const BYTE* data, int count, int* position, int* size, int* kind);

// 'hhmmss' and 'DDMMYY' (UTC) as the packed time eight hours later.
DWORD TQ_ParseDateTime(std::string_view hhmmss, std::string_view ddmmyy);
// 'DDMMmmmm' / 'DDDMMmmmm' of a binary report: degrees, minutes and a four-digit minute fraction, in
// millionths of a degree.
std::int32_t TQ_ParseBinCoord(std::string_view text, int degreeDigits);
// The text report's 'DDMM.mmmm' / 'DDDMM.mmmm'; the '.' is optional.
std::int32_t TQ_ParseTextCoord(std::string_view text, int degreeDigits);
// 'sssccc' of a binary report: knots to 0.1 km/h, degrees.
void TQ_ParseSpeedCourse(std::string_view text, DWORD* speed, DWORD* course);
// Knots (any decimal text) to 0.1 km/h, truncated.
DWORD TQ_KnotsToSpeed(std::string_view knots);
// A kind-3 report's ten-digit value as metres.
std::int32_t TQ_ParseMileage(std::string_view digits);
// The status bits that follow from the device's status number (active-low bits).
DWORD TQ_StatusBits(DWORD w);
// True when the last 4 bytes are FF FF FF FF; *dataLength then ends 2 bytes after the first FF D9.
bool TQ_CheckJpegEnd(const BYTE* data, int length, int* dataLength);

// The login block of a TQ device: maker code at byte 0 (when given), the device id at 96 and 136.
void TQ_FillLoginInfo(std::string_view makerCode, std::string_view deviceId, DevLoginInfo* info);
// "*head,000,Lnumber,hhmmss," of the local time, the payload, "#"; its length, or 0 when it would
// not fit the capacity. `deviceId` is not sent.
int TQ_BuildCommand(BYTE* out, int capacity, std::string_view head, std::string_view deviceId, char letter, int number,
                    const BYTE* payload, int payloadLength);
