// The export and extraction calls of libkestra: each checks its handle, forwards to the object
// behind it and turns anything thrown into a failure.
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/TextUtil.h"
#include "compat/Guarded.h"
#include "convert/AVConvert.h"
#include "convert/GPSDataSeparation.h"
#include "kestra/Kestra.h"

namespace {

using compat::Guarded;

// These three limits apply only to KESTRA_OpenConvertEx, where the lists arrive as text. A longer
// plug-in name is cut to 31 characters and passwords after the sixteenth are dropped.
constexpr std::size_t kPluginNameChars = 31;
constexpr std::size_t kMaxTextPaths = 16;
constexpr std::size_t kMaxTextPasswords = 16;
// One byte less than the entry, so that a password of full length still ends in a zero byte once
// the entry has been cleared.
constexpr std::size_t kPasswordChars = sizeof(PasswordEntry) - 1;

// Reading stops at the first character that is no digit: "3x" gives 3, and a text without a
// leading number gives 0. A malformed channel therefore turns into channel 0 and is not reported.
int ParseInt(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

}  // namespace

// The converter belongs to the unique_ptr until Open has succeeded. On failure it is destroyed
// here, the code from Open goes back to the caller and *handle keeps whatever value it had. On
// success ownership passes to the caller, who gives it back through KESTRA_CloseConvert.
OSTREL_API int WINAPI KESTRA_OpenConvert(const char* pluginName, const KestraPathSlot* paths,
                                         const std::int32_t* channels, int count, int reencode, int audioSource,
                                         PasswordEntry* passwords, int passwordCount, int* widths, int* heights,
                                         ConvertHandle* handle) noexcept {
  return Guarded([&] {
    if (!handle) return 1;
    auto convert = std::make_unique<CAVConvert>();
    const int rc = convert->Open(pluginName, paths, channels, count, reencode != 0, audioSource, passwords,
                                 passwordCount, widths, heights);
    if (rc != 0) return rc;
    *handle = convert.release();
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_OpenConvertMerge(const char* pluginName, const KestraPathSlot* paths, int channel,
                                              int count, int reencode, PasswordEntry* passwords, int passwordCount,
                                              ConvertHandle* handle) noexcept {
  return Guarded([&] {
    if (!handle) return 1;
    // The plug-in name is a 48-byte field.
    const std::string name = pluginName ? std::string(pluginName, strnlen(pluginName, 47)) : std::string();
    auto convert = std::make_unique<CAVConvert>();
    // The copied name is never null, so the caller's pointer is tested again: OpenJoin receives
    // null when no name was given, which stays distinct from an empty name.
    const int rc =
        convert->OpenJoin(pluginName ? name.c_str() : nullptr, paths, channel, count, reencode != 0, passwords,
                          passwordCount);
    if (rc != 0) return rc;
    *handle = convert.release();
    return 0;
  });
}

// Takes the lists as semicolon-separated text, rebuilds the fixed-size arrays from them and then
// goes through KESTRA_OpenConvert, so both forms open a converter in the same way. Only the first
// plug-in name is used.
OSTREL_API int WINAPI KESTRA_OpenConvertEx(const char* pluginNames, const char* paths, const char* channels,
                                           int count, int reencode, int audioSource, const char* passwords,
                                           int passwordCount, int* widths, int* heights,
                                           ConvertHandle* handle) noexcept {
  return Guarded([&] {
    // The password text must be present even when passwordCount is 0; a caller without passwords
    // passes an empty string.
    if (!pluginNames || !paths || !channels || !passwords || !handle) return 1;
    std::vector<std::string> names, pathList, channelList;
    SplitString(pluginNames, ';', &names);
    SplitString(paths, ';', &pathList);
    SplitString(channels, ';', &channelList);
    const std::string name = names.empty() ? std::string() : names[0].substr(0, kPluginNameChars);

    // The list is shortened before count is checked against it, so a count above 16 is refused,
    // not lowered. With 20 paths and a count of 18, the list shrinks to 16 and the call returns 1;
    // with a count of 10 it goes on and only the first 10 slots are announced.
    if (pathList.size() > kMaxTextPaths) pathList.resize(kMaxTextPaths);
    // The test for count below 1 has to come first, because a negative count cast to size_t would
    // become a huge number.
    if (count < 1 || static_cast<std::size_t>(count) > pathList.size()) return 1;
    std::vector<KestraPathSlot> slots(pathList.size());
    // This runs over the whole list and not just the first count entries, so an overlong path
    // behind the announced ones also fails the call.
    for (std::size_t i = 0; i < pathList.size(); ++i) {
      // A path that does not fit its slot is refused, never cut.
      if (pathList[i].size() >= sizeof(KestraPathSlot)) return 1;
      // Clearing the slot supplies the terminating zero, since the copy below brings only the
      // characters of the path.
      std::memset(slots[i], 0, sizeof(KestraPathSlot));
      std::memcpy(slots[i], pathList[i].data(), pathList[i].size());
    }
    // There is one number for each path, starting at 0. Missing channels stay 0 and surplus ones
    // are ignored: three paths with the channels "2;1" give 2, 1, 0.
    std::vector<std::int32_t> channelNumbers(pathList.size(), 0);
    for (std::size_t i = 0; i < channelNumbers.size() && i < channelList.size(); ++i) {
      channelNumbers[i] = ParseInt(channelList[i]);
    }

    std::vector<PasswordEntry> entries;
    if (passwordCount > 0) {
      std::vector<std::string> texts;
      SplitString(passwords, ';', &texts);
      // The smallest of the three bounds wins, so passwordCount can shorten the list but not
      // lengthen it: three texts with a count of 2 give two entries, and one text with a count of
      // 5 gives one.
      const std::size_t n = std::min({texts.size(), kMaxTextPasswords, static_cast<std::size_t>(passwordCount)});
      entries.resize(n);
      for (std::size_t i = 0; i < n; ++i) {
        std::memset(&entries[i], 0, sizeof(PasswordEntry));
        // Unlike a path, a password that is too long is cut to fit and the call goes on.
        std::memcpy(&entries[i], texts[i].data(), std::min(texts[i].size(), kPasswordChars));
      }
    }
    // The count passed on is the number of entries really built, not the caller's passwordCount.
    // Without entries the call gets null and 0.
    return KESTRA_OpenConvert(name.c_str(), slots.data(), channelNumbers.data(), count, reencode, audioSource,
                              entries.empty() ? nullptr : entries.data(), static_cast<int>(entries.size()), widths,
                              heights, handle);
  });
}

OSTREL_API int WINAPI KESTRA_SetConvertCallBack(ConvertHandle c, void* user, ConvertCallBack callback) noexcept {
  if (!c) return 1;
  c->SetCallBack(user, callback);
  return 0;
}

OSTREL_API int WINAPI KESTRA_StartConvert(ConvertHandle c, std::int32_t startMs, std::int32_t endMs,
                                          const char* outputPath, std::int32_t largestGapMs) noexcept {
  if (!c) return 1;
  return Guarded([&] { return c->Start(startMs, endMs, outputPath, largestGapMs); });
}

OSTREL_API int WINAPI KESTRA_StopConvert(ConvertHandle c) noexcept {
  if (!c) return 1;
  return Guarded([&] { return c->Stop(); });
}

OSTREL_API int WINAPI KESTRA_CloseConvert(ConvertHandle c) noexcept {
  if (!c) return 1;
  return Guarded([&] {
    // The object is deleted only after Close has agreed. If it refuses, the handle remains valid
    // and still belongs to the caller, who has to close it again later.
    if (c->Close() != 0) return 1;
    delete c;
    return 0;
  });
}

// The passwords argument points to a single entry here, not to an array with a count; null means
// no password. Ownership of the handle follows the same pattern as in KESTRA_OpenConvert.
OSTREL_API int WINAPI KESTRA_OpenGPSDataSeparation(const char* pluginName, const char* path, int channel,
                                                   PasswordEntry* passwords, SeparationHandle* handle) noexcept {
  return Guarded([&] {
    if (!handle) return 1;
    auto separation = std::make_unique<CGPSDataSeparation>();
    const int rc = separation->Open(pluginName, path, channel, passwords);
    if (rc != 0) return rc;
    *handle = separation.release();
    return 0;
  });
}

OSTREL_API int WINAPI KESTRA_SetGPSDataMsgCallBack(SeparationHandle s, void* user,
                                                   GPSDataMsgCallBack callback) noexcept {
  if (!s) return 1;
  s->SetMsgCallBack(user, callback);
  return 0;
}

// Set this before KESTRA_StartSeparation: the callback is handed to the source at the start, so
// one set during a run takes effect only with the next start.
OSTREL_API int WINAPI KESTRA_SetGPSDataFrameCallBack(SeparationHandle s, void* user,
                                                     GPSDataFrameCallBack callback) noexcept {
  if (!s) return 1;
  s->SetFrameCallBack(user, callback);
  return 0;
}

OSTREL_API int WINAPI KESTRA_StartSeparation(SeparationHandle s) noexcept {
  if (!s) return 1;
  return Guarded([&] { return s->Start(); });
}

OSTREL_API int WINAPI KESTRA_StopSeparation(SeparationHandle s) noexcept {
  if (!s) return 1;
  return Guarded([&] { return s->Stop(); });
}

OSTREL_API int WINAPI KESTRA_CloseSeparation(SeparationHandle s) noexcept {
  if (!s) return 1;
  return Guarded([&] {
    // Close refuses when it is called from one of the callbacks, because those run on the
    // separation's own thread. Deleting the object there would pull it away from under the loop
    // that is still using it.
    if (s->Close() != 0) return 1;
    delete s;
    return 0;
  });
}
