// A program on the library that ends while two threads convert, as the device library's threads
// convert what devices answer while a program exits, until that library's unload stops them: the
// threads here are stopped the same way, by an object of the program's own.
//   merrow_exit_host
// Exit code 0; 3 when a thread's conversion came out otherwise than before the exit.
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "merrow/ZorvConvert.h"
#include "testsupport/ExitRuns.h"

namespace {

testsupport::ThreadsUntilExit g_threads;

// A command (read by the JSON reader, with a point fewer than its count) and a device's answer
// (written by the JSON writer), as one text.
std::string ConvertBoth() {
  std::vector<BYTE> body(kZorvConvertBodyCapacity, 0);
  int length = 0;
  const int rc = ZORVCONVERT_JsonConvert808(
      0x8606, R"({"ID":1,"ATTR":1,"BTM":"250131000000","ETM":"250131235959","PCT":2,"PAR":[{"LDA":3}]})", body.data(),
      &length);
  std::string all = std::to_string(rc) + std::string(reinterpret_cast<const char*>(body.data()), std::size_t(length));
  VehicleState state{};
  state.mileage = 1234;
  char text[kZorvConvertBodyCapacity];
  ZORVCONVERT_VehiStateConvertJson(&state, text, sizeof text);
  return all + text;
}

const std::string* g_expected = nullptr;  // never destroyed: the threads read it during the exit

bool ConvertOne(int) { return ConvertBoth() == *g_expected; }

}  // namespace

int main() {
  ::alarm(60);  // a host that never ends fails its test rather than hanging it
  g_expected = new std::string(ConvertBoth());
  g_threads.Start(2, &ConvertOne);
  return 0;
}
