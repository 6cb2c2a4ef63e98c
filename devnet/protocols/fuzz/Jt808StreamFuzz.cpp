// The JT/T 808 parser without a connection on any stream: the first byte chooses the settings and
// the application's answers and seeds the chunk sizes. Whatever the frames, the parser consumes no
// more than it was given, every frame handed to the application is a whole frame, every answer
// handed to a waiting command lies inside the frame it came in, and every reply is a frame.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "protocols/SignParseJT808.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"

namespace {

const char* kPhone = "013912345678";

struct State {
  int acceptLogin = 1;
  DWORD registerResult = 0;
  const BYTE* frame = nullptr;  // the frame last handed to the application
  int frameLength = 0;
};
State g;

class QuietParser : public CSignParseJT808 {
 public:
  using CSignParseJT808::CSignParseJT808;

 protected:
  bool SendPacket(const BYTE* data, int length) override {
    int at = 0;
    int n = 0;
    if (!JT808_SearchPack(data, length, &at, &n) || at != 0 || n != length) __builtin_trap();
    std::vector<BYTE> plain(data, data + length);
    Jt808Head head;
    if (!JT808_ParseHead(plain.data(), JT808_Unescape(plain.data(), length, plain.data()), &head)) __builtin_trap();
    return true;
  }
};

int CALLBACK OnLogin(DevLoginInfo*, char*, int, VehicleState*, char*, char*, BYTE, const char*, char*, ZorvAppHandle*,
                     void*) {
  return g.acceptLogin;
}
void CALLBACK OnRegister(DevLoginInfo*, DWORD* result, void*) { *result = g.registerResult; }
void CALLBACK OnSource(const char*, int, const BYTE* packet, int length, void*) {
  if (length < kJt808MinFrame || packet[0] != kJt808Flag || packet[length - 1] != kJt808Flag) __builtin_trap();
  Jt808Head head;
  if (!JT808_ParseHead(packet, length, &head)) __builtin_trap();
  g.frame = packet;
  g.frameLength = length;
}
bool InsideFrame(const BYTE* data, int length) {
  return length == 0 || (data >= g.frame && data + length <= g.frame + g.frameLength);
}
int OnAnswer(const BYTE* data, int length, const void* extra, int*, int*, void*) {
  if (extra == nullptr || length < 0) __builtin_trap();
  // Location answers carry the state read from the frame.
  if (!InsideFrame(data, length) && length != static_cast<int>(sizeof(VehicleState))) __builtin_trap();
  return 1;
}
void CALLBACK OnMedia(ZorvAppHandle, const char*, const BYTE* data, int length, void* info, VehicleState* state,
                      void*) {
  if (length < 0 || info == nullptr || state == nullptr || !InsideFrame(data, length)) __builtin_trap();
}
void CALLBACK OnTransparent(ZorvAppHandle, const char*, DWORD*, int, const BYTE* data, int length, void*) {
  if (length < 0 || !InsideFrame(data, length)) __builtin_trap();
}
int CALLBACK OnAlarm(ZorvAppHandle, const char*, DevAlarmRecord* alarm, void*) {
  if (alarm->text1[sizeof alarm->text1 - 1] != 0 || alarm->text2[sizeof alarm->text2 - 1] != 0) __builtin_trap();
  return 1;
}

// 808config.ini, one for each of the 16 settings the first byte chooses, in a folder of its own: in
// memory where the system has a shared-memory folder, since on a disk each write waits for the disk.
// Each is written once, and again only after an input's terminal registered and the parser rewrote it.
class Settings {
 public:
  // The folder of the settings the seed chooses, written again when an input changed them.
  const std::string& For(unsigned seed) {
    Variant& v = variants_[seed & 15];
    struct stat now {};
    if (v.folder.empty()) v.folder = Root() + std::to_string(seed & 15) + "/";
    if (::stat((v.folder + "808config.ini").c_str(), &now) != 0 || now.st_ino != v.written.st_ino ||
        now.st_size != v.written.st_size || now.st_mtim.tv_sec != v.written.st_mtim.tv_sec ||
        now.st_mtim.tv_nsec != v.written.st_mtim.tv_nsec)
      Write(v, seed);
    return v.folder;
  }

 private:
  struct Variant {
    std::string folder;
    struct stat written {};
  };

  static const std::string& Root() {
    static const std::string root = [] {
      const std::string under = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
      std::string tmpl = under + "/fuzz-jt808-XXXXXX";
      const char* made = ::mkdtemp(tmpl.data());
      return (made != nullptr ? std::string(made) : under) + "/";
    }();
    return root;
  }

  // READTERMINAL, SAMEAUTHENTICATION and a stored record for one terminal, by the seed.
  static void Write(Variant& v, unsigned seed) {
    ::mkdir(v.folder.c_str(), 0700);
    const std::string path = v.folder + "808config.ini";
    {
      std::ofstream ini(path, std::ios::trunc);
      ini << "[CONFIG]\nREADTERMINAL=" << (seed & 1) << "\nSAMEAUTHENTICATION=" << (seed >> 1 & 1) << "\n"
          << kPhone << "=1,2,3730313131,M,T,1,P," << (seed & 4 ? 2 : 1) << ",1,2020-01-01 00:00:00,"
          << (seed & 8 ? "" : "C0DE") << "\n";
    }
    if (::stat(path.c_str(), &v.written) != 0) v.written = {};
  }

  Variant variants_[16];
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 65536) return 0;
  static Settings settings;
  unsigned seed = data[0];
  const std::string& folder = settings.For(seed);
  g = State{};
  g.acceptLogin = seed & 16 ? 0 : 1;
  g.registerResult = seed & 32 ? 1 : 0;
  const std::vector<BYTE> stream(data + 1, data + size);
  {
    CSignalServ server(nullptr, SignParserRows{});  // its sockets, and their parsers, take no input here
    server.ReadSettings(folder);
    server.SetDevLoginCB(nullptr, &OnLogin);
    server.SetDevRegisterCB(nullptr, &OnRegister);
    server.SetDevSourcePackCB(nullptr, &OnSource);
    server.SetDevMediaDataCB(nullptr, &OnMedia);
    server.SetTransparentPortCB(nullptr, &OnTransparent);
    server.SetAlarmServiceCB(nullptr, &OnAlarm);
    // Commands wait on the stored terminal under the first two serials, in both key forms: an answer
    // finds its command or none, and a second answer under the same key finds none. Each waiting
    // command costs allocations that were a good part of an input's time, and more serials reach
    // no other path.
    CDeviceLogin* record = server.FindOrCreateLogin(kPhone);
    std::vector<CResponseBase*> waiting;
    waiting.reserve(12);
    for (int serial = 0; serial < 2; ++serial) {
      // Parameters, position, vehicle control, camera shot and pass-through answers.
      for (const char* id : {"", "_33028", "_33281", "_34048", "_34817", "_35072"}) {
        const std::string key = std::to_string(serial) + id;
        auto* response = new CResponseBase;
        if (record->AddResponse(key, response) != 1) __builtin_trap();
        response->SetKey(key, 0);
        response->SetCallback(&OnAnswer, nullptr);
        waiting.push_back(response);
      }
    }

    QuietParser parser(nullptr, server);
    for (std::size_t at = 0; at < stream.size();) {
      seed = seed * 1103515245u + 12345u;
      const std::size_t chunk = std::min<std::size_t>(stream.size() - at, 1 + (seed >> 16) % 200);
      parser.ParseCommand(nullptr, stream.data() + at, static_cast<int>(chunk), nullptr, nullptr);
      at += chunk;
    }
    QuietParser whole(nullptr, server);
    std::vector<BYTE> copy = stream;
    const int used = whole.AnalyzeProtocol(copy.data(), static_cast<int>(copy.size()), nullptr);
    if (used < 0 || used > static_cast<int>(copy.size()) || copy != stream) __builtin_trap();

    // The server's end deletes the responses once nobody holds them, as their removal one by one would.
    for (CResponseBase* response : waiting) response->DelRef();
    record->DelRef();
  }
  return 0;
}
