/*
 * Translates a JT/T 808 location body into the system's own bit layout. JT808_ReadLocation clears
 * both output records, lets ReadBlock convert the fixed 28 bytes, then walks the id-length-value
 * items behind them. The block has to come first because items build on its result: they OR
 * further bits into status, ioStatus and alarmBits, or replace the signal level that ReadBlock
 * presets.
 */
#include "protocols/Jt808Location.h"

#include <cstring>

#include "protocols/Jt808Codec.h"
#include "service/ByteReader.h"

namespace {

// Bit and Put together move a flag between words: Put(Bit(alarm, 20), 15) turns 0x100000 into
// 0x8000. A clear bit gives 0, so the results can be ORed.
constexpr bool Bit(DWORD word, int n) { return ((word >> n) & 1u) != 0; }
constexpr DWORD Put(bool on, int n) { return on ? 1u << n : 0u; }

// Status bits 10-12: the signal level.
void SetSignalLevel(VehicleState* state, DWORD level) { state->status = (state->status & ~(7u << 10)) | (level << 10); }

DWORD SignalLevel(BYTE strength) {
  if (strength <= 6) return 1;
  if (strength <= 12) return 2;
  if (strength <= 19) return 3;
  if (strength <= 26) return 4;
  return 5;
}

// A decimal amount of litres ("123.45", "000523") as hundredths, truncated.
DWORD LitresToHundredths(std::span<const BYTE> text) {
  DWORD whole = 0;
  DWORD fraction = 0;
  // -1 means no point has been seen; from 0 on it counts the fraction digits, of which two are
  // kept. "7.5" ends with whole 7, fraction 5 and one digit, so the fraction is scaled to 50 and
  // the result is 750.
  int fractionDigits = -1;
  for (BYTE c : text) {
    if (c == '.' && fractionDigits < 0) {
      fractionDigits = 0;
    } else if (c >= '0' && c <= '9') {
      if (fractionDigits < 0) {
        whole = whole * 10 + (c - '0');
      } else if (fractionDigits < 2) {
        fraction = fraction * 10 + (c - '0');
        ++fractionDigits;
      }
    } else {
      break;
    }
  }
  if (fractionDigits == 1) fraction *= 10;
  return whole * 100 + fraction;
}

void ReadBlock(ByteReader& r, VehicleState* s) {
  const DWORD alarm = r.Be32();
  const DWORD status = r.Be32();
  const DWORD latitude = r.Be32();
  const DWORD longitude = r.Be32();
  s->altitude = r.Be16();
  s->setSpeed(r.Be16());
  s->setCourse(r.Be16());
  JT808_BcdToPackedTime(r.Take(6).data(), &s->dateTime);

  // Bits 0 and 1 change places on the way over, and bit 7 is set when alarm bits 4 to 6 are all
  // clear. Bit 13 also needs a speed of 0, so setSpeed has to run before this.
  s->status = Put(Bit(status, 1), 0) | Put(Bit(status, 0), 1) | Put(Bit(alarm, 1), 14) |
              Put(!Bit(alarm, 4) && !Bit(alarm, 5) && !Bit(alarm, 6), 7) |
              Put(s->speed() == 0 && Bit(alarm, 19), 13);
  // A preset that item 0x30 may replace; it must follow the assignment above, which overwrites the
  // whole word.
  SetSignalLevel(s, 3);
  // Negated as unsigned: a hostile 0x80000000 stays itself instead of overflowing.
  s->latitude = static_cast<std::int32_t>(Bit(status, 2) ? 0u - latitude : latitude);
  s->longitude = static_cast<std::int32_t>(Bit(status, 3) ? 0u - longitude : longitude);
  s->ioStatus = Put(Bit(status, 4), 20) | Put(Bit(status, 5), 21) | Put(Bit(status, 10), 22) |
                Put(Bit(status, 11), 23) | Put(Bit(status, 12), 24);
  s->status2 = Put(Bit(alarm, 7), 15) | Put(Bit(alarm, 8), 16);
  // Alarm bit 1 is absent here because it went to status bit 14, and bit 4 of the result stays
  // clear for item 0x11.
  DWORD bits = Put(Bit(alarm, 0), 3);
  for (int a = 2; a <= 6; ++a) bits |= Put(Bit(alarm, a), a + 3);      // A2-A6 -> 5-9
  for (int a = 9; a <= 11; ++a) bits |= Put(Bit(alarm, a), a + 1);     // A9-A11 -> 10-12
  for (int a = 18; a <= 19; ++a) bits |= Put(Bit(alarm, a), a - 5);    // A18-A19 -> 13-14
  for (int a = 20; a <= 29; ++a) bits |= Put(Bit(alarm, a), a - 5);    // A20-A29 -> 15-24
  s->alarmBits = bits;
}

}  // namespace

bool JT808_ReadLocation(std::span<const BYTE> body, int modelVariant, VehicleState* state,
                        Jt808LocationExtras* extras) {
  std::memset(state, 0, sizeof *state);
  std::memset(extras, 0, sizeof *extras);
  if (body.size() < static_cast<std::size_t>(kJt808LocationSize)) return false;
  ByteReader r(body);
  ReadBlock(r, state);
  const bool overSpeed = Bit(state->status, 14);

  bool videoBits = false;
  while (r.Left() >= 2) {
    const BYTE id = r.U8();
    const BYTE length = r.U8();
    const std::span<const BYTE> value = r.Take(length);
    if (value.size() != length) break;  // runs past the body
    // A separate reader for the value keeps `r` at the next item even when a case reads less than
    // the item's length.
    ByteReader v(value);
    auto has = [&](std::size_t n) { return value.size() >= n; };
    switch (id) {
      case 0x01:
        if (has(4)) state->mileage = static_cast<std::int32_t>(v.Be32() * 100u);
        break;
      case 0x02:
        if (has(2)) state->setFuel(v.Be16() * 10u);
        break;
      case 0x03:
        if (has(2)) state->setTachoSpeed(v.Be16());
        break;
      case 0x11: {
        if (!has(1)) break;
        const BYTE type = v.U8();
        // Type 0 needs no area id, so one byte is enough; neither the flag nor the alarm bit is
        // set for it.
        if (type == 0) {
          extras->overSpeedType = 0;
          break;
        }
        if (!has(5)) break;
        extras->overSpeedType = type;
        extras->overSpeedAreaId = v.Be32();
        extras->flags |= Jt808LocationExtras::kOverSpeed;
        state->alarmBits |= Put(overSpeed, 4);
        break;
      }
      case 0x12:
        if (!has(6)) break;
        extras->areaType = v.U8();
        extras->areaId = v.Be32();
        extras->areaDirection = v.U8();
        extras->flags |= Jt808LocationExtras::kAreaEntryExit;
        break;
      case 0x13:
        if (!has(7)) break;
        extras->sectionId = v.Be32();
        extras->drivingTime = v.Be16();
        extras->sectionResult = v.U8();
        extras->flags |= Jt808LocationExtras::kSectionTime;
        break;
      case 0x14: {
        if (!has(4)) break;
        videoBits = true;
        state->status |= Put(!Bit(v.Be32(), 1), 8);
        break;
      }
      case 0x25: {
        if (!has(4)) break;
        videoBits = true;
        const DWORD signal = v.Be32();
        const int cameraBit = modelVariant == 1 ? 19 : 22;
        const int storageBit = modelVariant == 1 ? 20 : 19;
        state->status |= Put(true, 28) | Put(!Bit(signal, cameraBit), 8) | Put(!Bit(signal, storageBit), 29);
        // The top byte lands in ioStatus bits 0-7; item 0xE1 fills bits 8-15 and the block bits
        // 20-24, so the three do not collide.
        state->ioStatus |= signal >> 24;
        break;
      }
      case 0x30:
        if (has(1)) SetSignalLevel(state, SignalLevel(v.U8()));
        break;
      case 0xE1:
        if (has(4)) state->ioStatus |= (v.Be32() & 0xFFu) << 8;
        break;
      case 0xEB: {
        if (!has(10)) break;
        const WORD first = v.Be16();
        const WORD second = v.Be16();
        if (first == 8 && second == 0x23) state->setFuel(LitresToHundredths(v.Take(6)));
        break;
      }
      default: break;  // unknown items are skipped by their length
    }
  }
  // Defaults for a body in which neither item 0x14 nor item 0x25 was long enough to be read.
  if (!videoBits) state->status |= Put(true, 8) | Put(true, 31);
  return true;
}
