// What the request builders' tests share: a datagram connection (any protocol's builder may use one)
// that keeps every frame sent or refuses them all, and a login record on it with handles over the
// record opened with the login information the test gives.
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

class KeepingConn : public CNetConnect {
 public:
  KeepingConn() : CNetConnect(kKindUdp) {}
  int BindConn(ConnHandle) override { return 0; }
  int OnRecvData(NetIOBuffer*, sockaddr_in*) override { return 0; }
  int SendData(NetIOBuffer* buffer, const sockaddr_in*) override {
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (!refuse_) frames_.emplace_back(buffer->data, buffer->length);
      kept = !refuse_;
    }
    TARNEL_FreeNetIOBuffer(buffer);
    return kept ? 1 : 0;
  }
  std::vector<std::string> Frames() {
    std::lock_guard<std::mutex> lock(m_);
    return frames_;
  }
  std::string Last() {
    std::lock_guard<std::mutex> lock(m_);
    return frames_.empty() ? std::string() : frames_.back();
  }
  void Refuse(bool refuse) {
    std::lock_guard<std::mutex> lock(m_);
    refuse_ = refuse;
  }

 private:
  std::mutex m_;
  bool refuse_ = false;
  std::vector<std::string> frames_;
};

// A login record of the device, bound to a keeping connection, on a server and log of the test's own.
class RequestFixture : public ::testing::Test {
 protected:
  explicit RequestFixture(std::string deviceId = "dev1") : deviceId_(std::move(deviceId)) {}
  void SetUp() override {
    ASSERT_EQ(pool_.rc(), 0);
    record_ = serv_.FindOrCreateLogin(deviceId_);
    record_->SetConnection(&conn_);
  }
  void TearDown() override {
    requests_.clear();
    record_->ReleaseConnection();
  }

  // A handle over the record, with a reference of its own.
  template <typename T>
  T* OpenWith(const DevLoginInfo& info, int mode, int timeoutMs = 5000) {
    record_->SetLoginInfo(info);
    auto request = std::make_unique<T>(&serv_, log_.Writer());
    record_->AddRef();
    request->Setup(deviceId_, record_, mode, timeoutMs);
    requests_.push_back(std::move(request));
    return static_cast<T*>(requests_.back().get());
  }
  // The same, the login giving only the maker and the response mode.
  template <typename T>
  T* OpenAs(int mode, int timeoutMs, BYTE factoryCode, BYTE responseMode) {
    DevLoginInfo info{};
    info.factoryCode = factoryCode;
    info.secondCode = responseMode;
    return OpenWith<T>(info, mode, timeoutMs);
  }

  const std::string deviceId_;
  TestLog log_;
  CSignalServ serv_{log_.Writer()};
  tarnel_test::StartedPool pool_;
  KeepingConn conn_;
  CDeviceLogin* record_ = nullptr;  // the map holds it; handles hold references
  std::vector<std::unique_ptr<CRequestBase>> requests_;
};
