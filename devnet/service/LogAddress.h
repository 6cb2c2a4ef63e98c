// Log lines name an object by its address in hexadecimal, printed in full (a 64-bit address cut to
// eight digits could name two objects at once): WriteLog(1, "CX[" LOG_ADDR "]::Op", LogAddress(this)).
#pragma once

#include <cinttypes>
#include <cstdint>

#define LOG_ADDR "%08" PRIXPTR

inline std::uintptr_t LogAddress(const void* object) { return reinterpret_cast<std::uintptr_t>(object); }
