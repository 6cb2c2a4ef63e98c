// The window messages the program's windows pass each other: their numbers, and the value each one
// carries as its payload where it carries more than its two parameters. A payload travels with the
// message and goes with it (nothing to free by hand, nothing borrowed): a sender may reuse what it
// sent at once.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "reader/BrinnApi.h"
#include "shell/Panes.h"

inline constexpr std::uint32_t WM_USER = 0x0400;

// The platform's own messages that the windows also pass on.
inline constexpr std::uint32_t WM_CLOSE = 0x0010;
inline constexpr std::uint32_t WM_KEYDOWN = 0x0100;
inline constexpr std::uint32_t WM_COMMAND = 0x0111;
inline constexpr std::uint32_t WM_MOUSEMOVE = 0x0200;
inline constexpr std::uint32_t WM_LBUTTONDOWN = 0x0201;
inline constexpr std::uint32_t WM_LBUTTONUP = 0x0202;
inline constexpr std::uint32_t WM_MOUSEWHEEL = 0x020A;
// The button and key flags of a mouse message's wparam.
inline constexpr std::uintptr_t MK_LBUTTON = 0x0001;
inline constexpr std::uintptr_t MK_RBUTTON = 0x0002;
inline constexpr std::uintptr_t MK_SHIFT = 0x0004;
inline constexpr std::uintptr_t MK_CONTROL = 0x0008;
inline constexpr std::uintptr_t MK_MBUTTON = 0x0010;

// A point in a parameter: y in the high and x in the low 16 bits, each signed (a screen point left of
// or above the first screen is negative).
inline std::intptr_t PointParam(int x, int y) {
  return static_cast<std::intptr_t>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(y)) << 16 |
                                    static_cast<std::uint16_t>(x));
}
inline int PointParamX(std::intptr_t value) { return static_cast<std::int16_t>(value & 0xFFFF); }
inline int PointParamY(std::intptr_t value) { return static_cast<std::int16_t>((value >> 16) & 0xFFFF); }

// X(name, number)
#define OSTREL_WINDOW_MESSAGES(X)               \
  X(WM_PICKER_CLICK, WM_USER + 2012)            \
  X(WM_PICKER_DRAG, WM_USER + 2013)             \
  X(WM_CONVERT_PROGRESS, WM_USER + 4096)        \
  X(WM_INFO_GPS, WM_USER + 4102)                \
  X(WM_INFO_STATUS, WM_USER + 4103)             \
  X(WM_INFO_SENSOR, WM_USER + 4104)             \
  X(WM_VIEW_CLICK, WM_USER + 4130)              \
  X(WM_OPEN_FILE_GROUP, WM_USER + 4139)         \
  X(WM_PLAY_SELECTED, WM_USER + 4141)           \
  X(WM_CAPTURE_PICTURE, WM_USER + 4151)         \
  X(WM_SEPARATE_DONE, WM_USER + 4152)           \
  X(WM_SEPARATE_CLOSED, WM_USER + 4153)         \
  X(WM_SEPARATE_CANCELLED, WM_USER + 4154)      \
  X(WM_PLAY_STATE, WM_USER + 4155)              \
  X(WM_MOSAIC_MODE, WM_USER + 4156)             \
  X(WM_RESET_ZOOM, WM_USER + 4157)              \
  X(WM_SHORTCUT_KEY, WM_USER + 4158)            \
  X(WM_SLIDER_POS, WM_USER + 8001)              \
  X(WM_THUMB_CLICK, WM_USER + 8192)             \
  X(WM_PLAYBACK_ENDED, WM_USER + 11265)         \
  X(WM_GROUP_OPENED, WM_USER + 12289)           \
  X(WM_INFO_PASS_STATE, WM_USER + 12290)        \
  X(WM_PLAY_AT_TIME, WM_USER + 12293)           \
  X(WM_TIME_CHOSEN, WM_USER + 12294)            \
  X(WM_RESET_TIMEBAR, WM_USER + 12295)          \
  X(WM_CHANNEL_ENDED, WM_USER + 12296)          \
  X(WM_FILE_INFO_READY, WM_USER + 12297)        \
  X(WM_CONVERT_STARTED, WM_USER + 12304)        \
  X(WM_CLEAR_SENSOR, WM_USER + 12305)           \
  X(WM_EVENT_FOUND, WM_USER + 12306)            \
  X(WM_GPS_POINT, WM_USER + 12307)              \
  X(WM_RELAYOUT_VIEWS, WM_USER + 12308)         \
  X(WM_NEXT_GROUP, WM_USER + 12309)             \
  X(WM_PREV_GROUP, WM_USER + 12310)             \
  X(WM_MOSAIC_DRAW_MODE, WM_USER + 12311)       \
  X(WM_ZOOM_MODE, WM_USER + 12312)              \
  X(WM_CLEAR_HIGHLIGHT, WM_USER + 12314)        \
  X(WM_PREVIEW_NOTIFY, WM_USER + 12315)         \
  X(WM_SET_TRACK_DAY, WM_USER + 12316)          \
  X(WM_ZOOM_POINT, WM_USER + 12317)             \
  X(WM_DAY_SELECTED, WM_USER + 12318)           \
  X(WM_SELECT_DAY, WM_USER + 12319)

#define OSTREL_WINDOW_MESSAGE_CONSTANT(name, number) inline constexpr std::uint32_t name = number;
OSTREL_WINDOW_MESSAGES(OSTREL_WINDOW_MESSAGE_CONSTANT)
#undef OSTREL_WINDOW_MESSAGE_CONSTANT

struct WindowMessageName {
  const char* name;
  std::uint32_t number;
};
#define OSTREL_WINDOW_MESSAGE_ENTRY(name, number) {#name, number},
inline constexpr WindowMessageName kAllWindowMessages[] = {OSTREL_WINDOW_MESSAGES(OSTREL_WINDOW_MESSAGE_ENTRY)};
#undef OSTREL_WINDOW_MESSAGE_ENTRY

// --- Payloads ---
// Parameters keep what the message table gives them; where the table gave the address of a record,
// the record is the payload and the parameter is 0.

// WM_INFO_GPS: the GPS part of an information frame and the frame's time (microseconds).
struct GpsInfoPayload {
  _tagBRINNGPSInfo_S record;
  std::int64_t timeUs;
};
// WM_INFO_STATUS: the status part and the frame's time.
struct StatusInfoPayload {
  TerminalStatus status;
  std::int64_t timeUs;
};
// WM_INFO_SENSOR: one acceleration sample and the frame's time.
struct SensorInfoPayload {
  SensorSample sample;
  std::int64_t timeUs;
};

// The payload type of each message that carries one; void for the others.
template <std::uint32_t Number>
struct MessagePayload {
  using type = void;
};
#define OSTREL_MESSAGE_PAYLOAD(number, ...) \
  template <>                              \
  struct MessagePayload<number> {          \
    using type = __VA_ARGS__;              \
  };
OSTREL_MESSAGE_PAYLOAD(WM_INFO_GPS, GpsInfoPayload)
OSTREL_MESSAGE_PAYLOAD(WM_INFO_STATUS, StatusInfoPayload)
OSTREL_MESSAGE_PAYLOAD(WM_INFO_SENSOR, SensorInfoPayload)
// The group to open, or none to close the shown group.
OSTREL_MESSAGE_PAYLOAD(WM_OPEN_FILE_GROUP, std::unique_ptr<FileGroupInfo>)
OSTREL_MESSAGE_PAYLOAD(WM_EVENT_FOUND, EventRecord)
// The GPS record itself: with several points queued, each keeps its own.
OSTREL_MESSAGE_PAYLOAD(WM_GPS_POINT, _tagBRINNGPSInfo_S)
// The opened file's information, or none: the curves are cleared.
OSTREL_MESSAGE_PAYLOAD(WM_FILE_INFO_READY, RecFileInfo)
// Year, month and day count.
OSTREL_MESSAGE_PAYLOAD(WM_SET_TRACK_DAY, SYSTEMTIME)
// For the time page: a day to append, or none.
OSTREL_MESSAGE_PAYLOAD(WM_GROUP_OPENED, DayRecord)
// For the time page: the found recordings, or none.
OSTREL_MESSAGE_PAYLOAD(WM_INFO_PASS_STATE, std::vector<FoundFileRecord>)
#undef OSTREL_MESSAGE_PAYLOAD

template <std::uint32_t Number>
using MessagePayloadType = typename MessagePayload<Number>::type;
