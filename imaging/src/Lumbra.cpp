// CLumbra and the bound-image cache.
#include <atomic>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "Codecs.h"
#include "base/MutexLock.h"
#include "compat/CodePage.h"

namespace {

// Non-zero while the image subsystem is started; stands for the start-up token.
std::atomic<std::uintptr_t> g_token{0};

// The cache is touched by the program's interface thread and may be by others: one lock guards it.
struct BoundImageCache {
  CMutexLock lock;
  // The map owns the pictures. Entries are neither replaced nor removed singly, so a pointer
  // handed out by FindBound holds until SFreeGuidPlus empties the map.
  std::map<std::u16string, std::unique_ptr<CLumbra>> images;
};

// Built on first use, so a call made during static initialisation already finds a constructed lock
// and map.
BoundImageCache& Cache() {
  static BoundImageCache cache;
  return cache;
}

std::string Utf8Path(const char16_t* path) { return compat::Utf16ToUtf8(path); }

struct Encoder {
  const char16_t* mime;
  int format;
};
// GetEncoderClsid returns the position in this table, so reordering the entries changes its
// results.
constexpr Encoder kEncoders[] = {
    {u"image/bmp", LUMBRA_FORMAT_BMP},
    {u"image/jpeg", LUMBRA_FORMAT_JPEG},
    {u"image/png", LUMBRA_FORMAT_PNG},
};

constexpr int kJpegQuality = 100;

// The picture is encoded in memory first, so an unknown type or a failed encoding never touches
// the file.
bool SaveImage(const LumbraImage& image, int type, const std::string& path) {
  std::vector<std::uint8_t> bytes;
  bool encoded = false;
  switch (type) {
    case LUMBRA_FORMAT_JPEG: encoded = lumbra::EncodeJpeg(image, kJpegQuality, bytes); break;
    case LUMBRA_FORMAT_BMP: encoded = lumbra::EncodeBmp(image, bytes); break;
    case LUMBRA_FORMAT_PNG: encoded = lumbra::EncodePng(image, bytes); break;
    default: return false;
  }
  return encoded && lumbra::WriteWholeFile(path, bytes);
}

}  // namespace

CLumbra::CLumbra() noexcept : m_pImage(nullptr), m_hBuffer(nullptr) {}

// Delegating first sets both pointers to null, which the FreeImg call inside the assignment relies
// on.
CLumbra::CLumbra(const CLumbra& other) noexcept : CLumbra() { *this = other; }

// Copies the decoded picture only; the encoded bytes in m_hBuffer are not taken over. The self
// check has to precede FreeImg, which would otherwise delete the picture about to be copied.
CLumbra& CLumbra::operator=(const CLumbra& other) noexcept {
  if (this == &other) return *this;
  FreeImg();
  if (other.m_pImage) m_pImage = new (std::nothrow) LumbraImage(*other.m_pImage);
  return *this;
}

CLumbra::~CLumbra() { FreeImg(); }

// Starts are not counted: a repeated call leaves the token as it is, and a single SFreeGuidPlus
// ends them all.
int CLumbra::SInitGuidPlus() noexcept {
  std::uintptr_t expected = 0;
  g_token.compare_exchange_strong(expected, 1);
  return 1;
}

// The pictures are moved into a local map under the lock and destroyed after it is released.
// Clearing the token under the same lock stops an AddBound still loading its file from storing the
// result afterwards.
void CLumbra::SFreeGuidPlus() noexcept {
  std::map<std::u16string, std::unique_ptr<CLumbra>> gone;
  {
    BoundImageCache& cache = Cache();
    CAutoLock guard(&cache.lock);
    gone.swap(cache.images);
    g_token = 0;
  }
}

CLumbra* CLumbra::SCreateImage() noexcept {
  if (g_token == 0) return nullptr;
  return new (std::nothrow) CLumbra();
}

void CLumbra::FreeImg() noexcept {
  delete m_pImage;
  m_pImage = nullptr;
  delete m_hBuffer;
  m_hBuffer = nullptr;
}

// Returns 1 even when the file cannot be read or decoded: m_pImage is then an empty picture, and
// HasPic tells the difference. 0 means an exception, such as running out of memory. The previous
// picture is gone in either case.
int CLumbra::LoadFileA(const char* path) noexcept {
  FreeImg();
  try {
    auto image = std::make_unique<LumbraImage>();
    std::vector<std::uint8_t> bytes;
    if (path && lumbra::ReadWholeFile(path, bytes)) lumbra::DecodeImage(bytes.data(), bytes.size(), *image);
    m_pImage = image.release();
    return 1;
  } catch (...) {
    return 0;
  }
}

int CLumbra::LoadFileW(const char16_t* path) noexcept {
  if (!path) return LoadFileA(nullptr);
  try {
    const std::string narrow = Utf8Path(path);
    return LoadFileA(narrow.c_str());
  } catch (...) {
    // LoadFileA may not have been reached if the conversion threw, so the old picture is dropped
    // here to match its behaviour.
    FreeImg();
    return 0;
  }
}

// Keeps its own copy of the encoded bytes in m_hBuffer, so the caller's data is not needed
// afterwards. Both members are set only once everything has succeeded; an exception leaves the
// object empty. As with LoadFileA, undecodable data still returns 1.
int CLumbra::LoadBuf(char* data, int bytes, int /*reserved*/) noexcept {
  FreeImg();
  try {
    auto buffer = std::make_unique<std::vector<std::uint8_t>>();
    if (data && bytes > 0) buffer->assign(data, data + bytes);
    auto image = std::make_unique<LumbraImage>();
    lumbra::DecodeImage(buffer->data(), buffer->size(), *image);
    m_pImage = image.release();
    m_hBuffer = buffer.release();
    return 1;
  } catch (...) {
    return 0;
  }
}

UINT CLumbra::GetWidth() const noexcept { return m_pImage ? UINT(m_pImage->width) : 0; }
UINT CLumbra::GetHeight() const noexcept { return m_pImage ? UINT(m_pImage->height) : 0; }
int CLumbra::GetType() const noexcept { return HasPic() ? LUMBRA_IMAGE_TYPE_BITMAP : LUMBRA_IMAGE_TYPE_UNKNOWN; }
// The size is tested as well as the pointer because a failed load leaves an allocated picture of
// size 0 by 0.
int CLumbra::HasPic() const noexcept { return m_pImage && m_pImage->width > 0 && m_pImage->height > 0; }

// Returns 0 for success and 1 for failure, the reverse of the save calls. A width or height of -1
// stands for the picture's own; the source rectangle is ignored, so the whole picture is drawn.
int CLumbra::Draw(LumbraPicture* dc, long x, long y, long width, long height, RECT* /*source*/) noexcept {
  if (!HasPic() || !dc) return 1;
  if (width == -1) width = m_pImage->width;
  if (height == -1) height = m_pImage->height;
  try {
    return lumbra::DrawScaled(*m_pImage, *dc, x, y, width, height) ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

int CLumbra::Draw(LumbraPicture* dc, const RECT& destination, RECT* source) noexcept {
  return Draw(dc, destination.left, destination.top, long(destination.right) - destination.left,
              long(destination.bottom) - destination.top, source);
}

int CLumbra::SaveToFileA(int type, const char* path) noexcept {
  if (!HasPic() || !path) return 0;
  try {
    return SaveImage(*m_pImage, type, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int CLumbra::SaveToFileW(int type, const char16_t* path) noexcept {
  if (!path) return 0;
  try {
    return SaveToFileA(type, Utf8Path(path).c_str());
  } catch (...) {
    return 0;
  }
}

int CLumbra::SaveToJPGFileA(const char* path) noexcept { return SaveToFileA(LUMBRA_FORMAT_JPEG, path); }
int CLumbra::SaveToJPGFileW(const char16_t* path) noexcept { return SaveToFileW(LUMBRA_FORMAT_JPEG, path); }
int CLumbra::SaveToBMPFileA(const char* path) noexcept { return SaveToFileA(LUMBRA_FORMAT_BMP, path); }
int CLumbra::SaveToBMPFileW(const char16_t* path) noexcept { return SaveToFileW(LUMBRA_FORMAT_BMP, path); }
int CLumbra::SaveToPNGFileA(const char* path) noexcept { return SaveToFileA(LUMBRA_FORMAT_PNG, path); }
int CLumbra::SaveToPNGFileW(const char16_t* path) noexcept { return SaveToFileW(LUMBRA_FORMAT_PNG, path); }

// Each side that is zero or less falls back to the picture's own, without keeping proportions: 800
// by 600 saved with width 400 and height 0 becomes 400 by 600. An unchanged size is saved
// directly, without resampling.
int CLumbra::SaveAndChangeSizeToFileA(int type, const char* path, int width, int height) noexcept {
  if (!HasPic() || !path) return 0;
  if (width <= 0) width = m_pImage->width;
  if (height <= 0) height = m_pImage->height;
  if (width == m_pImage->width && height == m_pImage->height) return SaveToFileA(type, path);
  if (!lumbra::SizeAcceptable(width, height)) return 0;
  try {
    // A transparent picture of the new size with the image stretched over all of it.
    LumbraImage scaled;
    scaled.width = width;
    scaled.height = height;
    // EncodeBmp picks its layout by this flag, so an opaque picture is still written with 24 bits
    // after scaling.
    scaled.hasAlpha = m_pImage->hasAlpha;
    scaled.pixels.assign(std::size_t(width) * std::size_t(height) * 4, 0);
    if (!lumbra::DrawScaled(*m_pImage, scaled.Picture(), 0, 0, width, height)) return 0;
    return SaveImage(scaled, type, path) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

int CLumbra::SaveAndChangeSizeToFileW(int type, const char16_t* path, int width, int height) noexcept {
  if (!path) return 0;
  try {
    return SaveAndChangeSizeToFileA(type, Utf8Path(path).c_str(), width, height);
  } catch (...) {
    return 0;
  }
}

int CLumbra::AppendDrawImage(CLumbra* other) noexcept {
  return other ? AppendDrawImage(other->m_pImage) : 0;
}

// Stretches the other picture over the whole of this one, which keeps its size. Returns 1 when
// drawn.
int CLumbra::AppendDrawImage(LumbraImage* other) noexcept {
  if (!HasPic() || !other || other->width <= 0 || other->height <= 0) return 0;
  try {
    // Drawing an image over itself reads what it writes: draw from a copy.
    const LumbraImage copy = other == m_pImage ? *other : LumbraImage{};
    const LumbraImage& source = other == m_pImage ? copy : *other;
    return lumbra::DrawScaled(source, m_pImage->Picture(), 0, 0, m_pImage->width, m_pImage->height) ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

// Returns the table position, or -1 for an unknown type, in which case `format` is left alone. The
// match is exact, including case.
int CLumbra::GetEncoderClsid(const char16_t* mime, int* format) noexcept {
  if (!mime) return -1;
  const std::u16string_view wanted(mime);
  for (int i = 0; i < int(std::size(kEncoders)); ++i) {
    if (wanted == kEncoders[i].mime) {
      if (format) *format = kEncoders[i].format;
      return i;
    }
  }
  return -1;
}

namespace {

// The cache key of a narrow path: its UTF-16 form, so both spellings of a name meet. A name that is not
// valid UTF-8 keeps its bytes, each as a code unit of the low-surrogate range, which the UTF-16 form of
// a valid name never holds alone.
std::u16string NarrowKey(std::string_view path) {
  if (compat::IsValidUtf8(path)) return compat::Utf8ToUtf16(path);
  std::u16string key;
  // Byte 0xE9, for instance, becomes 0xDCE9.
  for (const unsigned char c : path) key.push_back(char16_t(0xDC00 | c));
  return key;
}

// Loads `file` into the cache under `key` unless the key is there already.
void AddBound(const std::u16string& key, const std::string& file) {
  if (key.empty()) return;
  BoundImageCache& cache = Cache();
  {
    CAutoLock guard(&cache.lock);
    if (g_token == 0 || cache.images.count(key)) return;
  }
  // Loaded outside the lock; a racing add of the same path keeps the first one stored.
  auto image = std::make_unique<CLumbra>();
  // LoadFileA also returns 1 for an unreadable file, hence the HasPic test. Failures are not
  // stored, so a later request tries the file again.
  if (!image->LoadFileA(file.c_str()) || !image->HasPic()) return;
  CAutoLock guard(&cache.lock);
  // The token is checked again because SFreeGuidPlus may have run during the load. emplace leaves
  // an existing entry in place, which keeps pointers already given out valid.
  if (g_token != 0) cache.images.emplace(key, std::move(image));
}

// Looks up, adds if asked, then looks up once more, so that it returns whichever picture was
// stored, even one from a racing thread. The cache keeps ownership: callers must not delete the
// result.
CLumbra* FindBound(const std::u16string& key, const std::string& file, int add) {
  BoundImageCache& cache = Cache();
  for (int pass = 0; pass < 2; ++pass) {
    {
      CAutoLock guard(&cache.lock);
      const auto it = cache.images.find(key);
      if (it != cache.images.end()) return it->second.get();
    }
    if (pass == 0 && add) AddBound(key, file);
    else break;
  }
  return nullptr;
}

}  // namespace

void AddBindImgW(const char16_t* path) {
  if (!path) return;
  try {
    AddBound(path, Utf8Path(path));
  } catch (...) {
  }
}

// The narrow calls open the name's own bytes, as LoadFileA does.
void AddBindImgA(const char* path) {
  if (!path) return;
  try {
    AddBound(NarrowKey(path), path);
  } catch (...) {
  }
}

CLumbra* LoadImgByFileW(const char16_t* path, int add) {
  if (!path) return nullptr;
  try {
    return FindBound(path, Utf8Path(path), add);
  } catch (...) {
    return nullptr;
  }
}

// A valid UTF-8 path gets the same key as its wide form, so a picture added through AddBindImgW is
// found here too.
CLumbra* LoadImgByFileA(const char* path, int add) {
  if (!path) return nullptr;
  try {
    return FindBound(NarrowKey(path), path, add);
  } catch (...) {
    return nullptr;
  }
}
