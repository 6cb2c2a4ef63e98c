// The voice codec layer: decodes the voice frames of recorder audio (a 4-byte header, then the
// coded payload) into 16-bit PCM at 8 kHz. Modes:
//   1, 2       G.711 A-law, µ-law
//   3, 35      IMA/DVI ADPCM, low nibble first / high nibble first
//   4..7       G.726 at 16, 24, 32, 40 kbit/s, codewords packed from the most significant bit
//   36..39     the same, packed from the least significant bit
#pragma once

#include <cstdint>

// Smallest state block each mode needs; callers keep one block per decoder.
constexpr int HI_VOICE_STATE_G711 = 8;
constexpr int HI_VOICE_STATE_ADPCM = 16;
constexpr int HI_VOICE_STATE_G726 = 128;

// Bytes in front of a voice frame's payload: 00 01, the payload length in 16-bit words, a spare byte.
constexpr int HI_VOICE_HEADER_BYTES = 4;

// Length of the voice frame that starts at `frame`, or 0 when fewer than 4 bytes are there.
int HI_VOICE_FrameBytes(const std::uint8_t* frame, int available);

// Sets the state block up for `mode`, releasing what an earlier reset of the same block held.
// The block must be zeroed before its first reset and at least the mode's state size long.
// 0 when the mode is supported, -1 otherwise (the block then decodes nothing).
int HI_VOICE_DecReset(void* state, int mode);

// Decodes one voice frame of frameBytes bytes. *count holds the room of `out` in samples on entry
// and the samples written on return; a frame that decodes to more is cut to that room.
// 0 on success; -1 for a frame whose header or length does not hold, or a block without a mode.
int HI_VOICE_DecodeFrame(void* state, const std::uint8_t* frame, int frameBytes, std::int16_t* out,
                         int* count);

// Frees what a reset allocated (G.726 modes); the block can be reset again afterwards.
void HI_VOICE_DecRelease(void* state);

namespace voice {
// The ITU-T G.711 expansions, one sample per code.
std::int16_t AlawToLinear(std::uint8_t code);
std::int16_t UlawToLinear(std::uint8_t code);
}  // namespace voice
