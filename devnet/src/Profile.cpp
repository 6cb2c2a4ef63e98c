// The device library's build of the base library: its log files are named "libzorvnet". The live
// player lives as long as the library. At unload the program's calls under way end first, then the
// LAN search and the probes end, then the login service stops (its management thread runs library
// code), then the player ends (its handles stop calling back), then the media service stops, then the
// library stops as ZORVNET_UnInitialize does (the pools only where this library started them, and the
// key-exchange library goes with it), before the objects that their workers call into are deleted.
#include <chrono>

#include "ExportCall.h"
#include "base/ModuleLifetime.h"
#include "base/Trace.h"
#include "service/CodecUtil.h"
#include "service/SearchDevice.h"
#include "service/Service.h"
#include "service/SignalServ.h"
#include "service/Singleton.h"
#include "zorvnet/ZorvNet.h"
#include "zorvplay/ZorvPlay.h"

// The parser table and the service's hosts are entered by initialisers of their own files, which
// nothing calls. Named here, they come into the library however it is linked.
extern "C" const bool zorvnet_sign_parsers_entered;
extern "C" const bool zorvnet_service_hosts_entered;

namespace {

[[gnu::used]] const bool* const kEnteredAtLoad[] = {&zorvnet_sign_parsers_entered, &zorvnet_service_hosts_entered};

// Starts nothing: the player makes its threads and sound devices only for open handles.
void LoadZorvNet() { ZORVPLAY_Initialize(); }

// A call that takes longer than this at the exit (a device parameter change waits up to 5 s for its
// confirmation) is taken to hold what it uses for good.
constexpr std::chrono::seconds kCallsBound{10};

void UnloadZorvNet() {
  // The program's other threads may still be inside calls (an exit from a signal handler that
  // another thread took, or a thread the program left running): none comes in any more, a command
  // waiting for its device's answer gives up, and the rest end before anything is stopped or freed.
  // While a call is still under way after the bound, the library is left as it is, running, for the
  // exit to end.
  LibraryCalls().Close();
  if (!LibraryCalls().WaitForCalls(kCallsBound)) {
    DebugTrace("libzorvnet: a call still under way at the unload; the library is left as it is");
    return;
  }
  // The search and the probes run library code on threads of their own.
  LibraryInstance<CSearchDevice>::Delete();
  CDirectConnect::CloseAll();
  // The management thread runs library code: it ends before the code goes.
  if (CSignalServ* server = LibraryInstance<CSignalServ>::Existing()) server->StopLoginService();
  ZORVPLAY_UnInitialize();
  // Only a service object that exists: an unload creates no pool.
  if (CService* service = CService::Existing()) service->StopMediaService();
  StopLibrary();
  LibraryInstance<CService>::Delete();
  LibraryInstance<CSignalServ>::Delete();
  LibraryInstance<CProtocolMgr>::Delete();
  LibraryInstance<CDevFlowMgr>::Delete();
}

}  // namespace

OSTREL_MODULE(kDeviceProfile, "libzorvnet", LoadZorvNet, UnloadZorvNet);
