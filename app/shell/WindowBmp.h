// Saving a window's client area as a 24-bit BMP file, the way the snapshot viewer keeps its map for
// printing. A picture descriptor stands where a device context stands; paths are used whole.
#pragma once

#include <cstdint>
#include <string>

#include "compat/Platform.h"

class QWidget;
struct LumbraPicture;

// The window's client area, its width rounded down to a multiple of 4, as the window draws itself
// (its grab()): CaptureDCToBmp's result, 0 for a null window.
int SaveWindowToBmp(const std::string& path, QWidget* window);

// The rectangle of the picture, copied 1:1 (what lies outside the picture stays black), written by
// WriteBmpFile: 1, or 0 for a null picture or an empty rectangle and when the file cannot be written.
// The rows carry no padding, so only a width that is a multiple of 4 gives a BMP other readers take.
int CaptureDCToBmp(const LumbraPicture* dc, const RECT& rect, const std::string& path);

// Creates or replaces the file with the 54-byte headers and width x height x 3 bytes of B,G,R rows,
// bottom row first: 1 when every write and the close succeeded. 0 without a file for a size of 0 or
// less, or one whose file size does not fit the header's 32 bits; 0 for a path that is not a regular
// file (a FIFO, a device, a folder) or that another writer still writes, left as it was; 0 when a
// write or the close fails, after which the file this call created or truncated is removed.
int WriteBmpFile(int width, int height, const std::string& path, const std::uint8_t* pixels);
