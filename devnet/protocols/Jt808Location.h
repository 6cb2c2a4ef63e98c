// The JT/T 808 location information: the 28-byte block (alarm word, status word, latitude,
// longitude, altitude, speed, course, BCD time) and the additional items after it, read into the
// system's VehicleState and the extras that alarms carry further.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "compat/Platform.h"
#include "zorvnet/ZorvNet.h"

inline constexpr int kJt808LocationSize = 28;

// The record VehicleStateExDataCB receives: 552 bytes.
struct Jt808StateExData {
  char deviceId[32];
  DWORD dateTime;  // the state's packed date-time
  DWORD kind;      // always 1
  Jt808LocationExtras extras;
  BYTE reserved[512 - sizeof(Jt808LocationExtras)];
};
static_assert(sizeof(Jt808StateExData) == 552);
static_assert(offsetof(Jt808StateExData, dateTime) == 32);
static_assert(offsetof(Jt808StateExData, kind) == 36);
static_assert(offsetof(Jt808StateExData, extras) == 40);

// Zeroes both records and fills them from `body`; false (both left zeroed) when the body is shorter
// than the block. Items are read only within the body: one that runs past it ends the reading, one
// shorter than its value is skipped. `modelVariant` decides how item 0x25's bits are read.
bool JT808_ReadLocation(std::span<const BYTE> body, int modelVariant, VehicleState* state,
                        Jt808LocationExtras* extras);
