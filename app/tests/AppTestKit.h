// What the program's tests share: temporary folders, files, environment variables and scoped
// replacements of the program's folders, library calls and seams.
#pragma once

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QTimer>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/MessageQueue.h"
#include "shell/Seams.h"
#include "testsupport/RunProgram.h"

namespace apptest {

class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ostrel-app-XXXXXX";
    path_ = ::mkdtemp(pattern);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // The folder with a trailing '/'.
  std::string Path() const { return path_ + "/"; }

 private:
  std::string path_;
};

inline void WriteFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Sets an environment variable (null: unsets it) for a scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class ScopedFolders {
 public:
  ScopedFolders(std::string app, bool writable)
      : folders_{std::move(app), writable}, previous_(SetProgramFolders(&folders_)) {}
  ~ScopedFolders() { SetProgramFolders(previous_); }

 private:
  ProgramFolders folders_;
  const ProgramFolders* previous_;
};

// Library calls and seams come back as they were at the end of the scope.
class ScopedLibraries {
 public:
  ScopedLibraries() : saved_(Libraries()) {}
  ~ScopedLibraries() { Libraries() = saved_; }

 private:
  LibraryCalls saved_;
};

class ScopedSeams {
 public:
  ScopedSeams() : saved_(ProgramSeams()) {}
  ~ScopedSeams() { ProgramSeams() = saved_; }

 private:
  Seams saved_;
};

// A fresh program queue for a scope; the one before comes back after it.
class ScopedQueue {
 public:
  ScopedQueue() : queue(std::make_shared<MessageQueue>()), previous_(SetProgramQueue(queue)) {}
  ~ScopedQueue() {
    SetProgramQueue(previous_);
    queue->Close();
  }

  std::shared_ptr<MessageQueue> queue;

 private:
  std::shared_ptr<MessageQueue> previous_;
};

// Runs the UI thread's events until `done` holds; false when it still does not after ten seconds.
template <class Done>
bool RunUntil(Done done, int limitMs = 10000) {
  // Wakes the waiting loop now and then, for conditions that no event announces.
  QTimer tick;
  tick.start(5);
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
  }
  return true;
}

// Lets the UI thread handle what is queued, and what that queues in turn.
inline void DrainQueue() {
  for (int round = 0; round < 5; ++round) QCoreApplication::processEvents();
}

// An independent reading of an INI file: a value, or without a key the section's keys, or without a
// section the sections, one a line; nullopt when crudini finds no such thing.
inline std::optional<std::string> Crudini(const std::string& file, const std::string& section,
                                          const std::string& key = {}) {
  std::string out, err;
  std::vector<std::string> args{"crudini", "--get", file};
  if (!section.empty()) args.push_back(section);
  if (!key.empty()) args.push_back(key);
  if (testsupport::RunProgram(args, &out, &err) != 0) return std::nullopt;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace apptest
