// The channel reader over a file of the process-wide reader plug-in manager.
#include "BrinnMgr.h"
#include "player/PlayParts.h"

namespace kestra {
namespace {

// Adapts a file opened by the plug-in manager to the interface the channel players read through:
// calls pass straight on and the plug-in's results come back unchanged. It is the sole owner of
// the file and uses it without a null check, so it must be built from a non-null pointer.
class BrinnReader : public ChannelReader {
 public:
  explicit BrinnReader(std::unique_ptr<CBrinn> file) : file_(std::move(file)) {}
  // A reader dropped without an explicit Close still closes its file here; after an explicit one,
  // the file's Close runs a second time.
  ~BrinnReader() override { file_->Close(); }

  int Close() override { return file_->Close(); }
  int GetWaveFormat(WAVEFORMATEX* format, std::int32_t* blockBytes, std::int32_t* audioCodec,
                    std::int32_t* codecParam) override {
    return file_->GetWaveFormat(format, blockBytes, audioCodec, codecParam);
  }
  int GetFileInfo(RecFileInfo* info) override { return file_->GetFileInfo(info); }
  int GetIOName(IoNameInfo* ioName) override { return file_->GetIOName(ioName); }
  int GetTerminalInfo(TerminalInfo* terminal) override { return file_->GetTerminalInfo(terminal); }
  int HasWaterMark() override { return file_->HasWaterMark(); }
  int CheckWaterMark(const std::uint8_t* data, int length) override { return file_->CheckWaterMark(data, length); }
  int GetVideoDecode() override { return file_->GetVideoDecode(); }
  int SeekBegin() override { return file_->SeekBegin(); }
  int ReadFrame(FrameRecord* frame, FrameRecord* extra) override { return file_->ReadFrame(frame, extra); }
  int SeekIFrame(std::int64_t timeUs) override { return file_->SeekIFrame(timeUs); }
  int PrevKeyFrame(FrameRecord* frame, FrameRecord* extra) override { return file_->PrevKeyFrame(frame, extra); }

 private:
  std::unique_ptr<CBrinn> file_;
};

}  // namespace

// The returned function captures nothing, so it can be copied and kept freely; the manager is
// looked up at each open.
ReaderOpener BrinnReaderOpener() {
  return [](const char* pluginName, const char* path, int channel, PasswordEntry* passwords, int passwordCount,
            int checkFlag, int* result) -> std::unique_ptr<ChannelReader> {
    std::unique_ptr<CBrinn> file =
        CBrinnMgr::Instance()->Open(pluginName, path, channel, passwords, passwordCount, checkFlag, result);
    // Keeps a null file out of the adapter; the caller learns the reason from *result as the
    // manager left it.
    if (!file) return nullptr;
    return std::make_unique<BrinnReader>(std::move(file));
  };
}

}  // namespace kestra
