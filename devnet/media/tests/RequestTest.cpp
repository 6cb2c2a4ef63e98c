// The request base over a login record the test makes and a connection that keeps what it is
// given: response keys and their registration, the send modes, time keys on a hand-driven clock,
// the reply check and its error map, the reply buffer; and the JT/T 808 builder's answers.
// Replies are handed in as a signalling parser does: find by key, OnResponse, RemoveResponse.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "TestUtil.h"
#include "RequestKit.h"
#include "ZorvTestLog.h"
#include "media/MediaRM.h"
#include "media/RequestJT808.h"
#include "media/RequestQVT.h"
#include "service/DeviceLogin.h"
#include "service/NetConnect.h"
#include "service/ResponseBase.h"
#include "service/SignalServ.h"
#include "testsupport/Threads.h"

namespace {

using namespace tarnel_test;

// A text builder whose command is "serial,command<fields>" and whose result field is field 3:
// a reply "serial,V,x,C<command>,a,b,<result>,<code>,z" answers the command.
constexpr int kIndex = 3;
// The serial leads each command, so a kept frame shows which serial the base drew: the first
// command on a fresh record with fields ",a" comes out as "1,701,a". In a reply the result flag
// stands three fields after the command field, so with the command at index 3 the flag is at index
// 6, counting from zero.
class TextRequest : public CRequestString {
 public:
  TextRequest(CSignalServ* server, LogWriter* log) : CRequestString(ZORV_PROTOCOL_TYPE_RXV, kIndex, server, log) {}
  // The fields come with their own leading comma and are taken by length, so they need no
  // terminator, and none is written to the buffer. The return value is the number of bytes
  // written, or 0 when the text does not fit, in which case the buffer is untouched.
  int MakeCommand(CNetConnect&, BYTE* out, int capacity, int serial, int command, const char* fields, int length,
                  const SYSTEMTIME&) override {
    const std::string text = std::to_string(serial) + "," + std::to_string(command) + std::string(fields, length);
    if (static_cast<int>(text.size()) > capacity) return 0;
    std::memcpy(out, text.data(), text.size());
    return static_cast<int>(text.size());
  }
};

// The test's clock: a fixed day, the second moved by hand; it counts how often it is read.
std::atomic<int> gSecond{5};
// Lets a test see from outside that another thread is still trying time keys, since each try reads
// the clock.
std::atomic<int> gClockReads{0};
// The clock is handed over as a plain function, so its state has to be global. With the second at
// 5 the time part of a key is "102005". The second carries over from test to test, so a test that
// expects exact keys sets it first.
void FakeClock(SYSTEMTIME* out) {
  ++gClockReads;
  *out = SYSTEMTIME{2026, 3, 0, 14, 10, 20, static_cast<std::uint16_t>(gSecond.load()), 0};
}

class RequestTest : public RequestFixture {
 protected:
  RequestTest() : RequestFixture("dev1") {}

  // A handle on the test's clock.
  template <typename T = TextRequest>
  T* Open(int mode, int timeoutMs = 5000, BYTE factoryCode = 0, BYTE responseMode = 0) {
    // The clock is replaced after Setup has run, so only what is read from here on uses the test's
    // time. The fixture owns the handle; the pointer is good until requests_ is cleared.
    T* request = OpenAs<T>(mode, timeoutMs, factoryCode, responseMode);
    request->SetClock(&FakeClock);
    return request;
  }

  // What a parser does with a reply; false when nobody waits under the key.
  bool Reply(const std::string& key, const std::string& text, std::chrono::microseconds hold = {}) {
    CResponseBase* response = record_->FindResponse(key);
    if (response == nullptr) return false;
    std::this_thread::sleep_for(hold);
    NetFieldList fields;
    NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
    response->OnResponse(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()), &fields);
    record_->RemoveResponse(response);
    return true;
  }
  // The JT/T 808 counterpart of Reply: the third argument is the decoded head instead of a field
  // list. The result is put both in the head and in the last body byte, so the two agree whichever
  // one is read.
  bool Answer(const std::string& key, BYTE result) {
    CResponseBase* response = record_->FindResponse(key);
    if (response == nullptr) return false;
    Jt808ReplyHead head{};
    head.result = result;
    const BYTE body[5] = {0, 1, 0x91, 0x01, result};
    response->OnResponse(body, 5, &head);
    record_->RemoveResponse(response);
    return true;
  }
};

// The command alone is the key whenever commandOnly is set, whatever useCommand says; otherwise
// the serial is the key, with the command joined to it if useCommand asks for it.
TEST_F(RequestTest, KeyForms) {
  struct Case {
    bool useCommand;
    bool commandOnly;
    const char* key;  // the record's serials start at 1
  } cases[] = {{false, false, "1"}, {true, false, "1_508"}, {true, true, "508"}, {false, true, "508"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // Each case gets a record of its own so that its serial starts at 1. Two cases share the key
    // "508", and the "u" keeps their records apart.
    CDeviceLogin* record = serv_.FindOrCreateLogin(std::string("k") + c.key + (c.useCommand ? "u" : ""));
    TextRequest request(&serv_, log_.Writer());
    request.Setup("k", record, 3, 5000);  // the reference is the handle's
    request.RegisterResponse(c.useCommand, 508, c.commandOnly);
    EXPECT_EQ(request.GetPendingKey(), c.key);
    CResponseBase* found = record->FindResponse(c.key);
    ASSERT_NE(found, nullptr);
    // Gives back the reference of the find. Without it the entry would outlive UnregisterResponse
    // and the count below would be 1.
    record->RemoveResponse(found);
    request.UnregisterResponse();
    EXPECT_EQ(record->GetResponseCount(), 0u);
  }
}

// Ten keys taken: the response stays out of the table and is freed by itself; the entry under its
// key is another's and stays; the command still goes out.
TEST_F(RequestTest, TenRefusedKeysLeaveTheResponseUnregisteredAndTheOtherEntryIntact) {
  std::vector<std::unique_ptr<CResponseBase>> others;
  for (int serial = 1; serial <= 10; ++serial) {
    others.push_back(std::make_unique<CResponseBase>());
    // 0x9102 is 37122 in decimal, so the keys taken are "1_37122" to "10_37122": just those the
    // builder forms from the record's first ten serials.
    const std::string key = std::to_string(serial) + "_" + std::to_string(0x9102);
    others.back()->SetKey(key, static_cast<DWORD>(serial));
    ASSERT_EQ(record_->AddResponse(key, others.back().get()), 1);
  }
  auto* request = Open<CRequestJT808>(3);
  // The builders' slots return 0 for success and an error number otherwise, while Send returns 1
  // for success and puts the error number in its result argument.
  EXPECT_EQ(request->SendVideoRequire("k", 0, 0, 0, 0, "srv", 1), 0);
  EXPECT_EQ(conn_.Frames().size(), 1u) << "sent all the same";
  // The pending key is the last one tried, although the table entry under it belongs to another
  // response. This is why the handle must not remove by key alone when it closes.
  EXPECT_EQ(request->GetPendingKey(), "10_37122");
  EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
  EXPECT_FALSE(Answer("11_37122", 0)) << "no reply reaches it";
  requests_.clear();  // frees it
  EXPECT_EQ(record_->GetResponseCount(), 10u);
  CResponseBase* other = record_->FindResponse("10_37122");
  EXPECT_EQ(other, others.back().get());
  EXPECT_EQ(other->GetRefCount(), 2) << "its registration and this find";
  other->DelRef();
  for (auto& r : others) record_->RemoveResponse(r.get());  // the table deletes them now
  // RemoveResponse dropped the last reference and the response was deleted there, so the pointers
  // are let go without a second delete.
  for (auto& r : others) static_cast<void>(r.release());
}

// The handles here share one record and so one run of serials: the commands take 1 to 5 in the
// order they are sent. The literal keys and frames below depend on that order, so a command added
// in between shifts those after it.
TEST_F(RequestTest, SendModes) {
  // 1: sent, the table untouched.
  auto* sendOnly = Open(1);
  int result = -1;
  EXPECT_EQ(sendOnly->Send(701, ",a", 2, &result, false), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(record_->GetResponseCount(), 0u);
  EXPECT_EQ(conn_.Frames(), std::vector<std::string>{"1,701,a"});

  // 2 without an answer: 6 after the time-out, the response gone.
  auto* wait = Open(2, 250);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(wait->Send(701, ",b", 2, &result, false), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  EXPECT_EQ(result, 6);
  EXPECT_EQ(record_->GetResponseCount(), 0u);
  EXPECT_FALSE(wait->HasPending());

  // 2 answered from another thread: the reply's code.
  std::thread device([&] {
    // The key appears only once the main thread has registered it, so the thread polls: up to 500
    // tries 2 ms apart, about a second and well within the 5 s time-out. The serial is 3 because
    // the two commands above used 1 and 2.
    for (int i = 0; i < 500 && !Reply("3_701", "3,V,x,C701,a,b,0,7,z"); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
  });
  wait = Open(2, 5000);
  EXPECT_EQ(wait->Send(701, ",c", 2, &result, false), 1);
  // The join must come before the count: the waiter may wake while the device thread still holds
  // the reference of its find, which keeps the entry in the table.
  device.join();
  EXPECT_EQ(result, 13);
  EXPECT_EQ(record_->GetResponseCount(), 0u);

  // 3: awaited, a second command replaces the first, a reply to the forgotten one is harmless.
  auto* later = Open(3);
  EXPECT_EQ(later->Send(701, ",d", 2, &result, false), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(later->GetPendingKey(), "4_701");
  // This reference keeps the first response alive while the next Send replaces it, as when a reply
  // arrives just as the application sends again.
  CResponseBase* held = record_->FindResponse("4_701");  // as a parser that found it just now
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(later->Send(702, ",e", 2, &result, false), 1);
  EXPECT_EQ(later->GetPendingKey(), "5_702");
  EXPECT_EQ(record_->GetResponseCount(), 2u) << "the held one goes with its holder's reference";
  const std::string text = "4,V,x,C701,a,b,1,0,z";
  NetFieldList fields;
  NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
  // The response still accepts the reply and returns 1, but it is cut off from its handle, so
  // nothing reaches the reply buffer of the command that now waits.
  EXPECT_EQ(held->OnResponse(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()), &fields), 1);
  record_->RemoveResponse(held);  // the last reference: deleted
  EXPECT_EQ(later->GetReplyLength(), 0) << "no reply stored for the forgotten command";
  EXPECT_TRUE(Reply("5_702", "5,V,x,C702,a,b,1,0,z"));
  EXPECT_EQ(later->CheckResponse(702, &result), 1);
  EXPECT_EQ(result, 0);
  EXPECT_EQ(record_->GetResponseCount(), 1u) << "kept until the next command or the close";
  requests_.clear();
  EXPECT_EQ(record_->GetResponseCount(), 0u);
}

// The flag is read first: 1 is success, and with 0 the second to last field is the device's code.
// In "a,b,0" that field is "b", no number, so it ends in 25 like a code without a mapping. A reply
// that does not answer the command gives no match and result 1.
TEST_F(RequestTest, CheckResponseAndTheErrorMap) {
  struct Case {
    const char* reply;
    int matches;
    int result;
  } cases[] = {
      {"1,V,x,C701,a,b,1,0,z", 1, 0},   // success
      {"1,V,x,C701,a,b,0,7,z", 1, 13},  // the device's code, mapped
      {"1,V,x,C701,a,b,0,16,z", 1, 25},
      {"1,V,x,C701,a,b,0,2,z", 1, 25},
      {"1,V,x,C701,a,b,0,3,z", 1, 9},
      {"1,V,x,C701,a,b,0,15,z", 1, 24},
      {"1,V,x,C701,a,b,0", 1, 25},      // the result field is the last: its neighbour is the code
      {"1,V,x,C702,a,b,1,0,z", 0, 1},   // answers another command
      {"1,V,x,C701,a,b", 0, 1},         // no result field
      {"1,V,x,,a,b,1,0,z", 0, 1},       // an empty command field
      {"1,V,x", 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    auto* request = Open(3);
    int result = -1;
    ASSERT_EQ(request->Send(701, ",a", 2, &result, false), 1);
    const std::string key = request->GetPendingKey();
    // The cases run on one record, so the serial moves on with each. The leading "1" of the
    // table's reply is swapped for the serial in the key: with key "2_701" the second reply
    // becomes "2,V,x,C701,a,b,0,7,z". This works while the table's serials have one character.
    ASSERT_TRUE(Reply(key, key.substr(0, key.find('_')) + std::string(c.reply).substr(1)));
    EXPECT_EQ(request->CheckResponse(701, &result), c.matches);
    EXPECT_EQ(result, c.result);
    // Closing the handle drops its registration, so no case leaves an entry for the next.
    requests_.clear();
  }
}

// The last argument of Send asks for a key made of command, time and one digit, so at most ten
// such keys exist for a command in one second. The ten handles stay open in requests_, and with
// them their keys stay taken.
TEST_F(RequestTest, TimeKeysCountToNineThenWaitForAFreeKeyOrTheNextSecond) {
  gSecond = 5;
  std::vector<TextRequest*> ten;
  for (int i = 0; i < 10; ++i) {
    int result = -1;
    ten.push_back(Open(3));
    ASSERT_EQ(ten.back()->Send(150, ",t", 2, &result, true), 1);
    EXPECT_EQ(ten.back()->GetPendingKey(), "150_102005_" + std::to_string(i));
  }
  // An eleventh waits, trying every 10 ms, until something frees a key: it reads the clock for each
  // try, once before them.
  const auto eleventh = [&](const std::function<void()>& free) {
    auto* request = Open(3);
    std::atomic<bool> done{false};
    // Read before the thread starts, so that the count covers the sender's reads alone. Four more
    // reads mean the one up front and at least three tries, which shows that it is looping and not
    // merely slow to start.
    const int readsBefore = gClockReads;
    std::thread sender([&] {
      int result = -1;
      request->Send(150, ",t", 2, &result, true);
      done = true;
    });
    // Also ends when the sender is done, so a sender that does not wait fails the next check at
    // once instead of after the time-out.
    EXPECT_TRUE(WaitFor([&] { return done || gClockReads >= readsBefore + 4; }));
    EXPECT_FALSE(done) << "it waits";
    free();
    sender.join();
    return request->GetPendingKey();
  };
  // The freed digit is taken again, and this handle then keeps it. All ten keys are therefore in
  // use once more when the next call begins, and there only the change of second can help.
  EXPECT_EQ(eleventh([&] { ten[3]->UnregisterResponse(); }), "150_102005_3");
  EXPECT_EQ(eleventh([] { gSecond = 6; }).rfind("150_102006_", 0), 0u);
}

TEST_F(RequestTest, ReplyBufferGrowsByTheRuleAndStopsAtOneMebibyte) {
  auto* request = Open(3);
  const std::vector<BYTE> chunk(3000, 'x');
  request->AppendReply(chunk.data(), 100);
  // A buffer that is too small grows to the length needed plus 2048: 100 + 2048 = 2148, and then
  // 100 + 3000 + 2048 = 5148.
  EXPECT_EQ(request->GetReplyCapacity(), 2148);
  request->AppendReply(chunk.data(), 3000);
  EXPECT_EQ(request->GetReplyCapacity(), 5148);
  EXPECT_EQ(request->GetReplyLength(), 3100);
  request->ConsumeReply(3000);
  EXPECT_EQ(request->GetReplyLength(), 100);
  request->ConsumeReply(100);
  EXPECT_EQ(request->GetReplyLength(), 0);

  // Ten bytes short of the limit, so that the next append lands on it exactly and is still taken,
  // while a single byte more is not.
  const std::vector<BYTE> big(CRequestBase::kMaxReply - 10, 'y');
  request->AppendReply(big.data(), static_cast<int>(big.size()));
  request->AppendReply(chunk.data(), 10);
  EXPECT_EQ(request->GetReplyLength(), CRequestBase::kMaxReply);
  request->AppendReply(chunk.data(), 1);
  EXPECT_EQ(request->GetReplyLength(), CRequestBase::kMaxReply) << "dropped";
}

// Answers 0 and 4 both count as success. Response mode 1 registers under the command alone, so its
// key has no underscore; mode 0 puts the serial in front.
TEST_F(RequestTest, Jt808AnswersMapped) {
  struct Case {
    BYTE answer;
    int result;
  } cases[] = {{0, 0}, {4, 0}, {1, 1}, {2, 2}, {3, 26}, {5, 25}};
  for (int responseMode : {0, 1}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(::testing::Message() << "answer " << int(c.answer) << " response mode " << responseMode);
      auto* request = Open<CRequestJT808>(3, 5000, 0, static_cast<BYTE>(responseMode));
      EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 0) << "nothing pending";
      EXPECT_EQ(request->SendVideoRequire("k", 0, 0, 0, 0, "srv", 1), 0);
      EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), 12);
      const std::string key = request->GetPendingKey();
      EXPECT_EQ(key.find('_') == std::string::npos, responseMode == 1) << key;
      ASSERT_TRUE(Answer(key, c.answer));
      EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), c.result);
      // Asking for the result does not use it up: the response stays with the handle, so a caller
      // may poll again.
      EXPECT_EQ(request->GetSetupResult(nullptr, nullptr), c.result) << "and again";
      requests_.clear();
    }
  }
  auto* sendOnly = Open<CRequestJT808>(1);
  EXPECT_EQ(sendOnly->GetSetupResult(nullptr, nullptr), 2) << "mode 1";
}

// What the builder declines before anything is sent: 1.
TEST_F(RequestTest, Jt808DeclinesWhatCannotBeFramed) {
  auto* request = Open<CRequestJT808>(3);
  const std::string longAddress(256, 'a');
  EXPECT_EQ(request->SendVideoRequire("k", 0, 0, 1, 0, longAddress.c_str(), 1), 1);
  // One character less, 255, is the longest address accepted. This is the only call in the test
  // that sends a frame, which the count at the end relies on.
  EXPECT_EQ(request->SendVideoRequire("k", 0, 0, 1, 0, longAddress.substr(1).c_str(), 1), 0);
  // The JT/T 808 header gives the body length ten bits, so 1023 is the largest body and 1024 is
  // the first to be declined.
  std::vector<BYTE> body(1024, 1);
  int result = -1;
  EXPECT_EQ(request->SendMessage(0x8300, body.data(), 1024, &result, false), 0);
  EXPECT_EQ(result, 1);
  // 1023 bytes of 0x7E escape to twice that: past one I/O buffer.
  std::vector<BYTE> flags(1023, 0x7E);
  EXPECT_EQ(request->SendMessage(0x8300, flags.data(), 1023, &result, false), 0);
  EXPECT_EQ(result, 1);
  // The accepted command above had left a response pending. A later command that is declined still
  // gives it up, so the handle ends with nothing to wait for.
  EXPECT_FALSE(request->HasPending());
  EXPECT_EQ(conn_.Frames().size(), 1u);
}

// Replies racing the waiting thread's time-out and unregistration.
TEST_F(RequestTest, RepliesWhileTheWaiterTimesOut) {
  auto* request = Open(2, 1);
  constexpr int kCommands = 300;
  std::atomic<int> sent{0};
  std::thread device([&] {
    int serial = 1;
    while (sent.load() < kCommands) {
      // Skips the serials whose commands are already over. With four sent, keys up to "4_701" are
      // gone and the thread goes on to "5_701" instead of polling for a key that will not return.
      serial = std::max(serial, sent.load() + 1);
      const std::string s = std::to_string(serial);
      // Found, then held a while: the waiter may time out and unregister meanwhile.
      if (Reply(s + "_701", s + ",V,x,C701,a,b,1,0,z", std::chrono::microseconds(serial % 3 * 500))) ++serial;
    }
  });
  int answered = 0;
  for (int i = 0; i < kCommands; ++i) {
    int result = -1;
    if (request->Send(701, ",r", 2, &result, false) == 1) ++answered;
    // Either side may win, but the outcome must be a whole one: answered or timed out, with no
    // third value from a reply caught halfway.
    EXPECT_TRUE(result == 0 || result == 6) << result;
    sent = i + 1;
  }
  device.join();
  // Counted after the join, since the device thread may hold the last reference to an entry its
  // waiter has already left.
  EXPECT_EQ(record_->GetResponseCount(), 0u);
  std::printf("answered in time: %d of %d\n", answered, kCommands);
}

// ---- RM ----

// The command number and field text of an RM frame: "99dcNNNN,dev1,,C<command>,<time><fields>#".
std::pair<int, std::string> RmSent(const std::string& frame) {
  const std::size_t c = frame.find(",C");
  if (c == std::string::npos || frame.back() != '#') return {-1, frame};
  const std::size_t time = frame.find(',', c + 2);
  return {std::stoi(frame.substr(c + 2, time - c - 2)), frame.substr(time + 14, frame.size() - time - 15)};
}

// An RM answer to `command`: the result flag in field 22, the error field second to last, then
// whatever follows from field 23 on.
std::string RmAnswer(int command, int ok, const std::string& rest) {
  std::string text = "dev1";
  for (int i = 1; i < 19; ++i) text += ",f";
  return text + ",C" + std::to_string(command) + ",260314 102005,k," + std::to_string(ok) + rest;
}

// Mode 1 sends without registering, so the table can run through one handle with no replies. In
// the masks a channel below 8 sets its bit in both bytes, as 1 gives 0202, and one from 8 to 15
// sets it in the low byte alone: 9 gives 0002 and 15 gives 0080. Channels 98 and -1 give FFFF.
TEST_F(RequestTest, RmCommandsOnTheWire) {
  gSecond = 5;
  auto* rm = Open<CRequestRM>(1);
  struct Case {
    const char* what;
    std::function<int()> slot;
    int result;
    int command;  // -1: nothing sent
    const char* fields;
  } cases[] = {
      {"video", [&] { return rm->SendVideoRequire("key", 1, 0, 5, 0, "srv", 6602); }, 0, 39, ",key,5,0202,1,srv:6602"},
      {"video main stream", [&] { return rm->SendVideoRequire("key", 0, 1, 1, 0, "srv", 6602); }, 0, 39,
       ",key,1,0101,0,srv:6602"},
      {"mask of 9", [&] { return rm->SendVideoRequire("key", 9, 0, 1, 0, "srv", 1); }, 0, 39, ",key,1,0002,1,srv:1"},
      {"mask of 15", [&] { return rm->SendVideoRequire("key", 15, 0, 1, 0, "srv", 1); }, 0, 39, ",key,1,0080,1,srv:1"},
      {"mask of 98", [&] { return rm->SendVideoRequire("key", 98, 0, 1, 0, "srv", 1); }, 0, 39, ",key,1,FFFF,1,srv:1"},
      {"mask of -1", [&] { return rm->SendVideoRequire("key", -1, 0, 1, 0, "srv", 1); }, 0, 39, ",key,1,FFFF,1,srv:1"},
      {"channel 16", [&] { return rm->SendVideoRequire("key", 16, 0, 1, 0, "srv", 1); }, 1, -1, ""},
      {"channel 97", [&] { return rm->SendVideoRequire("key", 97, 0, 1, 0, "srv", 1); }, 1, -1, ""},
      {"channel -2", [&] { return rm->SendVideoRequire("key", -2, 0, 1, 0, "srv", 1); }, 1, -1, ""},
      {"address too long", [&] { return rm->SendVideoRequire("key", 0, 0, 1, 0, std::string(250, 'a').c_str(), 1); }, 1,
       -1, ""},
      {"voice stop", [&] { return rm->SendVoiceRequire("key", 2, 0, 0, "srv", 6602); }, 0, 130, ",key,0,,2,,,,,,,"},
      {"voice start", [&] { return rm->SendVoiceRequire("key", 2, 1, 0, "srv", 6602); }, 0, 130,
       ",key,1,1,2,0,1,8000,1,21,96,srv:6602"},
      {"audio", [&] { return rm->SendAudioRequire("key", 3, 1, 0, "srv", 6602); }, 0, 131, ",key,1,1,3,srv:6602"},
      {"audio listening", [&] { return rm->SendAudioRequire("key", 98, 1, 0, "srv", 6602); }, 0, 131,
       ",key,1,2,,srv:6602"},
      {"snapshot", [&] { return rm->SendSnapshotJPEG("key", 4, 0, "srv", 6602, nullptr, nullptr); }, 0, 36,
       ",key,4,srv:6602"},
      {"search",
       [&] { return rm->SendSearchFile("key", 2026, 3, 14, 5400, 86399, 9, 0, 2, "srv", 1, nullptr, nullptr); }, 0, 110,
       ",260314 013000,235959,2,0002"},
      {"search channel 16",
       [&] { return rm->SendSearchFile("key", 2026, 3, 14, 0, 1, 16, 0, 2, "srv", 1, nullptr, nullptr); }, 1, -1, ""},
      {"download", [&] { return rm->SendDownloadFile("key", "a.264", 7, 8, "srv", 6602); }, 0, 114,
       ",key,0,,,,,srv:6602,a.264"},
      {"playback", [&] { return rm->SendPlayback("key", "a.264", 0, 0, 0, 0, "srv", 1); }, 2, -1, ""},
      {"ctrl 1", [&] { return rm->SendCtrl(1, nullptr, nullptr); }, 0, 151, ",1"},
      {"ctrl 2", [&] { return rm->SendCtrl(2, nullptr, nullptr); }, 0, 151, ",1"},
      {"ctrl 6", [&] { return rm->SendCtrl(6, nullptr, nullptr); }, 0, 150, ""},
      {"ctrl 3", [&] { return rm->SendCtrl(3, nullptr, nullptr); }, 0, -1, ""},
      {"position interval", [&] { return rm->SetPositionInterval(1, 30, 600, 10); }, 0, 31, ",1,30,600,000A"},
      {"position interval extremes", [&] { return rm->SetPositionInterval(INT_MIN, INT_MIN, INT_MIN, -1); }, 0, 31,
       ",-2147483648,-2147483648,-2147483648,00FFFFFFFF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A result of 0 does not prove that a frame went out: "ctrl 3" returns 0 and sends nothing.
    // The count before and after decides.
    const std::size_t before = conn_.Frames().size();
    EXPECT_EQ(c.slot(), c.result);
    const std::vector<std::string> frames = conn_.Frames();
    if (c.command < 0) {
      EXPECT_EQ(frames.size(), before);
      continue;
    }
    ASSERT_EQ(frames.size(), before + 1);
    EXPECT_EQ(RmSent(frames.back()), std::make_pair(c.command, std::string(c.fields)));
  }
  EXPECT_EQ(conn_.Frames().front().rfind("99dc", 0), 0u);
  EXPECT_NE(conn_.Frames().front().find(",dev1,,C39,260314 102005,"), std::string::npos) << conn_.Frames().front();
}

// Values 1 to 4 and 5 to 8 give the same four commands. The last argument, 7, shows up only for 22
// to 24. An unlisted value such as 99 is passed on as it is, while 0 and 20 still send command
// 140, with no fields.
TEST_F(RequestTest, RmPtzTable) {
  auto* rm = Open<CRequestRM>(1);
  struct Case {
    int ptz;
    int command;
    const char* fields;
  } cases[] = {
      {1, 140, ",3,3"},    {5, 140, ",3,3"},    {2, 140, ",3,4"},   {6, 140, ",3,4"},  {3, 140, ",3,1"},
      {7, 140, ",3,1"},    {4, 140, ",3,2"},    {8, 140, ",3,2"},   {9, 141, ",3,0"},  {10, 141, ",3,1"},
      {11, 142, ",3,1"},   {12, 142, ",3,0"},   {13, 145, ",3,1"},  {14, 145, ",3,0"}, {15, 144, ",3,1"},
      {16, 144, ",3,0"},   {17, 143, ",3,1"},   {18, 143, ",3,0"},  {19, 147, ",3"},   {22, 146, ",3,2,7"},
      {23, 146, ",3,1,7"}, {24, 146, ",3,0,7"}, {99, 140, ",3,99"}, {20, 140, ""},     {0, 140, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ptz);
    EXPECT_EQ(rm->PtzControl(3, c.ptz, 0, 7), 0);
    EXPECT_EQ(RmSent(conn_.Frames().back()), std::make_pair(c.command, std::string(c.fields)));
  }
}

// A code maps only when it is exactly eight hex digits, with lower case accepted. "2051",
// "0002005G" and the nine digits of "000200510" all fall to 25, though the first and last resemble
// a known code.
TEST_F(RequestTest, RmAnswersAndTheErrorMap) {
  gSecond = 5;
  struct Case {
    int ok;
    const char* rest;  // from field 23
    int result;
  } cases[] = {
      {1, ",00000000,z", 0},  {0, ",00020051,z", 16}, {0, ",2051,z", 25},     {0, ",00000001,z", 2},
      {0, ",00000011,z", 20}, {0, ",00000012,z", 13}, {0, ",00010007,z", 2},  {0, ",000100a0,z", 26},
      {0, ",00020010,z", 11}, {0, ",00020016,z", 9},  {0, ",0002005G,z", 25}, {0, ",000200510,z", 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rest);
    auto* rm = Open<CRequestRM>(3);
    EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), 2) << "nothing pending";
    ASSERT_EQ(rm->SendSnapshotJPEG("key", 0, 0, "srv", 1, nullptr, nullptr), 0);
    // The digit is 0 for every case because clearing requests_ at the end of the loop frees the
    // key again.
    EXPECT_EQ(rm->GetPendingKey(), "36_102005_0");
    EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), 12);
    ASSERT_TRUE(Reply("36_102005_0", RmAnswer(36, c.ok, c.rest)));
    EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), c.result);
    requests_.clear();
  }
  auto* rm = Open<CRequestRM>(3);
  ASSERT_EQ(rm->SendSnapshotJPEG("key", 0, 0, "srv", 1, nullptr, nullptr), 0);
  // The reply is found under the right key but names command 39, so the key alone does not settle
  // it: the command field is checked as well.
  ASSERT_TRUE(Reply("36_102005_0", RmAnswer(39, 1, ",0,z")));
  EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), 1) << "answers another command";
  EXPECT_EQ(Open<CRequestRM>(2, 200)->GetSetupResult(nullptr, nullptr), 2) << "mode 2";
}

TEST_F(RequestTest, RmTenTimeKeysInOneSecond) {
  gSecond = 5;
  for (int i = 0; i < 10; ++i) {
    // The handles stay in requests_ to the end of the test, so no digit comes free and each new
    // one takes the next.
    auto* rm = Open<CRequestRM>(3);
    ASSERT_EQ(rm->SendCtrl(6, nullptr, nullptr), 0);
    EXPECT_EQ(rm->GetPendingKey(), "150_102005_" + std::to_string(i));
  }
}

std::vector<MediaSearchRecord> gRecords;
// Copies the record, so the test can look at it after the callback has returned. The check on user
// shows that the caller's pointer is passed through unchanged.
void CALLBACK KeepRecord(const void* record, void* user) {
  EXPECT_EQ(user, &gRecords);
  gRecords.push_back(*static_cast<const MediaSearchRecord*>(record));
}

// Fields 26 on: the more-answers flag, the count, then its columns and names.
std::string RmSearchAnswer(int more, int n, const std::string& columns) {
  return RmAnswer(110, 1, ",00000000,x,x," + std::to_string(more) + "," + std::to_string(n) + columns);
}

// The answer lists a whole column at a time: both sizes, both starts, both ends, both types, both
// masks, and then the names in one field, split at '|' and cut at '#'. For two records the columns
// fill fields 28 to 37 and the names are field 38.
TEST_F(RequestTest, RmSearchAnswersDecodedColumnByColumn) {
  const std::string two = ",1000,2000,010203,100000,010305,235959,2,1,0101,0002,a.264|b.264#xyz";
  auto* rm = Open<CRequestRM>(3);
  gRecords.clear();
  ASSERT_EQ(rm->SendSearchFile("key", 2026, 3, 14, 0, 86399, -1, 0, 1, "srv", 1, &gRecords, &KeepRecord), 0);
  const std::string key = rm->GetPendingKey();
  ASSERT_TRUE(Reply(key, RmSearchAnswer(1, 2, two)));
  EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), 12) << "more answers follow";
  ASSERT_EQ(gRecords.size(), 2u);
  EXPECT_STREQ(gRecords[0].fileName, "a.264");
  EXPECT_EQ(gRecords[0].fileSize, 1000u);
  // 01:02:03 as seconds of the day: 3600 + 120 + 3 = 3723. The masks are turned back into channels
  // too, 0101 into 0 and 0002 into 9.
  EXPECT_EQ(gRecords[0].start, 3723u);
  EXPECT_EQ(gRecords[0].end, 3785u);
  EXPECT_EQ(gRecords[0].recordType, 1u);
  EXPECT_EQ(gRecords[0].channel, 0u);
  EXPECT_STREQ(gRecords[1].fileName, "b.264");
  EXPECT_EQ(gRecords[1].start, 36000u);
  EXPECT_EQ(gRecords[1].end, 86399u);
  EXPECT_EQ(gRecords[1].recordType, 0u);
  EXPECT_EQ(gRecords[1].channel, 9u);

  // The same key serves the second answer, since the handle keeps the response registered. The new
  // record is handed on after the earlier two.
  ASSERT_TRUE(Reply(key, RmSearchAnswer(0, 1, ",5,000001,000002,3,0080,c.264")));
  EXPECT_EQ(rm->GetSetupResult(nullptr, nullptr), 0) << "the last answer completes it";
  ASSERT_EQ(gRecords.size(), 3u);
  EXPECT_STREQ(gRecords[2].fileName, "c.264");
  EXPECT_EQ(gRecords[2].channel, 15u);

  // Counts the fields do not hold: only whole records, never a read past the answer.
  struct Case {
    const char* what;
    std::string answer;
    std::size_t records;
  } cases[] = {
      {"n far beyond the fields", RmSearchAnswer(0, 9, two), 0},
      {"n near the int limit", RmSearchAnswer(0, 2147483647, two), 0},
      {"negative n", RmSearchAnswer(0, -3, two), 0},
      {"names missing", RmSearchAnswer(0, 2, ",1,2,010203,010203,010203,010203,1,1,0101,0101"), 2},
      {"fewer names than records", RmSearchAnswer(0, 2, ",1,2,010203,010203,010203,010203,1,1,0101,0101,a"), 2},
      {"failed search", RmAnswer(110, 0, ",00020051,x,x,0,2" + two), 0},
      {"cut after the count", RmAnswer(110, 1, ",0,x,x,0,2"), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    gRecords.clear();
    ASSERT_EQ(rm->SendSearchFile("key", 2026, 3, 14, 0, 86399, -1, 0, 1, "srv", 1, &gRecords, &KeepRecord), 0);
    ASSERT_TRUE(Reply(rm->GetPendingKey(), c.answer));
    EXPECT_EQ(gRecords.size(), c.records);
    // Even a malformed answer ends the search, so a caller that polls does not go on waiting for
    // more.
    EXPECT_NE(rm->GetSetupResult(nullptr, nullptr), 12);
  }
}

// A close from an application thread (as ZORVNET_CloseSetup's) while a reply's handler runs: it
// returns once the handler is done with the handle. The search callback holds the second answer's
// handler until the closing thread waits; the handler then keeps the answer's fields in the builder,
// whose members must still be there (ASan sees their freed memory otherwise).
TEST_F(RequestTest, ACloseWaitsForTheReplyHandlerUnderWay) {
  // The callback is a plain function, so what it shares with the test travels through the user
  // pointer. The members written after the device thread starts are atomic; the two addresses are
  // set before it starts.
  struct Held {
    const void* request = nullptr;
    const void* response = nullptr;
    std::atomic<bool> hold{false}, inside{false};
    std::atomic<long> closer{0};
    static void CALLBACK Record(const void*, void* user) {
      auto* self = static_cast<Held*>(user);
      // Lets the first answer through, as hold is not yet set, and then stops only at the first
      // record of the second answer. The exchange makes the second record of that answer return at
      // once.
      if (!self->hold || self->inside.exchange(true)) return;
      // Waits until the closing thread is seen blocked on something inside the request or the
      // response, which proves that the close is waiting and not just about to. The limit of 10 s
      // keeps a close that does not wait from hanging the test.
      EXPECT_TRUE(WaitFor([&] {
        const long closer = self->closer.load();
        return closer != 0 && (testsupport::WaitsIn(closer, self->request, sizeof(CRequestRM)) ||
                                testsupport::WaitsIn(closer, self->response, sizeof(CResponseBase)));
      }, 10000));
    }
  } held;
  auto* rm = Open<CRequestRM>(3);
  requests_.back().release();  // the close below deletes it
  held.request = rm;
  ASSERT_EQ(rm->SendSearchFile("key", 2026, 3, 14, 0, 86399, -1, 0, 1, "srv", 1, &held, &Held::Record), 0);
  const std::string key = rm->GetPendingKey();
  const std::string two = ",1000,2000,010203,100000,010305,235959,2,1,0101,0002,a.264|b.264";
  ASSERT_TRUE(Reply(key, RmSearchAnswer(1, 2, two)));  // its fields stay in the builder
  // The find is made here, before the close, and its reference passes to the device thread, which
  // gives it back after OnResponse.
  CResponseBase* response = record_->FindResponse(key);
  ASSERT_NE(response, nullptr);
  held.response = response;
  held.hold = true;
  std::thread device([&] {
    NetFieldList fields;
    const std::string text = RmSearchAnswer(0, 2, two);
    NetSplitFields(text.c_str(), 0, static_cast<int>(text.size()), &fields);
    response->OnResponse(reinterpret_cast<const BYTE*>(text.data()), static_cast<int>(text.size()), &fields);
    record_->RemoveResponse(response);
  });
  // The close may start only once the handler is inside the callback; earlier, it could finish
  // before there was anything to wait for.
  ASSERT_TRUE(WaitFor([&] { return held.inside.load(); }));
  // Set last before the close, on the thread that makes it, since the callback takes a non-zero
  // value as its cue to watch this thread.
  held.closer = testsupport::ThreadId();
  CRequestBase::Dispose(rm);
  device.join();
  EXPECT_EQ(record_->GetResponseCount(), 0u);
}

// ---- qvt ----

TEST_F(RequestTest, QvtDispatchOnTheWireAndAnswered) {
  ZorvDispatchRecord record{};
  std::strcpy(record.text1, "hello");
  record.value1 = 1;
  record.value2 = -2;
  record.value3 = 3;
  std::strcpy(record.text2, "world");
  auto* qvt = Open<CRequestQVT>(3);
  EXPECT_EQ(qvt->GetSetupResult(nullptr, nullptr), 2) << "nothing pending";
  EXPECT_EQ(qvt->SendDispatchCommand(&record), 0);
  const std::string frame = conn_.Frames().back();
  EXPECT_EQ(frame.rfind("%%dc", 0), 0u) << frame;
  // The time is compared only as far as the minute, because this test does not set the clock's
  // second and an earlier one may have moved it.
  EXPECT_NE(frame.find(",1,C531,dev1,,260314 1020"), std::string::npos) << frame;
  EXPECT_EQ(frame.substr(frame.size() - 22), ",hello,1,-2,3,5,world#");
  EXPECT_EQ(qvt->GetPendingKey(), "1_531");
  EXPECT_EQ(qvt->GetSetupResult(nullptr, nullptr), 12);
  ASSERT_TRUE(Reply("1_531", "1,a,b,c,d,C531,x,y,0,7,z"));
  EXPECT_EQ(qvt->GetSetupResult(nullptr, nullptr), 13);

  // The record's texts need not be terminated: each is read within its field.
  std::memset(record.text1, 'y', sizeof record.text1);
  std::memset(record.text2, 'x', sizeof record.text2);
  EXPECT_EQ(qvt->SendDispatchCommand(&record), 0);
  const std::string full = conn_.Frames().back();
  EXPECT_NE(full.find("," + std::string(40, 'y') + ",1,-2,3,256," + std::string(256, 'x') + "#"), std::string::npos);
  EXPECT_EQ(qvt->SendDispatchCommand(nullptr), 1);
  EXPECT_EQ(Open<CRequestQVT>(2, 200)->GetSetupResult(nullptr, nullptr), 2) << "mode 2";
  EXPECT_EQ(Open<CRequestQVT>(1)->SendVideoRequire("k", 0, 0, 1, 0, "srv", 1), 26);
}

}  // namespace
