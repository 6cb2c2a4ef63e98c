// What the request builders' tests share: a connection that keeps what it is given.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "service/NetConnect.h"
#include "tarnel/Tarnel.h"

// A datagram connection (any protocol's builder may use it) that keeps every frame sent.
class KeepingConn : public CNetConnect {
 public:
  KeepingConn() : CNetConnect(kKindUdp) {}
  int BindConn(ConnHandle) override { return 0; }
  int OnRecvData(NetIOBuffer*, sockaddr_in*) override { return 0; }
  int SendData(NetIOBuffer* buffer, const sockaddr_in*) override {
    {
      std::lock_guard<std::mutex> lock(m_);
      frames_.emplace_back(buffer->data, buffer->length);
    }
    TARNEL_FreeNetIOBuffer(buffer);
    return 1;
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return frames_;
  }

 private:
  std::mutex m_;
  std::vector<std::string> frames_;
};
