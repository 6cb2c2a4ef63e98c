// Loads one test module in a process of its own, runs the commands given and reports as key=value
// lines, then unloads it and tells whether it left: the tests copy this program where they need
// its folder to be the executable's folder.
#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  void* module = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    std::printf("error=%s\n", dlerror());
    return 1;
  }
  auto text = [&](const char* name) { return reinterpret_cast<const char* (*)()>(dlsym(module, name)); };
  auto number = [&](const char* name) { return reinterpret_cast<int (*)()>(dlsym(module, name)); };
  for (int i = 2; i < argc; ++i) {
    const std::string cmd = argv[i];
    if (cmd == "apppath") std::printf("apppath=%s\n", text("tm_AppPath")());
    if (cmd == "modname")
      std::printf("modname=%s\n", reinterpret_cast<const char* (*)(int)>(dlsym(module, "tm_ModuleName"))(1));
    if (cmd == "ini") std::printf("ini=%s\n", text("tm_ModuleIniPath")());
    if (cmd == "logname") std::printf("logname=%s\n", text("tm_LogModuleName")());
    if (cmd == "logfolder") std::printf("logfolder=%s\n", text("tm_LogFolder")());
    if (cmd == "level") std::printf("level=%d size=%d\n", number("tm_LogLevel")(), number("tm_LogSize")());
    if (cmd.rfind("write:", 0) == 0) {
      reinterpret_cast<int (*)(int, const char*)>(dlsym(module, "tm_WriteLog"))(2, cmd.c_str() + 6);
      std::printf("logfile=%s\n", text("tm_LogFileName")());
    }
    if (cmd.rfind("trace:", 0) == 0) {  // trace:<sink file>:<text>
      const std::size_t colon = cmd.find(':', 6);
      reinterpret_cast<void (*)(const char*, const char*)>(dlsym(module, "tm_Trace"))(
          cmd.substr(6, colon - 6).c_str(), cmd.substr(colon + 1).c_str());
    }
  }
  std::fflush(stdout);
  dlclose(module);
  std::printf("unloaded=%d\n", dlopen(argv[1], RTLD_NOW | RTLD_NOLOAD) == nullptr ? 1 : 0);
  return 0;
}
