// The preferred displayer: the frame pipeline into a frame-size picture, stretched over the target (or
// letterboxed into it), with the text lines on top.
#pragma once

#include "Displayer.h"

namespace glimmet {

struct LibraryState;

class D3DDisplayer final : public BaseDisplayer {
 public:
  // A failed draw of this displayer marks Direct3D unusable in `library` for later handles.
  explicit D3DDisplayer(LibraryState& library) : library_(library) {}
  bool IsD3D() const override { return true; }
  int InitDraw(int width, int height, int forceGdi) override;
  int DrawYUV420(const Yv12View& frame, std::int64_t time) override;
  bool IsReady();

 protected:
  void TakeSnapshot() override;

 private:
  int Failed(int result);

  LibraryState& library_;
  bool ready_ = false;  // under lock_
  Snapshot snap_;
  bool snapReady_ = false;
};

}  // namespace glimmet
