// What the request builders' tests share: a connection that keeps what it is given, and a login
// record on it with handles over the record.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "TestUtil.h"
#include "ZorvTestLog.h"
#include "media/RequestBase.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/SignalServ.h"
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

// A login record of the device, bound to a keeping connection, on a server and log of the test's own.
class RequestFixture : public ::testing::Test {
 protected:
  explicit RequestFixture(std::string deviceId) : deviceId_(std::move(deviceId)) {}
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    record_ = serv_.FindOrCreateLogin(deviceId_);
    record_->SetConnection(&conn_);
  }
  void TearDown() override {
    requests_.clear();
    record_->ReleaseConnection();
  }

  // A handle over the record, with a reference of its own; the login gets the maker and response mode.
  template <typename T>
  T* OpenAs(int mode, int timeoutMs, BYTE factoryCode, BYTE responseMode) {
    DevLoginInfo info{};
    info.factoryCode = factoryCode;
    info.secondCode = responseMode;
    record_->SetLoginInfo(info);
    auto request = std::make_unique<T>(&serv_, log_.Writer());
    record_->AddRef();
    request->Setup(deviceId_, record_, mode, timeoutMs);
    requests_.push_back(std::move(request));
    return static_cast<T*>(requests_.back().get());
  }

  const std::string deviceId_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  tarnel_test::StartedPool pool_;
  KeepingConn conn_;
  CDeviceLogin* record_ = nullptr;  // the map holds it; handles hold references
  std::vector<std::unique_ptr<CRequestBase>> requests_;
};
