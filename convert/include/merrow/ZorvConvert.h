// libmerrow: JSON commands to JT/T 808 downlink message bodies, and device data back to JSON.
// Stateless; every export may be entered from any number of threads at once.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>

#include "compat/Platform.h"

// The caller hands ZORVCONVERT_JsonConvert808 a zero-filled buffer of this many bytes, and the
// reverse converters a text buffer of the same size.
inline constexpr int kZorvConvertBodyCapacity = 2048;
// A JT/T 808 body length field holds 10 bits: no body longer than this is ever produced.
inline constexpr int kZorvConvertMaxBody = 1023;

// Where a vehicle is and what state it is in, as every signalling parser reports it. It crosses
// the boundary between the device library and this one, so its layout is fixed: 72 bytes,
// little-endian, no padding. Zero-filled before a parser fills it.
struct VehicleState {
  std::uint32_t dateTime;   // packed: year-2000 (bits 0-5), month (6-9), day (10-14),
                            // hour (15-19), minute (20-25), second (26-31); device local time
  std::uint32_t speedFuel;  // speed 0.1 km/h (bits 0-13), fuel 0.01 litre (bits 14-31)
  std::int32_t mileage;     // metres
  std::uint32_t courseMap;  // course (0-8), mapType (9-11), netType (12-15), tachoSpeed (16-29)
  std::uint32_t status;
  std::uint32_t status2;
  std::uint32_t ioStatus;
  std::uint32_t alarmBits;
  std::int16_t temperature[4];
  std::int32_t longitude;  // millionths of a degree, east positive
  std::int32_t latitude;   // millionths of a degree, north positive
  std::int32_t altitude;   // metres
  std::int32_t ptValue;
  std::int32_t mapLongitude;
  std::int32_t mapLatitude;
  std::uint32_t auxValues1;  // two 12-bit values (bits 0-11, 12-23)
  std::uint32_t auxValues2;

  constexpr std::uint32_t speed() const { return speedFuel & 0x3FFFu; }
  constexpr std::uint32_t fuel() const { return speedFuel >> 14; }
  constexpr std::uint32_t course() const { return courseMap & 0x1FFu; }
  constexpr std::uint32_t mapType() const { return (courseMap >> 9) & 0x7u; }
  constexpr std::uint32_t netType() const { return (courseMap >> 12) & 0xFu; }
  constexpr std::uint32_t tachoSpeed() const { return (courseMap >> 16) & 0x3FFFu; }

  // Setters keep each value to its bits, as the parsers' "kept to n bits" asks.
  constexpr void setSpeed(std::uint32_t v) { speedFuel = (speedFuel & ~0x3FFFu) | (v & 0x3FFFu); }
  constexpr void setFuel(std::uint32_t v) { speedFuel = (speedFuel & 0x3FFFu) | (v << 14); }
  constexpr void setCourse(std::uint32_t v) { courseMap = (courseMap & ~0x1FFu) | (v & 0x1FFu); }
  constexpr void setMapType(std::uint32_t v) {
    courseMap = (courseMap & ~(0x7u << 9)) | ((v & 0x7u) << 9);
  }
  constexpr void setNetType(std::uint32_t v) {
    courseMap = (courseMap & ~(0xFu << 12)) | ((v & 0xFu) << 12);
  }
  constexpr void setTachoSpeed(std::uint32_t v) {
    courseMap = (courseMap & ~(0x3FFFu << 16)) | ((v & 0x3FFFu) << 16);
  }
};

static_assert(std::endian::native == std::endian::little);
static_assert(sizeof(VehicleState) == 72);
static_assert(offsetof(VehicleState, dateTime) == 0);
static_assert(offsetof(VehicleState, speedFuel) == 4);
static_assert(offsetof(VehicleState, mileage) == 8);
static_assert(offsetof(VehicleState, courseMap) == 12);
static_assert(offsetof(VehicleState, status) == 16);
static_assert(offsetof(VehicleState, status2) == 20);
static_assert(offsetof(VehicleState, ioStatus) == 24);
static_assert(offsetof(VehicleState, alarmBits) == 28);
static_assert(offsetof(VehicleState, temperature) == 32);
static_assert(offsetof(VehicleState, longitude) == 40);
static_assert(offsetof(VehicleState, latitude) == 44);
static_assert(offsetof(VehicleState, altitude) == 48);
static_assert(offsetof(VehicleState, ptValue) == 52);
static_assert(offsetof(VehicleState, mapLongitude) == 56);
static_assert(offsetof(VehicleState, mapLatitude) == 60);
static_assert(offsetof(VehicleState, auxValues1) == 64);
static_assert(offsetof(VehicleState, auxValues2) == 68);

// JSON command -> body of JT/T 808 message `msgId`, written from body[0]; *position receives the
// body length. 0 on success; 1 for text that is not JSON (position untouched), an unknown id, a
// missing or wrongly typed required key, or a body that would not fit a JT/T 808 message.
OSTREL_API int WINAPI ZORVCONVERT_JsonConvert808(int msgId, const char* json, BYTE* body,
                                                 int* position) noexcept;

// The reverse converters always return 0 and leave a terminated JSON text (or an error text) in
// `out`; a size below 2 writes nothing.
OSTREL_API int WINAPI ZORVCONVERT_VehiStateConvertJson(const VehicleState* state, char* out,
                                                       int size) noexcept;
// type 1: {"Error":value}; type 2: {"ASR":value}; other types write nothing.
OSTREL_API int WINAPI ZORVCONVERT_IntValueConvertJson(int type, int value, char* out,
                                                      int size) noexcept;
OSTREL_API int WINAPI ZORVCONVERT_TachographConvertJson(const BYTE* data, int length, char* out,
                                                        int size) noexcept;
OSTREL_API int WINAPI ZORVCONVERT_MediaConvertJson(int count, const BYTE* records, int totalLength,
                                                   char* out, int size) noexcept;
