// The bounded first-in-first-out store of frames between a channel's reader and its consumers (the play
// thread and the sound output's refill). Frame bytes live in one ring buffer, their descriptions in a
// fixed ring of descriptors, so pushing and popping never allocate.
#pragma once

#include <cstdint>
#include <memory>

#include "base/MutexLock.h"

class CFrameQueue {
 public:
  CFrameQueue() = default;
  ~CFrameQueue() { Destroy(); }
  CFrameQueue(const CFrameQueue&) = delete;
  CFrameQueue& operator=(const CFrameQueue&) = delete;

  // Room for `frames` frames and `bytes` bytes, empty. 0 when the storage cannot be had (the queue is
  // then empty with no storage and refuses every push).
  int Reset(int frames, int bytes);
  // 0 when the queue holds its frame capacity or fewer than length bytes are free.
  int Push(int type, int length, std::int64_t time, const std::uint8_t* data);
  // One frame from two byte runs; length must be their sum.
  int Push2(int type, int length, std::int64_t time, const std::uint8_t* first, int firstLength,
            const std::uint8_t* second, int secondLength);
  // 0 when empty. A null data pointer skips the bytes.
  int Pop(int* type, int* length, std::int64_t* time, std::uint8_t* data);
  // Pops only when *size holds the head frame's length (then *size becomes it); otherwise 0 with the
  // length needed in *size (0 when empty).
  int PopIfFits(int* type, int* size, std::int64_t* time, std::uint8_t* data);
  int PeekType(int* type);
  int PeekTime(std::int64_t* time);
  int PeekTypeTime(int* type, std::int64_t* time);
  // The time of the first frame from the head whose type is one of `types`.
  int FindTime(std::int64_t* time, const int* types, int typeCount);
  int Count();
  int FreeBytes();
  int UsedBytes();
  int IsFull();
  int SlotCount();
  int Clear();
  // Discards from the head while more than `frames` frames are queued.
  void DropTo(int frames);
  // Discards frames up to and including the first one later than `time`.
  void DropUntil(std::int64_t time);
  // Keeps the frames of one type in their order, discards the others, then DropTo(limit).
  void Filter(int type, int limit);
  // New capacities keeping the queued frames; 0 (queue unchanged) when they do not fit or storage
  // cannot be had.
  int Grow(int frames, int bytes);
  void Destroy();

  // Milliseconds: last pushed time minus the head's; next frame's time minus the head's (two frames or
  // more); -1 when the last pushed time is earlier than the head's, else as SpanMs.
  std::int64_t SpanMs();
  std::int64_t HeadGapMs();
  std::int64_t LagMs();

 private:
  struct Descriptor {
    int type;
    int length;
    std::int64_t time;
    Descriptor* next;
  };

  static std::unique_ptr<Descriptor[]> MakeRing(int frames);
  void WriteBytes(const std::uint8_t* data, int length);
  void ReadBytes(std::uint8_t* data, int length);
  void PopHead(int* type, int* length, std::int64_t* time, std::uint8_t* data);

  std::unique_ptr<std::uint8_t[]> buffer_;
  int capacity_ = 0;
  int readOffset_ = 0;
  int writeOffset_ = 0;
  int free_ = 0;
  std::int64_t lastTime_ = 0;
  int slotCount_ = 0;  // frame capacity + 1
  std::unique_ptr<Descriptor[]> slots_;
  int count_ = 0;
  Descriptor* head_ = nullptr;
  Descriptor* tail_ = nullptr;
  CMutexLock lock_;
  std::unique_ptr<std::uint8_t[]> scratch_;  // Filter only
  int scratchSize_ = 0;
};
