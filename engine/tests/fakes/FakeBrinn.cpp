// A reader plug-in for tests: it records every call in a text log and answers what the test set.
// FAKE_FULL exports every entry point; FAKE_MINIMAL lacks the optional ones (Initialize, UnInitialize,
// SearchAlarmFile, FEGetVideoDecode, CheckWaterMark, FECopyFile, FESeparationFile).
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "reader/BrinnApi.h"

// Imitates a reader library without touching any file: entry points append their name, usually
// with arguments, to one shared text log, and many take their return value from a table of
// answers. A test fills the table with FakeSet, drives the host code and compares FakeLog;
// FakeReset empties both, which matters because this state lives as long as the loaded library.
// Callbacks run with the mutex released, so they may call back into the fake.
#define FAKE_API extern "C" __attribute__((visibility("default")))

namespace {

// Guards the log, its handed-out copy and the answers. It is not recursive, so Record and Answer
// must not be called while it is held.
std::mutex g_mutex;
std::string g_log;
std::map<std::string, int> g_answers;
std::string g_lastLog;  // what FakeLog handed out, kept alive until the next call
// Only its address is used. Each successful open hands out the same one, so the log cannot tell
// two open files apart.
int g_handleTag;         // the address handed out as the file handle

void Record(const char* format, ...) __attribute__((format(printf, 1, 2)));
void Record(const char* format, ...) {
  // Formatting happens before the lock is taken. An entry longer than 1023 characters is cut, but
  // still gets its closing semicolon.
  char line[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log += line;
  g_log += ';';
}

// A key the test has not set gives `otherwise`. Looking it up with find, not [], keeps a question
// from adding an entry.
int Answer(const char* key, int otherwise = 0) {
  std::lock_guard<std::mutex> lock(g_mutex);
  auto it = g_answers.find(key);
  return it == g_answers.end() ? otherwise : it->second;
}

// Passing null to %s is undefined, so null strings are logged as a visible word.
const char* Text(const char* s) { return s ? s : "(null)"; }

}  // namespace

// ---- Test controls ------------------------------------------------------------------------------

FAKE_API const char* FakeLog() {
  std::lock_guard<std::mutex> lock(g_mutex);
  // The copy keeps the returned pointer valid while later calls append to g_log, and even across
  // FakeReset; the next FakeLog may invalidate it.
  g_lastLog = g_log;
  return g_lastLog.c_str();
}

FAKE_API void FakeReset() {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.clear();
  g_answers.clear();
}

FAKE_API void FakeSet(const char* key, int value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_answers[key] = value;
}

// The same name comes back as the path from SearchDay and SearchFile, so a test can tell which
// build of the fake replied.
FAKE_API const char* FakeName() { return FAKE_NAME; }

// ---- Entry points -------------------------------------------------------------------------------

FAKE_API std::int32_t BRINN_CheckFileName(const char* name) {
  Record("CheckFileName(%s)", Text(name));
  return Answer("checkfile", 1);
}

FAKE_API std::int32_t BRINN_CheckFolder(const char* folder, PasswordEntry* list, std::int32_t count,
                                        std::int32_t checkFlag, TerminalInfo* terminal, IoNameInfo* ioName) {
  // Only the first password is logged, and `count` is not consulted: a non-null list needs at
  // least one entry even when count is 0.
  Record("CheckFolder(%s,%d,%d,%s)", Text(folder), count, checkFlag, list ? list[0].password : "-");
  return Answer("checkfolder", 1);
}

FAKE_API std::int32_t BRINN_SearchDay(const char* folder, void* user, SearchDayCallBack callback) {
  Record("SearchDay(%s)", Text(folder));
  // The single record is delivered before the answer is looked up, so a search set to return an
  // error still calls back once. The record is on the stack and is gone after the call, so a
  // callback must copy what it keeps.
  if (callback) {
    DayRecord day{};
    day.year = 2015;
    std::snprintf(day.path, sizeof day.path, "%s", FAKE_NAME);
    callback(&day, user);
  }
  return Answer("search");
}

FAKE_API std::int32_t BRINN_SearchFile(const char* folder, void* user, SearchFileCallBack callback) {
  Record("SearchFile(%s)", Text(folder));
  if (callback) {
    // Unlike the day and event records this one is static, so each search refills and hands out
    // the same object.
    static FileGroupInfo group{};
    group.count = 1;
    std::snprintf(group.paths[0], sizeof group.paths[0], "%s", FAKE_NAME);
    callback(&group, user);
  }
  return Answer("search");
}

FAKE_API std::int32_t BRINN_SearchEvent(const char* folder, void* user, SearchEventCallBack callback) {
  Record("SearchEvent(%s)", Text(folder));
  if (callback) {
    EventRecord event{};
    event.code = 7;
    callback(&event, user);
  }
  return Answer("search");
}

FAKE_API std::int32_t BRINN_FEOpenFile(const char* path, std::int32_t channel, PasswordEntry* list,
                                       std::int32_t count, std::int32_t checkFlag, BrinnHandle* handle) {
  Record("OpenFile(%s,%d,%d,%d)", Text(path), channel, count, checkFlag);
  const int result = Answer("open");
  // With a nonzero "open" answer the caller's handle keeps its old value.
  if (result == 0 && handle) *handle = &g_handleTag;
  return result;
}

FAKE_API std::int32_t BRINN_FECloseFile(BrinnHandle handle) {
  // Shows whether the host gave back the handle it got from FEOpenFile, some other pointer or
  // null.
  Record("CloseFile(%s)", handle == &g_handleTag ? "ours" : handle ? "other" : "null");
  return 0;
}

FAKE_API std::int32_t BRINN_FEGetWaveFormat(BrinnHandle handle, WAVEFORMATEX* format, std::int32_t* blockBytes,
                                            std::int32_t* audioCodec, std::int32_t* codecParam) {
  Record("GetWaveFormat");
  // Of the format only the sample rate is written; its other fields keep what the caller put
  // there. None of the output pointers is checked for null.
  format->nSamplesPerSec = 8000;
  *blockBytes = 4096;
  *audioCodec = 5;
  *codecParam = 3;
  return 0;
}

FAKE_API std::int32_t BRINN_FEGetFileInfo(BrinnHandle handle, RecFileInfo* info) {
  Record("GetFileInfo");
  info->startUs = 1425373502000000;
  info->lengthMs = 60000;
  return 0;
}

FAKE_API std::int32_t BRINN_FEGetIOName(BrinnHandle handle, IoNameInfo* ioName) {
  Record("GetIOName");
  return 1;
}

FAKE_API std::int32_t BRINN_FEGetTerminalInfo(BrinnHandle handle, TerminalInfo* terminal) {
  Record("GetTerminalInfo");
  // The answer is narrowed to eight bits, so 256 would arrive as 0.
  terminal->watermark = static_cast<std::uint8_t>(Answer("watermark"));
  return 0;
}

FAKE_API std::int32_t BRINN_FESeekBegin(BrinnHandle handle) {
  Record("SeekBegin");
  return 0;
}

// Delivers one key frame and fills the request record with an information frame.
FAKE_API std::int32_t BRINN_FEReadFrame(BrinnHandle handle, FrameRecord* frame, FrameRecord* request) {
  // Logged first, because frame->length is overwritten with 4 below; the entry shows the lengths
  // the caller passed in.
  Record("ReadFrame(%d,%d)", frame->length, request->length);
  // Static, since frame->data still points here after the return. The frame is filled whatever the
  // "read" answer is.
  static std::uint8_t bytes[4] = {1, 2, 3, 4};
  frame->data = bytes;
  frame->length = sizeof bytes;
  frame->type = BRINN_FRAME_KEY_VIDEO;
  return Answer("read");
}

FAKE_API std::int32_t BRINN_FESeekIFrame(BrinnHandle handle, std::int64_t timeUs) {
  Record("SeekIFrame(%lld)", static_cast<long long>(timeUs));
  return 0;
}

FAKE_API std::int32_t BRINN_FEBackwardIFrame(BrinnHandle handle, FrameRecord* frame, FrameRecord* request) {
  Record("BackwardIFrame(%d,%d)", frame->length, request->length);
  return 0;
}

FAKE_API std::int32_t BRINN_FEForwardIFrame(BrinnHandle handle, FrameRecord* frame, FrameRecord* request) {
  Record("ForwardIFrame(%d,%d)", frame->length, request->length);
  return 0;
}

#ifdef FAKE_FULL
FAKE_API std::int32_t BRINN_Initialize() {
  Record("Initialize");
  return 0;
}

FAKE_API std::int32_t BRINN_UnInitialize() {
  Record("UnInitialize");
  return 0;
}

FAKE_API std::int32_t BRINN_SearchAlarmFile(const char* folder, std::int32_t filter, void* user,
                                            SearchFileCallBack callback) {
  Record("SearchAlarmFile(%s,%d)", Text(folder), filter);
  // Shares the "search" key with the day, file and event searches, but never invokes the callback.
  return Answer("search");
}

FAKE_API std::int32_t BRINN_FEGetVideoDecode(BrinnHandle handle, void** out) {
  // Reads the caller's value before replacing it, so *out must be initialised. The value handed
  // back is only a marker and must not be dereferenced.
  Record("GetVideoDecode(%s)", *out ? "set" : "null");
  *out = reinterpret_cast<void*>(static_cast<std::intptr_t>(4));
  return 0;
}

FAKE_API std::int32_t BRINN_CheckWaterMark(const std::uint8_t* data, std::int32_t length) {
  Record("CheckWaterMark(%d)", length);
  return Answer("wmcheck");
}

FAKE_API std::int32_t BRINN_FECopyFile(const char* existing, const char* newPath, std::int32_t failIfExists) {
  Record("CopyFile(%s,%s,%d)", Text(existing), Text(newPath), failIfExists);
  // No file is copied. Without a set answer the result is 9, not 0.
  return Answer("copy", 9);
}

FAKE_API std::int32_t BRINN_FESeparationFile(std::int32_t a, std::int32_t b, BrinnSeparationRecord r1,
                                             BrinnSeparationRecord r2, std::int32_t c, std::int32_t d) {
  // Samples the first byte of one record and the sixteenth of the other, so the log shows whether
  // both arrived intact by value.
  Record("SeparationFile(%d,%d,%d,%d,%d,%d)", a, b, r1.bytes[0], r2.bytes[15], c, d);
  return Answer("separation", 6);
}
#endif
