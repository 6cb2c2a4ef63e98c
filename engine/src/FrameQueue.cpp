/*
 * Frames are stored in two rings that move in step: bytes enter at writeOffset_ and leave at
 * readOffset_, descriptors enter at tail_ and leave at head_. The bytes carry no frame marks, so
 * only the descriptors' lengths tell where a frame ends. free_ plus the lengths of the queued
 * frames always equals capacity_. Public calls hold lock_ for their whole run and some call others
 * meanwhile, so the lock must let its owner enter again.
 */
#include "FrameQueue.h"

#include <cstring>
#include <new>

// Links frames + 1 descriptors in a circle, the last pointing back to the first. The spare one
// gives tail_ a free slot to point at even when the queue is full.
std::unique_ptr<CFrameQueue::Descriptor[]> CFrameQueue::MakeRing(int frames) {
  // The recorder-era limit: a ring whose 20-byte descriptors would not fit 32 bits is refused outright.
  if (frames < 0 || (static_cast<std::uint64_t>(frames) + 1) * 20 > UINT32_MAX) return nullptr;
  const std::size_t n = static_cast<std::size_t>(frames) + 1;
  std::unique_ptr<Descriptor[]> ring(new (std::nothrow) Descriptor[n]);
  if (!ring) return nullptr;
  for (std::size_t i = 0; i < n; ++i) ring[i] = Descriptor{0, 0, 0, &ring[(i + 1) % n]};
  return ring;
}

// The old storage goes first, so any failure, a negative size included, leaves the queue without
// storage rather than with its former frames.
int CFrameQueue::Reset(int frames, int bytes) {
  CAutoLock guard(&lock_);
  Destroy();
  if (bytes < 0) return 0;
  // Zero bytes still allocates one, so a null buffer can only mean that memory ran out.
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes > 0 ? bytes : 1]);
  std::unique_ptr<Descriptor[]> ring = MakeRing(frames);
  if (!buffer || !ring) return 0;
  buffer_ = std::move(buffer);
  slots_ = std::move(ring);
  capacity_ = bytes;
  free_ = bytes;
  slotCount_ = frames + 1;
  head_ = tail_ = &slots_[0];
  return 1;
}

void CFrameQueue::Destroy() {
  CAutoLock guard(&lock_);
  buffer_.reset();
  slots_.reset();
  scratch_.reset();
  scratchSize_ = 0;
  capacity_ = readOffset_ = writeOffset_ = free_ = 0;
  lastTime_ = 0;
  slotCount_ = 0;
  count_ = 0;
  head_ = tail_ = nullptr;
}

// Copies in up to two runs around the ring's end. With capacity_ 10, writeOffset_ 8 and length 5,
// 2 bytes go to offset 8, 3 to offset 0, and writeOffset_ becomes 3. The caller has checked free_.
// The early return also keeps a queue of capacity 0 from dividing by zero.
void CFrameQueue::WriteBytes(const std::uint8_t* data, int length) {
  if (length <= 0) return;
  const int first = length < capacity_ - writeOffset_ ? length : capacity_ - writeOffset_;
  std::memcpy(buffer_.get() + writeOffset_, data, first);
  std::memcpy(buffer_.get(), data + first, length - first);
  writeOffset_ = (writeOffset_ + length) % capacity_;
  free_ -= length;
}

void CFrameQueue::ReadBytes(std::uint8_t* data, int length) {
  if (length <= 0) return;
  if (data) {
    const int first = length < capacity_ - readOffset_ ? length : capacity_ - readOffset_;
    std::memcpy(data, buffer_.get() + readOffset_, first);
    std::memcpy(data + first, buffer_.get(), length - first);
  }
  readOffset_ = (readOffset_ + length) % capacity_;
  free_ += length;
}

int CFrameQueue::Push(int type, int length, std::int64_t time, const std::uint8_t* data) {
  return Push2(type, length, time, data, length, nullptr, 0);
}

int CFrameQueue::Push2(int type, int length, std::int64_t time, const std::uint8_t* first, int firstLength,
                       const std::uint8_t* second, int secondLength) {
  CAutoLock guard(&lock_);
  // A descriptor whose length differs from the bytes stored would misalign every later frame.
  if (length < 0 || firstLength < 0 || secondLength < 0 ||
      static_cast<std::int64_t>(firstLength) + secondLength != length)
    return 0;
  if ((firstLength > 0 && !first) || (secondLength > 0 && !second)) return 0;
  // All checks come before the first byte is written, so a refused frame leaves the queue
  // unchanged.
  if (!slots_ || count_ >= slotCount_ - 1 || free_ < length) return 0;
  WriteBytes(first, firstLength);
  WriteBytes(second, secondLength);
  *tail_ = Descriptor{type, length, time, tail_->next};
  tail_ = tail_->next;
  ++count_;
  lastTime_ = time;
  return 1;
}

// The caller must hold the lock and have checked that count_ is above 0. Null outputs are skipped,
// but the bytes are released either way.
void CFrameQueue::PopHead(int* type, int* length, std::int64_t* time, std::uint8_t* data) {
  const Descriptor& d = *head_;
  if (type) *type = d.type;
  if (length) *length = d.length;
  if (time) *time = d.time;
  ReadBytes(data, d.length);
  head_ = head_->next;
  --count_;
}

int CFrameQueue::Pop(int* type, int* length, std::int64_t* time, std::uint8_t* data) {
  CAutoLock guard(&lock_);
  if (count_ == 0) return 0;
  PopHead(type, length, time, data);
  return 1;
}

int CFrameQueue::PopIfFits(int* type, int* size, std::int64_t* time, std::uint8_t* data) {
  CAutoLock guard(&lock_);
  if (!size) return 0;
  if (count_ == 0) {
    *size = 0;
    return 0;
  }
  // The frame stays queued, so the caller can enlarge its buffer to the reported size and try
  // again.
  if (*size < head_->length) {
    *size = head_->length;
    return 0;
  }
  PopHead(type, size, time, data);
  return 1;
}

int CFrameQueue::PeekType(int* type) { return PeekTypeTime(type, nullptr); }

int CFrameQueue::PeekTime(std::int64_t* time) { return PeekTypeTime(nullptr, time); }

int CFrameQueue::PeekTypeTime(int* type, std::int64_t* time) {
  CAutoLock guard(&lock_);
  if (count_ == 0) return 0;
  if (type) *type = head_->type;
  if (time) *time = head_->time;
  return 1;
}

int CFrameQueue::FindTime(std::int64_t* time, const int* types, int typeCount) {
  CAutoLock guard(&lock_);
  if (!types) return 0;
  const Descriptor* d = head_;
  // The ring has no end mark, so count_ bounds the walk; in an empty queue head_ is never
  // followed.
  for (int i = 0; i < count_; ++i, d = d->next) {
    for (int t = 0; t < typeCount; ++t) {
      if (d->type == types[t]) {
        if (time) *time = d->time;
        return 1;
      }
    }
  }
  return 0;
}

int CFrameQueue::Count() {
  CAutoLock guard(&lock_);
  return count_;
}

int CFrameQueue::FreeBytes() {
  CAutoLock guard(&lock_);
  return free_;
}

int CFrameQueue::UsedBytes() {
  CAutoLock guard(&lock_);
  return capacity_ - free_;
}

// Looks at frame slots only: a push can still fail for lack of bytes when this answers 0.
int CFrameQueue::IsFull() {
  CAutoLock guard(&lock_);
  return count_ + 1 == slotCount_ ? 1 : 0;
}

int CFrameQueue::SlotCount() {
  CAutoLock guard(&lock_);
  return slotCount_;
}

// Keeps the storage and the descriptors' links, so restarting at slot 0 is enough.
int CFrameQueue::Clear() {
  CAutoLock guard(&lock_);
  readOffset_ = writeOffset_ = 0;
  lastTime_ = 0;
  count_ = 0;
  free_ = capacity_;
  head_ = tail_ = slots_ ? &slots_[0] : nullptr;
  return 1;
}

// A negative limit empties the queue, and the test of count_ against 0 then ends the loop.
void CFrameQueue::DropTo(int frames) {
  CAutoLock guard(&lock_);
  while (count_ > frames && count_ > 0) PopHead(nullptr, nullptr, nullptr, nullptr);
}

// With times 10, 20, 30, 40 and a limit of 20, the frames 10, 20 and 30 go and 40 becomes the
// head.
void CFrameQueue::DropUntil(std::int64_t time) {
  CAutoLock guard(&lock_);
  std::int64_t dropped = 0;
  while (count_ > 0) {
    PopHead(nullptr, nullptr, &dropped, nullptr);
    if (dropped > time) break;
  }
}

// Turns the queue round once: each frame is popped, and those of the wanted type are pushed back
// at the tail. The number of turns is fixed on entry, so pushed-back frames are not met again and
// order is kept. Pushing also sets lastTime_ to the last kept frame.
void CFrameQueue::Filter(int type, int limit) {
  CAutoLock guard(&lock_);
  for (int n = count_; n > 0; --n) {
    const int length = head_->length;
    if (head_->type != type) {
      PopHead(nullptr, nullptr, nullptr, nullptr);
      continue;
    }
    if (length > scratchSize_) {
      // Half as much again, so slightly longer frames need no new allocation: 1000 bytes asks for
      // 1500. The sum is done in 64 bits because length * 3 could overflow an int.
      const std::int64_t want = static_cast<std::int64_t>(length) * 3 / 2;
      const int size = want > INT32_MAX ? length : static_cast<int>(want);
      std::unique_ptr<std::uint8_t[]> grown(new (std::nothrow) std::uint8_t[size]);
      // Without memory for the copy this frame is lost, but the pass goes on with the rest.
      if (!grown) {
        PopHead(nullptr, nullptr, nullptr, nullptr);
        continue;
      }
      scratch_ = std::move(grown);
      scratchSize_ = size;
    }
    int t = 0, len = 0;
    std::int64_t time = 0;
    PopHead(&t, &len, &time, scratch_.get());
    Push(t, len, time, scratch_.get());  // fits: its own bytes and slot were just freed
  }
  DropTo(limit);
}

int CFrameQueue::Grow(int frames, int bytes) {
  CAutoLock guard(&lock_);
  // The new sizes may be smaller than the old ones, as long as the queued frames and bytes still
  // fit.
  if (bytes < capacity_ - free_ || frames < count_ || bytes < 0) return 0;
  std::unique_ptr<std::uint8_t[]> buffer(new (std::nothrow) std::uint8_t[bytes > 0 ? bytes : 1]);
  std::unique_ptr<Descriptor[]> ring = MakeRing(frames);
  // Both allocations must succeed before the first pop, since popping empties the old rings.
  if (!buffer || !ring) return 0;
  int moved = 0, total = 0;
  std::int64_t last = 0;
  Descriptor* d = &ring[0];
  // Lays the frames end to end from offset 0, which undoes any wrap. d ends on the slot after the
  // last frame and becomes the tail.
  while (count_ > 0) {
    int length = 0;
    PopHead(&d->type, &length, &d->time, buffer.get() + total);
    d->length = length;
    last = d->time;
    total += length;
    ++moved;
    d = d->next;
  }
  buffer_ = std::move(buffer);
  slots_ = std::move(ring);
  capacity_ = bytes;
  readOffset_ = 0;
  // When the bytes fill the new buffer exactly, say 30 of 30, the next write position wraps to 0.
  writeOffset_ = bytes > 0 ? total % bytes : 0;
  free_ = bytes - total;
  lastTime_ = last;
  slotCount_ = frames + 1;
  count_ = moved;
  head_ = &slots_[0];
  tail_ = d;
  return 1;
}

std::int64_t CFrameQueue::SpanMs() {
  CAutoLock guard(&lock_);
  if (count_ == 0) return 0;
  return (lastTime_ - head_->time) / 1000;
}

std::int64_t CFrameQueue::HeadGapMs() {
  CAutoLock guard(&lock_);
  // With a single frame the next slot holds no queued frame, so its time means nothing.
  if (count_ < 2) return 0;
  return (head_->next->time - head_->time) / 1000;
}

std::int64_t CFrameQueue::LagMs() {
  CAutoLock guard(&lock_);
  if (count_ == 0) return 0;
  // Tested before dividing: a step back of 500 microseconds would otherwise round to 0 and look
  // like no lag.
  if (lastTime_ < head_->time) return -1;
  return (lastTime_ - head_->time) / 1000;
}
