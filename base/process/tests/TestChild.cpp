// A program the process tests start.
//   --sleep      waits (at most two minutes) to be killed
//   --restart    restarts itself and ends
//   otherwise    writes its arguments (each ended by a zero byte) and then "--fds" and its open
//                descriptors above 2 into the file named by $OSTREL_CHILD_OUT
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/ProcessUtil.h"

int main(int argc, char** argv) {
  if (argc == 2 && std::strcmp(argv[1], "--sleep") == 0) {
    for (int i = 0; i < 1200; ++i) ::usleep(100000);
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "--restart") == 0) return RestartSelf() ? 0 : 1;

  const char* out = std::getenv("OSTREL_CHILD_OUT");
  if (out == nullptr) return 2;
  std::string text;
  for (int i = 0; i < argc; ++i) text.append(argv[i], std::strlen(argv[i]) + 1);
  text += "--fds";
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (const dirent* e = ::readdir(dir)) {
      const int fd = std::atoi(e->d_name);
      if (e->d_name[0] >= '0' && e->d_name[0] <= '9' && fd > 2 && fd != own) text += " " + std::to_string(fd);
    }
    ::closedir(dir);
  }
  // Written aside and renamed, so the test never reads half a record.
  const std::string tmp = std::string(out) + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  if (f == nullptr) return 3;
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return std::rename(tmp.c_str(), out) == 0 ? 0 : 4;
}
