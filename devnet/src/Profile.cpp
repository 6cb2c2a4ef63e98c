// The device library's build of the base library: its log files are named "libzorvnet". The live
// player lives as long as the library. At unload the LAN search and the probes end first, then the
// login service stops (its management thread runs library code), then the player ends (its handles
// stop calling back), then the media service stops, then the library stops as ZORVNET_UnInitialize
// does (the pools only where this library started them, and the key-exchange library goes with it),
// before the objects that their workers call into are deleted.
#include "base/ModuleLifetime.h"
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

void UnloadZorvNet() {
  // The search and the probes run library code on threads of their own.
  LibraryInstance<CSearchDevice>::Delete();
  CDirectConnect::CloseAll();
  // The management thread runs library code: it ends before the code goes.
  if (CSignalServ* server = LibraryInstance<CSignalServ>::Existing()) server->StopLoginService();
  ZORVPLAY_UnInitialize();
  // Only a service object that exists: an unload creates no pool.
  if (CService* service = CService::Existing()) service->StopMediaService();
  ZORVNET_UnInitialize();
  LibraryInstance<CService>::Delete();
  LibraryInstance<CSignalServ>::Delete();
  LibraryInstance<CProtocolMgr>::Delete();
  LibraryInstance<CDevFlowMgr>::Delete();
}

}  // namespace

OSTREL_MODULE(kDeviceProfile, "libzorvnet", LoadZorvNet, UnloadZorvNet);
