// python3 -m http.server on a free loopback port, serving a folder; its output, the request log among
// it, goes to a file. A file rather than a pipe: a server whose pipe a test closed dies of the next line
// it logs. The interpreter is OSTREL_PYTHON when set, else python3 from PATH.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace testsupport {

class PythonHttpServer {
 public:
  explicit PythonHttpServer(const std::filesystem::path& root)
      : log_(std::filesystem::temp_directory_path() / LogName()) {
    const char* python = std::getenv("OSTREL_PYTHON");
    std::vector<std::string> args = {python && *python ? python : "python3", "-u", "-m", "http.server", "0",
                                     "--bind", "127.0.0.1", "--directory", root.string()};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    // "Serving HTTP on 127.0.0.1 port 40123 (...)" once it listens.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (pid_ > 0 && port_ == 0 && std::chrono::steady_clock::now() < until) {
      const std::string text = Log();
      const std::size_t at = text.find(" port ");
      if (at != std::string::npos && text.find(' ', at + 6) != std::string::npos) {
        port_ = std::atoi(text.c_str() + at + 6);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  }
  ~PythonHttpServer() {
    Stop();
    std::error_code ec;
    std::filesystem::remove(log_, ec);
  }
  PythonHttpServer(const PythonHttpServer&) = delete;
  PythonHttpServer& operator=(const PythonHttpServer&) = delete;

  // 0 when the server did not start.
  int port() const { return port_; }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const {
    std::ifstream in(log_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The request lines the server has logged.
  std::vector<std::string> Requests() const {
    std::vector<std::string> lines;
    std::istringstream in(Log());
    for (std::string line; std::getline(in, line);) {
      if (line.find("\"GET ") != std::string::npos) lines.push_back(line);
    }
    return lines;
  }

 private:
  static std::string LogName() {
    static int serial = 0;
    return "http-server-" + std::to_string(::getpid()) + "-" + std::to_string(++serial) + ".log";
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace testsupport
