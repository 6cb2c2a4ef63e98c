// The pools: batch growth, last-in-first-out reuse, timed trims and what destruction closes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "SockCtxt.h"
#include "TarnelPool.h"

namespace {

using tarnel::CTarnelPool;
using tarnel::NetIoBuf;
using tarnel::SockCtxt;

bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

TEST(TarnelPool, GrowsInBatchesAndHandsOutLastReturnedFirst) {
  CTarnelPool<NetIoBuf> pool(2048, 1024);
  EXPECT_EQ(pool.FreeCount(), 2048u);
  std::vector<NetIoBuf*> taken;
  for (int i = 0; i < 2048; ++i) taken.push_back(pool.Get());
  EXPECT_EQ(pool.TotalCount(), 2048u);
  taken.push_back(pool.Get());
  EXPECT_EQ(pool.TotalCount(), 4096u);
  EXPECT_EQ(pool.FreeCount(), 2047u);

  NetIoBuf* back = taken[7];
  EXPECT_TRUE(pool.Put(back));
  EXPECT_EQ(pool.Get(), back);
  // A stray second Put of a free element changes nothing.
  EXPECT_TRUE(pool.Put(back));
  EXPECT_FALSE(pool.Put(back));
  EXPECT_EQ(pool.FreeCount(), 2048u);
  for (NetIoBuf* b : taken)
    if (b != back) pool.Put(b);
}

TEST(TarnelPool, TrimsToTheKeepCountAtMostEveryFiveMinutes) {
  compat::ManualTick tick(0xFFFF0000u);  // the trims cross the wrap of the tick counter
  tick.Install();
  CTarnelPool<NetIoBuf> pool(4, 2);
  std::vector<NetIoBuf*> burst;
  for (int i = 0; i < 12; ++i) burst.push_back(pool.Get());
  EXPECT_EQ(pool.TotalCount(), 12u);

  tick.Advance(299999);
  pool.Put(burst[0]);
  EXPECT_EQ(pool.FreeCount(), 1u);
  EXPECT_EQ(pool.TotalCount(), 12u);
  for (int i = 1; i < 5; ++i) pool.Put(burst[i]);
  EXPECT_EQ(pool.TotalCount(), 12u);

  tick.Advance(1);  // 300000 ms, but across the wrap the tick test counts one less
  pool.Put(burst[5]);
  EXPECT_EQ(pool.TotalCount(), 12u);
  tick.Advance(1);
  pool.Put(burst[6]);
  EXPECT_EQ(pool.FreeCount(), 2u);
  EXPECT_EQ(pool.TotalCount(), 7u);  // the five still out and the two kept
  // The two most recently returned went first; the next trim waits another 300000 ms.
  for (int i = 7; i < 12; ++i) pool.Put(burst[i]);
  EXPECT_EQ(pool.FreeCount(), 7u);
  tick.Advance(300000);
  pool.Put(pool.Get());
  EXPECT_EQ(pool.FreeCount(), 2u);
}

TEST(TarnelPool, TickTestCountsAcrossTheWrap) {
  EXPECT_TRUE(tarnel::IsTickElapsedAt(4294967040u, 256u, 511));
  EXPECT_FALSE(tarnel::IsTickElapsedAt(4294967040u, 256u, 512));
  EXPECT_TRUE(tarnel::IsTickElapsedAt(1000, 11000, 10000));
  EXPECT_FALSE(tarnel::IsTickElapsedAt(1000, 10999, 10000));
}

TEST(TarnelPool, DestructionClosesSocketsStillHeld) {
  asio::io_context io;
  const int accepted = socket(AF_INET, SOCK_STREAM, 0);
  const int listening = socket(AF_INET, SOCK_STREAM, 0);
  {
    CTarnelPool<NetIoBuf> buffers(2, 1);
    CTarnelPool<SockCtxt> contexts(2, 1, [&io] { return new SockCtxt(io); });
    NetIoBuf* b = buffers.Get();
    b->acceptedSocket = accepted;
    SockCtxt* c = contexts.Get();
    c->tcp.assign(asio::ip::tcp::v4(), listening);
    // In use or not, everything the pool made goes with it.
  }
  EXPECT_FALSE(IsOpen(accepted));
  EXPECT_FALSE(IsOpen(listening));

  // A trim closes the socket of a context it destroys.
  const int trimmed = socket(AF_INET, SOCK_STREAM, 0);
  {
    CTarnelPool<SockCtxt> contexts(2, 1, [&io] { return new SockCtxt(io); });
    SockCtxt* a = contexts.Get();
    SockCtxt* c = contexts.Get();
    c->tcp.assign(asio::ip::tcp::v4(), trimmed);
    contexts.Put(a);
    contexts.Put(c);
    contexts.Shrink(1);
    EXPECT_FALSE(IsOpen(trimmed));
    EXPECT_EQ(contexts.TotalCount(), 1u);
  }
}

TEST(TarnelPool, ContextResetAndTheFreeTest) {
  asio::io_context io;
  SockCtxt c(io);
  EXPECT_TRUE(tarnel::IsFreeUsed(&c));
  c.pendingRecvs++;
  EXPECT_FALSE(tarnel::IsFreeUsed(&c));
  c.pendingRecvs--;
  c.pendingAccepts++;
  EXPECT_TRUE(tarnel::IsFreeUsed(&c));  // accepts are the monitor's own test
  c.pendingAccepts--;

  c.closing = true;
  c.disconnectReported = true;
  c.state = tarnel::kStateConnected;
  c.recvTimeout = 5;
  c.peer.sin_port = 7;
  c.Reset();
  EXPECT_FALSE(c.closing.load());
  EXPECT_FALSE(c.disconnectReported);
  EXPECT_EQ(c.state.load(), tarnel::kStateIdle);
  EXPECT_EQ(c.recvTimeout.load(), 60000u);
  EXPECT_EQ(c.peer.sin_port, 0);
}

}  // namespace
