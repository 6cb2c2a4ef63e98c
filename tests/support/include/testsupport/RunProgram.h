// Tests start outside tools (mkrec, ffmpeg, ffprobe, gpsbabel) without a shell: the arguments go
// to the program as they are, whatever they contain.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

extern char** environ;

namespace testsupport {

// Runs args[0] (looked up through PATH when it has no '/') and waits for it. Standard output goes
// into *out and standard error into *err when they are given (a given string is appended to);
// standard error is otherwise inherited. `input`, when not empty, is a file read as standard input;
// otherwise standard input is /dev/null, so no tool waits for or eats what the test runner's input holds.
// The exit code, or -1 when the program did not start or did not exit normally.
inline int RunProgram(const std::vector<std::string>& args, std::string* out = nullptr, std::string* err = nullptr,
                      const std::string& input = {}) {
  if (args.empty()) return -1;
  int outPipe[2], errPipe[2] = {-1, -1};
  if (pipe2(outPipe, O_CLOEXEC) != 0) return -1;
  if (err && pipe2(errPipe, O_CLOEXEC) != 0) {
    close(outPipe[0]);
    close(outPipe[1]);
    return -1;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  if (err) posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, input.empty() ? "/dev/null" : input.c_str(), O_RDONLY, 0);
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  if (err) close(errPipe[1]);

  // Both pipes are drained together, so a tool that fills one while we wait on the other never stalls,
  // and to their end: a pipe closed early would kill the tool with SIGPIPE. A signal that interrupts a
  // wait is no end.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {err ? errPipe[0] : -1, POLLIN, 0}};
  std::string* sinks[2] = {out, err};
  int open = err ? 2 : 1;
  char buf[65536];
  while (rc == 0 && open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        if (sinks[i]) sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EINTR) {
        continue;
      } else {
        fds[i].fd = -1;
        --open;
      }
    }
  }
  close(outPipe[0]);
  if (err) close(errPipe[0]);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace testsupport
