// Scripted engine searches for the file list's tests: each folder reports the days, groups and events
// a test gives it, from the calling (worker) thread, and ends a search the way the reader plug-in
// does when a callback writes "stop" into the record it was handed.
#pragma once

#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "shell/Seams.h"

namespace filelisttest {

struct ScriptedFolder {
  int check = 0;
  std::vector<DayRecord> days;
  std::vector<FileGroupInfo> groups;
  std::vector<EventRecord> events;
};

struct SearchScript {
  std::map<std::string, ScriptedFolder> folders;
  // Before each file or day callback, on the worker: the callback's number in the run (1-based).
  std::function<void(int)> beforeFile;
  std::function<void(int)> beforeDay;

  std::mutex mutex;
  std::vector<std::string> calls;  // "CheckFolder /rec/", "SearchFile /rec/ libbrinn_zuv.so", ...
  std::vector<std::string> stops;  // what each callback that stopped a search wrote: "file:stop", "day:stop"
  std::atomic<int> fileCallbacks{0};
  std::atomic<int> dayCallbacks{0};

  std::vector<std::string> Calls() {
    std::lock_guard lock(mutex);
    return calls;
  }
  std::vector<std::string> Stops() {
    std::lock_guard lock(mutex);
    return stops;
  }
  void Log(std::string line) {
    std::lock_guard lock(mutex);
    calls.push_back(std::move(line));
  }
  const ScriptedFolder* Find(const char* folder) {
    auto it = folders.find(folder);
    return it == folders.end() ? nullptr : &it->second;
  }
};

inline SearchScript*& Script() {
  static SearchScript* script = nullptr;
  return script;
}

// The stop mark: "stop" with its zero, five bytes.
inline bool Stopped(const char* field) { return std::memcmp(field, "stop", 5) == 0; }

inline char* StopField(DayRecord& day) { return day.path; }
inline char* StopField(FileGroupInfo& group) { return group.paths[0]; }

// Hands each record to the callback as the plug-in does, ending where the callback wrote "stop".
template <class Record, class Callback>
int Replay(const std::vector<Record>& records, std::atomic<int>& counter, const std::function<void(int)>& before,
           Callback callback, void* user, const char* stopped) {
  for (Record record : records) {
    const int n = ++counter;
    if (before) before(n);
    callback(&record, user);
    if (Stopped(StopField(record))) {
      std::lock_guard lock(Script()->mutex);
      Script()->stops.push_back(stopped);
      break;
    }
  }
  return 0;
}

inline void ScriptSearches(LibraryCalls& calls) {
  calls.KESTRA_CheckFolder = [](const char* folder, PasswordEntry*, int count, int flag, char* plugin,
                                TerminalInfo*, IoNameInfo*) {
    Script()->Log("CheckFolder " + std::string(folder) + " " + std::to_string(count) + " " + std::to_string(flag));
    const ScriptedFolder* f = Script()->Find(folder);
    std::memset(plugin, 'x', 259);  // the engine may write up to 260 bytes
    plugin[259] = 0;
    std::strcpy(plugin, "libchecked.so");
    return f ? f->check : 1;
  };
  calls.KESTRA_SearchDay = [](const char* folder, const char* plugin, void* user, SearchDayCallBack callback) {
    Script()->Log("SearchDay " + std::string(folder) + " " + plugin);
    const ScriptedFolder* f = Script()->Find(folder);
    return f ? Replay(f->days, Script()->dayCallbacks, Script()->beforeDay, callback, user, "day:stop") : 1;
  };
  calls.KESTRA_SearchFile = [](const char* folder, const char* plugin, void* user, SearchFileCallBack callback) {
    Script()->Log("SearchFile " + std::string(folder) + " " + plugin);
    const ScriptedFolder* f = Script()->Find(folder);
    return f ? Replay(f->groups, Script()->fileCallbacks, Script()->beforeFile, callback, user, "file:stop") : 1;
  };
  calls.KESTRA_SearchEvent = [](const char* folder, const char* plugin, void* user, SearchEventCallBack callback) {
    Script()->Log("SearchEvent " + std::string(folder) + " " + plugin);
    const ScriptedFolder* f = Script()->Find(folder);
    if (!f) return 1;
    for (EventRecord event : f->events) callback(&event, user);
    return 0;
  };
}

inline FileGroupInfo Group(const std::vector<std::pair<std::string, int>>& files, int y, int mo, int d, int h,
                           int mi, int s, int lengthMs = 60000, int type = 0, int ms = 0) {
  FileGroupInfo g{};
  for (const auto& [path, channel] : files) {
    std::strncpy(g.paths[g.count], path.c_str(), MAX_PATH - 1);
    g.channels[g.count++] = channel;
  }
  g.start = SYSTEMTIME{std::uint16_t(y), std::uint16_t(mo), 0, std::uint16_t(d), std::uint16_t(h),
                       std::uint16_t(mi), std::uint16_t(s), std::uint16_t(ms)};
  g.lengthMs = lengthMs;
  g.recordType = type;
  return g;
}

inline DayRecord Day(int y, int m, int d, const std::string& path) {
  DayRecord day{y, m, d, {}};
  std::strncpy(day.path, path.c_str(), MAX_PATH - 1);
  return day;
}

}  // namespace filelisttest
