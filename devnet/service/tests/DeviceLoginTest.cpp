// The device login record on its own: alarm edges from consecutive states, the time checks against
// the local time (the test's TZ is fixed), serials, alarm keys and pending responses on a
// hand-driven tick, the record's removal, and BSJ alarm flags and pictures.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/TimeUtil.h"
#include "compat/Sync.h"
#include "compat/SystemTime.h"
#include "service/CodecUtil.h"
#include "service/DeviceLogin.h"
#include "service/ResponseBase.h"
#include "service/SignConn.h"
#include "service/SignalServ.h"
#include "support/TestDir.h"

namespace {

// The value means nothing to the record: NewRecord hands it over with SetAppHandle and OnAlarm
// checks that it comes back unchanged.
constexpr ZorvAppHandle kApp = 0x5A5A;

// What the record handed to the application.
struct Raised {
  std::vector<DevAlarmRecord> alarms;
  std::vector<std::string> pictures;
  // Addresses only, kept to compare with the caller's head; they must not be read once that head
  // is gone.
  std::vector<const BYTE*> pictureHeads;
};

// Copies the alarm by value, so tests can look at it after the callback has returned. `user` is
// the fixture's raised_, registered in SetUp.
int CALLBACK OnAlarm(ZorvAppHandle app, const char* deviceId, DevAlarmRecord* alarm, void* user) {
  EXPECT_EQ(app, kApp);
  EXPECT_STREQ(deviceId, "dev-1");
  static_cast<Raised*>(user)->alarms.push_back(*alarm);
  return 1;
}

void CALLBACK OnPicture(ZorvAppHandle, const char*, const BYTE* data, int length, void* head, void* user) {
  auto* raised = static_cast<Raised*>(user);
  raised->pictures.emplace_back(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  raised->pictureHeads.push_back(static_cast<const BYTE*>(head));
}

// A packed local time `offset` seconds from now.
DWORD TimeFromNow(int offset) {
  // The record judges states against the local time, so test states are built from that clock too,
  // each call reading it anew.
  SYSTEMTIME now{};
  SYSTEMTIME then{};
  compat::GetLocalTime(&now);
  SystemTimeAddSeconds(&then, &now, offset);
  return PackTime(then);
}

// Everything not named here is zero, so a default state differs from another only in its time. The
// default status sets bit 0, the valid position.
VehicleState State(int offset, DWORD status = 1, DWORD alarmBits = 0) {
  VehicleState s{};
  s.dateTime = TimeFromNow(offset);
  s.status = status;
  s.alarmBits = alarmBits;
  return s;
}

class DeviceLoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    serv_.SetAlarmServiceCB(&raised_, &OnAlarm);
    serv_.SetDevPictureDataCB(&raised_, &OnPicture);
    record_ = NewRecord();
  }

  // Table tests call this once per case, so no last state is carried over from the case before.
  std::unique_ptr<CDeviceLogin> NewRecord() {
    auto record = std::make_unique<CDeviceLogin>(serv_, "dev-1");
    record->SetAppHandle(kApp);
    return record;
  }
  // Makes `state` the last state: a list that tests no row only keeps it.
  void SetLast(const VehicleState& state) {
    // The state passes the same time checks as any other, so on a record that already has a last
    // state it should be a newer one. A refused state would not be kept.
    record_->CheckParkByAcc(state, {}, nullptr);
    raised_.alarms.clear();
  }

  // Declared before record_, so that it and raised_ are destroyed after the record, which is built
  // on the server and reports into raised_.
  CSignalServ serv_;
  Raised raised_;
  std::unique_ptr<CDeviceLogin> record_;
};

// ---- Alarm edges ----

struct Expected {
  // An alarm that ends reports its start type plus 50: emergency starts as 2 and ends as 52, route
  // entry starts as 212 and ends as 262. beginType holds the start type in both cases.
  int type;
  int beginType;
  // 1 when parking starts with ACC off, 0 in the other rows of the table.
  int subValue;
  std::array<int, 4> params;
};

struct EdgeCase {
  const char* name;
  // A view, not a copy: the list it points to must outlive the case. `{}` is a list without any
  // rows, while `none` has its rows but all of them zero; both must raise nothing.
  std::span<const BYTE> enables;
  bool hasLast;  // else the record is fresh
  VehicleState last;
  VehicleState next;
  const Jt808LocationExtras* extras;
  std::vector<Expected> expected;
};

TEST_F(DeviceLoginTest, AlarmEdgesFollowTheTableAndTheProtocolsList) {
  // The fields hold values that can be told apart, so the expected params show which went where:
  // area over-speed gives {1, 7}, an area entry {2, 99, 1}, the section time {1234, 600, -1}.
  Jt808LocationExtras extras{};
  extras.flags = 7;
  extras.overSpeedType = 1;
  extras.overSpeedAreaId = 7;
  extras.areaType = 2;
  extras.areaId = 99;
  extras.areaDirection = 1;
  extras.sectionId = 1234;
  extras.drivingTime = 600;
  extras.sectionResult = -1;

  // Over-speed is read from status bit 14, not from the alarm word. The speed of 655 is reported
  // as param 0 = 6550.
  VehicleState fast = State(0, 1u << 14);
  fast.setSpeed(655);
  // Both have alarm bit 14 for parking; they differ in status bit 1, which is ACC. Off gives
  // subValue 1, on gives 0.
  VehicleState accOff = State(0, 1, 1u << 14);
  VehicleState accOn = State(0, 1 | 2, 1u << 14);
  VehicleState power = State(0);
  // Two neighbouring bits of status2, each with its own row: 205 and 206.
  power.status2 = 1u << 15 | 1u << 16;
  const AlarmEnables none{};

  // An alarm comes from a change between `last` and `next`, not from a set bit alone. A fresh
  // record counts as having a position, so a first state without one already raises 18. Several
  // alarms of one state come in the table's row order, not by number: status bit 14 with alarm
  // bits 3 and 22 gives 11, 2, 8. Where `last` is at the present time, `next` is put 5 s later so
  // that it isn't the older one.
  const std::vector<EdgeCase> cases = {
      // Rxv: the position-valid row only.
      {"rxv first state without a position", kAlarmEnablesRxv, false, {}, State(0, 0), nullptr, {{18, 18, 0, {}}}},
      {"rxv first state with a position", kAlarmEnablesRxv, false, {}, State(0, 1), nullptr, {}},
      {"rxv position lost", kAlarmEnablesRxv, true, State(-5, 1), State(0, 0), nullptr, {{18, 18, 0, {}}}},
      {"rxv position back", kAlarmEnablesRxv, true, State(-5, 0), State(0, 1), nullptr, {{68, 18, 0, {}}}},
      {"rxv ignores the alarm word", kAlarmEnablesRxv, true, State(-5), State(0, 1, 1u << 3), nullptr, {}},
      // JT/T 808: rows 2 to 26.
      {"808 emergency on", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 3), nullptr, {{2, 2, 0, {}}}},
      {"808 emergency off", kAlarmEnablesJT808, true, State(-5, 1, 1u << 3), State(0), nullptr, {{52, 2, 0, {}}}},
      {"808 ignores the position", kAlarmEnablesJT808, true, State(-5, 1), State(0, 0), nullptr, {}},
      {"808 ignores the parking status bit", kAlarmEnablesJT808, true, State(-5), State(0, 1 | 1u << 13), nullptr, {}},
      {"808 parking from the alarm word, ACC off", kAlarmEnablesJT808, true, State(-5), accOff, nullptr,
       {{14, 14, 1, {}}}},
      {"808 parking from the alarm word, ACC on", kAlarmEnablesJT808, true, State(-5), accOn, nullptr,
       {{14, 14, 0, {}}}},
      {"808 parking ends", kAlarmEnablesJT808, true, accOn, State(5, 1 | 2), nullptr, {{64, 14, 0, {}}}},
      {"808 over-speed carries speed x 10", kAlarmEnablesJT808, true, State(-5), fast, nullptr,
       {{11, 11, 0, {6550, 0, 0, 0}}}},
      {"808 over-speed ends", kAlarmEnablesJT808, true, fast, State(5), nullptr, {{61, 11, 0, {0, 0, 0, 0}}}},
      {"808 area over-speed with extras", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 4), &extras,
       {{200, 200, 0, {1, 7, 0, 0}}}},
      {"808 area over-speed without extras", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 4), nullptr,
       {{200, 200, 0, {}}}},
      {"808 area entry", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 15), &extras,
       {{211, 211, 0, {2, 99, 1, 0}}}},
      {"808 route entry ends", kAlarmEnablesJT808, true, State(-5, 1, 1u << 16), State(0), &extras,
       {{262, 212, 0, {2, 99, 1, 0}}}},
      {"808 section time", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 17), &extras,
       {{213, 213, 0, {1234, 600, -1, 0}}}},
      {"808 plain row ignores extras", kAlarmEnablesJT808, true, State(-5), State(0, 1, 1u << 18), &extras,
       {{214, 214, 0, {}}}},
      {"808 main power from status2", kAlarmEnablesJT808, true, State(-5), power, nullptr,
       {{205, 205, 0, {}}, {206, 206, 0, {}}}},
      {"808 two rows of one state in row order", kAlarmEnablesJT808, true, State(-5),
       State(0, 1 | 1u << 14, 1u << 3 | 1u << 22), nullptr, {{11, 11, 0, {}}, {2, 2, 0, {}}, {8, 8, 0, {}}}},
      {"808 last row", kAlarmEnablesJT808, true, State(-5, 1, 1u << 24), State(0), nullptr, {{269, 219, 0, {}}}},
      // TQ: over-speed only.
      {"tq over-speed", kAlarmEnablesTQ, true, State(-5), fast, nullptr, {{11, 11, 0, {6550, 0, 0, 0}}}},
      {"tq ignores the alarm word", kAlarmEnablesTQ, true, State(-5), State(0, 0, 0xFFFFFFFF), nullptr, {}},
      // BSJ: no rows at all.
      {"bsj raises nothing", {}, true, State(-5), State(0, 0xFFFFFFFF & ~(1u << 15), 0xFFFFFFFF), nullptr, {}},
      {"an all-zero list raises nothing", none, true, State(-5), State(0, 0, 0xFFFFFFFF), nullptr, {}},
  };

  for (const EdgeCase& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = NewRecord();
    if (c.hasLast) SetLast(c.last);
    // On a fresh record this is the state it was constructed with.
    const VehicleState before = record_->GetLastState();
    raised_.alarms.clear();
    // This one call tests every row that the list enables, not parking alone, and then keeps
    // `next` as the last state.
    record_->CheckParkByAcc(c.next, c.enables, c.extras);

    // Must stop the case on a mismatch, since the loop below indexes both lists by the expected
    // count.
    ASSERT_EQ(raised_.alarms.size(), c.expected.size());
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      const DevAlarmRecord& got = raised_.alarms[i];
      const Expected& want = c.expected[i];
      EXPECT_EQ(got.alarmType, want.type) << i;
      EXPECT_EQ(got.beginType, want.beginType) << i;
      EXPECT_EQ(got.subValue, want.subValue) << i;
      EXPECT_EQ((std::array<int, 4>{got.param[0], got.param[1], got.param[2], got.param[3]}), want.params) << i;
      // The time is the new state's, even for a lost position, whose coordinates come from the
      // state before.
      EXPECT_EQ(got.dateTime, c.next.dateTime);
      EXPECT_EQ(std::strlen(got.alarmKey), 32u);
      // Together with the length check this means the key is 32 upper-case hex digits and nothing
      // else.
      EXPECT_EQ(std::strspn(got.alarmKey, "0123456789ABCDEF"), 32u);
      // Only the start, 18, carries a changed state. Its end, 68, goes through the other branch
      // and must carry the new state byte for byte.
      if (want.type == 18) {
        // The start of a lost position carries the last known one.
        EXPECT_EQ(got.state.status & 1u, 1u);
        EXPECT_EQ(got.state.longitude, before.longitude);
        EXPECT_EQ(got.state.latitude, before.latitude);
      } else {
        EXPECT_EQ(std::memcmp(&got.state, &c.next, sizeof got.state), 0);
      }
    }
    if (raised_.alarms.size() == 2) {
      // Two alarms raised by the same state at the same time still need keys of their own.
      EXPECT_STRNE(raised_.alarms[0].alarmKey, raised_.alarms[1].alarmKey);
    }
    const VehicleState after = record_->GetLastState();
    EXPECT_EQ(std::memcmp(&after, &c.next, sizeof after), 0) << "the state becomes the last one";
  }
}

// The table's states all have coordinates of 0. Here the two positions differ, so the alarm shows
// which state its position was taken from.
TEST_F(DeviceLoginTest, LostPositionCarriesTheLastKnownOne) {
  VehicleState there = State(-5);
  there.longitude = 113500000;
  there.latitude = 22543096;
  SetLast(there);
  VehicleState lost = State(0, 0);
  // The new state carries coordinates although its valid bit is clear; they must not reach the
  // alarm, yet must be kept in the last state.
  lost.longitude = 1;
  lost.latitude = 2;
  record_->CheckParkByAcc(lost, kAlarmEnablesRxv, nullptr);
  ASSERT_EQ(raised_.alarms.size(), 1u);
  EXPECT_EQ(raised_.alarms[0].alarmType, 18);
  EXPECT_EQ(raised_.alarms[0].state.status & 1u, 1u);
  EXPECT_EQ(raised_.alarms[0].state.longitude, 113500000);
  EXPECT_EQ(raised_.alarms[0].state.latitude, 22543096);
  EXPECT_EQ(record_->GetLastState().longitude, 1) << "the last state is the new one, as sent";
}

// ---- Time checks ----

TEST_F(DeviceLoginTest, TimeChecksDecideWhichStatesCount) {
  struct Case {
    const char* name;
    int last;  // seconds from now
    VehicleState next;
    bool counts;
  };
  VehicleState invalidDate = State(0, 1, 1u << 3);
  // The month sits in bits 6 to 9. The mask clears those four bits and 13 is put in their place,
  // so all other fields stay valid and the month alone makes the date wrong.
  invalidDate.dateTime = (invalidDate.dateTime & ~(0xFu << 6)) | 13u << 6;  // month 13
  // An older state is normally refused. The exception is a clock that was far off and is now
  // right: with a last state 1300 s ahead, a state at the present time counts although it is 1300
  // s older, while one at 1290 s is still far off and is refused.
  const Case cases[] = {
      {"a newer state", 0, State(10, 1, 1u << 3), true},
      {"31 days ahead", 0, State(31 * 86400, 1, 1u << 3), false},
      {"31 days behind", 0, State(-31 * 86400, 1, 1u << 3), false},
      {"29 days behind, but older than the last", 0, State(-29 * 86400, 1, 1u << 3), false},
      {"a historic report", 0, State(10, 1 | 1u << 15, 1u << 3), false},
      {"no valid date", 0, invalidDate, false},
      {"10 s older", 0, State(-10, 1, 1u << 3), false},
      {"10 s older than a last state 1300 s ahead, still far", 1300, State(1290, 1, 1u << 3), false},
      {"older than a last state 1300 s ahead and near now", 1300, State(0, 1, 1u << 3), true},
      {"older than a last state 1300 s behind", -1300, State(-1310, 1, 1u << 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    record_ = NewRecord();
    SetLast(State(c.last));
    const VehicleState before = record_->GetLastState();
    record_->CheckParkByAcc(c.next, kAlarmEnablesJT808, nullptr);
    const VehicleState after = record_->GetLastState();
    // Each state has alarm bit 3 set and the last state does not, so a state that counts raises
    // exactly one alarm and a refused one raises none.
    EXPECT_EQ(raised_.alarms.size(), c.counts ? 1u : 0u);
    // A refused state must also leave the last state untouched; otherwise it would shift the
    // comparison for the next one.
    EXPECT_EQ(std::memcmp(&after, c.counts ? &c.next : &before, sizeof after), 0);
  }
}

// Correction looks at the distance from the local time, not at which state is newer. A last state
// 1300 s off with a new one 1100 s off is a correction; 1250 s off is still too far. Once the last
// state is itself near, at 1100 s, there is nothing to correct.
TEST_F(DeviceLoginTest, TimeCorrectionNeedsAFarLastStateAndANearNewOne) {
  SetLast(State(-1300));
  EXPECT_TRUE(record_->IsTimeCorrection(State(-1100)));
  EXPECT_FALSE(record_->IsTimeCorrection(State(-1250)));
  SetLast(State(-1100));
  EXPECT_FALSE(record_->IsTimeCorrection(State(0)));
  // The result is the first time minus the second, in seconds.
  EXPECT_EQ(CDeviceLogin::DiffPackedTime(TimeFromNow(100), TimeFromNow(0)), 100);
  record_->SetFirstStateTime(TimeFromNow(-60));
  EXPECT_FALSE(record_->IsFirstState());
  EXPECT_EQ(record_->DiffFromFirstState(TimeFromNow(0)), 60);
  // A new login starts over: the time of the first state is forgotten, so the next state is a
  // first one again.
  record_->ResetLoginState();
  EXPECT_TRUE(record_->IsFirstState());
}

TEST_F(DeviceLoginTest, SameTimeIsDroppedOnlyWhileTheSettingIsOn) {
  const VehicleState last = State(0);
  SetLast(last);
  VehicleState same = last;
  same.status = 0;  // only the time counts
  // 0 tells the caller to drop the state, 1 to go on with it. The check is on before any settings
  // are read.
  EXPECT_EQ(record_->CheckSameTime(same), 0);
  EXPECT_EQ(record_->CheckSameTime(State(1)), 1);

  testsupport::TestDir dir;
  testsupport::WriteFile(dir.Path() + "808config.ini", "[CONFIG]\nCHECKSAMETIME=0\n");
  // The record was built before this call and still follows the new setting, so it need not be
  // replaced when settings are read again.
  serv_.ReadSettings(dir.Path());
  EXPECT_EQ(record_->CheckSameTime(same), 1);
}

// ---- Serials, alarm keys, notices and removal on a hand-driven tick ----

TEST_F(DeviceLoginTest, SerialsStartAtOneAndWrapToZero) {
  EXPECT_EQ(record_->GetNextSerial(), 1);
  // Draws 2 to 65534, so the next two calls stand on both sides of the 16-bit wrap: 65535, then 0.
  for (int i = 2; i < 65535; ++i) record_->GetNextSerial();
  EXPECT_EQ(record_->GetNextSerial(), 65535);
  EXPECT_EQ(record_->GetNextSerial(), 0);
  record_->SetAlarmSvrPending(1);
  EXPECT_EQ(record_->GetAlarmSvrSerial(), 1) << "the notice draws the next serial";
  EXPECT_EQ(record_->GetNextSerial(), 2);
}

class DeviceLoginTickTest : public DeviceLoginTest {
 protected:
  void SetUp() override {
    // Must come before the base SetUp, which creates the record: a record stamped on the real tick
    // could not be compared with this one.
    tick_.Install();  // the record is stamped on it
    DeviceLoginTest::SetUp();
  }
  // Time moves only through Advance, so limits can be tested to the millisecond without waiting.
  compat::ManualTick tick_{1000};
};

TEST_F(DeviceLoginTickTest, AlarmKeysAreForgottenAfterAnHour) {
  // 1 means the key is new and is now remembered, 0 that it is a repeat.
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 1);
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 0);
  EXPECT_EQ(record_->CheckAlarmRepeat("k2"), 1);
  tick_.Advance(CDeviceLogin::kAlarmKeyLifeMs - 1);
  record_->PurgeAlarmKeys();
  // This repeat comes at 3599999 ms and does not renew the key: one millisecond later the purge
  // still drops it, as its age counts from the first time it was seen.
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 0) << "within the hour";
  tick_.Advance(1);
  record_->PurgeAlarmKeys();
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 1) << "purged at 3600000 ms";
  EXPECT_EQ(record_->CheckAlarmRepeat("k2"), 1);
}

// A device that names a new alarm id in every message: the table keeps the newest keys only.
TEST_F(DeviceLoginTickTest, AlarmKeysPastTheCapForgetTheOldest) {
  // Runs one past the cap, so the last key added pushes out k0.
  for (std::size_t i = 0; i <= CDeviceLogin::kMaxAlarmKeys; ++i)
    ASSERT_EQ(record_->CheckAlarmRepeat("k" + std::to_string(i)), 1) << i;
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 0);
  EXPECT_EQ(record_->CheckAlarmRepeat("k" + std::to_string(CDeviceLogin::kMaxAlarmKeys)), 0);
  // Asked after the others on purpose: finding k0 new stores it again, which in a full table costs
  // the then oldest key its place.
  EXPECT_EQ(record_->CheckAlarmRepeat("k0"), 1) << "the oldest went";
  tick_.Advance(CDeviceLogin::kAlarmKeyLifeMs);
  record_->PurgeAlarmKeys();
  EXPECT_EQ(record_->CheckAlarmRepeat("k1"), 1) << "and the hour still ends them";
}

TEST_F(DeviceLoginTickTest, AlarmServerNoticeIsResentAfterThirtySeconds) {
  EXPECT_FALSE(record_->IsAlarmSvrResendDue()) << "not pending";
  tick_.Advance(CDeviceLogin::kAlarmSvrResendMs);
  EXPECT_FALSE(record_->IsAlarmSvrResendDue()) << "not pending";
  record_->SetAlarmSvrPending(1);
  // Due at once, because marking the notice pending does not stamp a sending. The wait of 30 s
  // starts with StampAlarmSvrSent.
  EXPECT_TRUE(record_->IsAlarmSvrResendDue());
  record_->StampAlarmSvrSent();
  tick_.Advance(CDeviceLogin::kAlarmSvrResendMs - 1);
  EXPECT_FALSE(record_->IsAlarmSvrResendDue());
  tick_.Advance(1);
  EXPECT_TRUE(record_->IsAlarmSvrResendDue());
  record_->SetExPath(true);
  EXPECT_FALSE(record_->IsAlarmSvrResendDue()) << "never on the Ex path";
  record_->SetExPath(false);
  record_->SetAlarmSvrPending(0);
  EXPECT_FALSE(record_->IsAlarmSvrResendDue());
}

TEST_F(DeviceLoginTickTest, RecordGoesOnlyLongAfterItWentOfflineAndWhenUnreferenced) {
  EXPECT_TRUE(record_->CanRemove()) << "never logged in";
  record_->AddRef();
  EXPECT_FALSE(record_->CanRemove()) << "referenced";
  record_->DelRef();
  record_->SetOnline(true);
  EXPECT_FALSE(record_->CanRemove());
  tick_.Advance(5000);
  record_->SetOnline(false);
  EXPECT_FALSE(record_->CanRemove());
  // Taken while the wait runs, to show that both conditions must hold: when the time is up the
  // reference alone still keeps the record.
  record_->AddRef();
  tick_.Advance(CDeviceLogin::kRemoveAfterMs - 1);
  EXPECT_FALSE(record_->CanRemove());
  tick_.Advance(1);
  EXPECT_FALSE(record_->CanRemove()) << "still referenced";
  record_->DelRef();
  EXPECT_TRUE(record_->CanRemove());
  // Going offline does not clear this; it tells a record that was once online from one that never
  // logged in.
  EXPECT_TRUE(record_->HasLoggedIn());
}

TEST_F(DeviceLoginTickTest, OfflineTimeOutCountsFromTheLastActivity) {
  record_->StampActive();
  tick_.Advance(29999);
  EXPECT_FALSE(record_->IsOfflineTimedOut(30000));
  // The limit is inclusive: at 29999 ms the device is still in time, at exactly 30000 ms it is
  // timed out.
  tick_.Advance(1);
  EXPECT_TRUE(record_->IsOfflineTimedOut(30000));
  record_->StampActive();
  EXPECT_FALSE(record_->IsOfflineTimedOut(30000));
}

// ---- Pending responses ----

int g_deleted = 0;
// Counts destructor calls, so a test can see that the record deleted a response without touching
// the freed object.
class CountedResponse : public CResponseBase {
 public:
  ~CountedResponse() override { ++g_deleted; }
};

TEST_F(DeviceLoginTest, ResponsesLiveWhileReferencedAndGoOnceUnreferenced) {
  g_deleted = 0;
  // On the heap, because the record deletes a registered response once its count reaches 0.
  auto* first = new CountedResponse;
  first->SetKey("7", 7);
  EXPECT_EQ(record_->AddResponse("7", first), 1);
  EXPECT_EQ(first->GetRefCount(), 1);
  // May live on the stack: a refused response gets no reference and is not taken over, so the
  // record will not delete it.
  CountedResponse taken;
  EXPECT_EQ(record_->AddResponse("7", &taken), 0) << "the key is taken";
  EXPECT_EQ(taken.GetRefCount(), 0);
  EXPECT_EQ(record_->FindResponse("8"), nullptr);

  CResponseBase* found = record_->FindResponse("7");
  ASSERT_EQ(found, first);
  // Finding adds a reference to the registration's one. Each FindResponse therefore needs its own
  // release, or the response stays for good.
  EXPECT_EQ(first->GetRefCount(), 2);
  // Drops one reference, 2 to 1, and leaves the entry in place; the entry goes only with the last
  // reference.
  record_->RemoveResponse(found);  // the finder's reference
  EXPECT_EQ(record_->GetResponseCount(), 1u);
  EXPECT_EQ(g_deleted, 0);
  // The count goes from 1 to 0 and the object is deleted inside this call, so `first` must not be
  // used after it.
  record_->RemoveResponse(first);  // the registration's
  EXPECT_EQ(g_deleted, 1) << "gone at once";
  EXPECT_EQ(record_->GetResponseCount(), 0u);

  // One its user left at 0 goes at the next purge; a referenced one stays.
  auto* left = new CountedResponse;
  left->SetKey("9_256", 9);
  auto* held = new CountedResponse;
  held->SetKey("10_256", 10);
  EXPECT_EQ(record_->AddResponse("9_256", left), 1);
  EXPECT_EQ(record_->AddResponse("10_256", held), 1);
  // DelRef only counts down. At 0 the response is still in the table until PurgeResponses deletes
  // it.
  left->DelRef();
  EXPECT_EQ(record_->GetResponseCount(), 2u);
  record_->PurgeResponses();
  EXPECT_EQ(g_deleted, 2);
  EXPECT_EQ(record_->GetResponseCount(), 1u);
  EXPECT_EQ(record_->FindResponse("10_256"), held);
  held->DelRef();  // the finder's
  held->DelRef();  // the registration's, without a removal
  record_.reset();
  EXPECT_EQ(g_deleted, 3) << "the record's end takes the unreferenced rest with it";
}

struct Reply {
  std::string data;
  const void* extra = nullptr;
  void* user = nullptr;
  // What OnReply returns: 0 keeps the waiter asleep, another value wakes it.
  int result = 0;
};

// Copies the data during the call and keeps `extra` and `user` as plain addresses, which the test
// compares with what it passed in.
int OnReply(const BYTE* data, int length, const void* extra, int* result1, int* result2, void* user) {
  auto* reply = static_cast<Reply*>(user);
  reply->data.assign(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  reply->extra = extra;
  reply->user = user;
  *result1 = 11;
  *result2 = 22;
  return reply->result;
}

TEST(ResponseBase, ReplySignalsTheWaiterUnlessTheCallbackSaysNo) {
  const BYTE data[] = {'o', 'k'};
  int extra = 0;
  CResponseBase bare;
  EXPECT_EQ(bare.OnResponse(data, 2, &extra), 1) << "no callback";
  // A timeout of 0 only asks whether the signal is set. A successful wait also uses it up, so the
  // second one fails.
  EXPECT_TRUE(bare.WaitReply(0));
  EXPECT_FALSE(bare.WaitReply(0)) << "auto-reset";

  CResponseBase response;
  Reply reply;
  response.SetCallback(&OnReply, &reply);
  reply.result = 0;
  EXPECT_EQ(response.OnResponse(data, 2, &extra), 0);
  EXPECT_FALSE(response.WaitReply(0));
  reply.result = 5;
  EXPECT_EQ(response.OnResponse(data, 2, &extra), 5);
  EXPECT_TRUE(response.WaitReply(0));
  EXPECT_EQ(reply.data, "ok");
  EXPECT_EQ(reply.extra, &extra);
  EXPECT_EQ(reply.user, &reply);
  EXPECT_EQ(response.GetResult1(), 11);
  EXPECT_EQ(response.GetResult2(), 22);
  // After this the user pointer is no longer used, so a waiter that gives up can let its Reply go;
  // the response then behaves like the one without a callback.
  response.SetCallback(nullptr, nullptr);  // unregistered: a late reply only signals
  EXPECT_EQ(response.OnResponse(data, 2, &extra), 1);
  response.SetKey("3_2049", 3);
  EXPECT_EQ(response.GetKey(), "3_2049");
  EXPECT_EQ(response.GetSerial(), 3u);
}

// ---- BSJ ----

TEST_F(DeviceLoginTest, BsjAlarmFlagReportsOnlyChanges) {
  // The same state is passed each time, so the flag alone decides. The sequence 0, 1, 1, 0 holds
  // two changes and gives two alarms, 2 and then 52.
  const VehicleState s = State(0);
  record_->CheckAlarmFlag(s, 0);
  EXPECT_TRUE(raised_.alarms.empty()) << "0 is the kept state at first";
  record_->CheckAlarmFlag(s, 1);
  record_->CheckAlarmFlag(s, 1);
  record_->CheckAlarmFlag(s, 0);
  ASSERT_EQ(raised_.alarms.size(), 2u);
  EXPECT_EQ(raised_.alarms[0].alarmType, 2);
  EXPECT_EQ(raised_.alarms[1].alarmType, 52);
  // Unlike the end alarms of the table, which name their start type, this one leaves it at 0.
  EXPECT_EQ(raised_.alarms[1].beginType, 0);
  EXPECT_EQ(raised_.alarms[1].dateTime, s.dateTime);
  const BYTE id[4] = {1, 2, 3, 4};
  record_->SetBsjTerminalId(id);
  EXPECT_EQ(std::memcmp(record_->GetBsjTerminalId().data(), id, 4), 0);
}

struct Packet {
  int number;
  int slot;
  int count;
  int length;
};

// Head byte 0 is the packet number, counted from 1, byte 1 the slot, counted from 0, and byte 4
// the number of packets. The remaining bytes stay as the caller set them.
void AddPacket(CDeviceLogin* record, const Packet& p, char fill, BYTE* head) {
  head[0] = static_cast<BYTE>(p.number);
  head[1] = static_cast<BYTE>(p.slot);
  head[4] = static_cast<BYTE>(p.count);
  const std::string data(static_cast<std::size_t>(p.length), fill);
  record->AddPicturePacket(reinterpret_cast<const BYTE*>(data.data()), p.length, head);
}

TEST_F(DeviceLoginTest, PicturePacketsAssembleAndOutOfPlaceOnesAreDropped) {
  BYTE head[8] = {};
  AddPacket(record_.get(), {1, 2, 3, 1000}, 'a', head);
  AddPacket(record_.get(), {2, 2, 3, 1000}, 'b', head);
  EXPECT_TRUE(raised_.pictures.empty());
  AddPacket(record_.get(), {3, 2, 3, 1000}, 'c', head);
  ASSERT_EQ(raised_.pictures.size(), 1u);
  EXPECT_EQ(raised_.pictures[0], std::string(1000, 'a') + std::string(1000, 'b') + std::string(1000, 'c'));
  // The head handed on is the caller's own, that of the packet that completed the picture, and not
  // a copy.
  EXPECT_EQ(raised_.pictureHeads[0], head);

  // The last slot filled to its end.
  AddPacket(record_.get(), {1, 7, 3, 20480}, 'x', head);
  // Packet n is placed at (n - 1) * length: this one starts at 20480 and the third ends at 3 *
  // 20480 = 61440, exactly the slot's size.
  AddPacket(record_.get(), {2, 7, 3, 20480}, 'y', head);
  AddPacket(record_.get(), {3, 7, 3, 20480}, 'z', head);
  ASSERT_EQ(raised_.pictures.size(), 2u);
  EXPECT_EQ(raised_.pictures[1].size(), 61440u);
  EXPECT_EQ(raised_.pictures[1].back(), 'z');

  // Where the data would end decides, not only the packet's length. Packet 3 of 30000 bytes would
  // start at 60000 and end at 90000. Packet 1 of the same picture would fit, but the whole would
  // take 90000. In the last row 255 * 241 = 61455 is 15 bytes past the slot's end.
  const Packet dropped[] = {
      {1, 8, 1, 100},    // slot above 7
      {0, 0, 1, 100},    // packet 0
      {2, 0, 1, 100},    // beyond the count
      {1, 0, 0, 100},    // no packets
      {1, 0, 1, 61441},  // one packet longer than the slot
      {3, 0, 3, 30000},  // placed past the slot's end
      {1, 0, 3, 30000},  // the picture would pass the slot
      {255, 7, 255, 241},
  };
  for (const Packet& p : dropped) AddPacket(record_.get(), p, 'q', head);
  EXPECT_EQ(raised_.pictures.size(), 2u);
  // Missing data, a negative length and a missing head are each refused without a picture being
  // handed on.
  record_->AddPicturePacket(nullptr, 10, head);
  record_->AddPicturePacket(reinterpret_cast<const BYTE*>("x"), -1, head);
  record_->AddPicturePacket(reinterpret_cast<const BYTE*>("x"), 1, nullptr);
  EXPECT_EQ(raised_.pictures.size(), 2u);
}

// ---- Record fields shared with other threads ----

TEST_F(DeviceLoginTest, LoginStateAndTerminalRecordReadBackWhole) {
  // This is why a first state without a position counts as a position lost.
  EXPECT_EQ(record_->GetLastState().status, 1u) << "position valid at construction";
  Jt808TerminalInfo info{};
  // False until a terminal record has been set, so a caller can tell "not known yet" from an empty
  // one.
  EXPECT_FALSE(record_->GetTerminalInfo(&info));
  info.province = 44;
  std::strcpy(info.plate, "B12345");
  record_->SetTerminalInfo(info);
  Jt808TerminalInfo out{};
  EXPECT_TRUE(record_->GetTerminalInfo(&out));
  EXPECT_EQ(std::memcmp(&out, &info, sizeof out), 0);
  int zone = 0;
  EXPECT_FALSE(record_->GetTimeZone(&zone));
  record_->SetTimeZone(16);
  EXPECT_TRUE(record_->GetTimeZone(&zone));
  EXPECT_EQ(zone, 16);
  // The time zone belongs to one login and must be reported again after the next.
  record_->ResetLoginState();
  EXPECT_FALSE(record_->GetTimeZone(&zone));
}

// The year is stored as its distance from 2000 in 6 bits, so 2025 becomes 25. With 4 bits for the
// month, 5 each for day and hour and 6 each for minute and second, the value fills all 32 bits.
TEST(PackedTime, FieldsPackLowestFirst) {
  SYSTEMTIME t{};
  t.wYear = 2025;
  t.wMonth = 1;
  t.wDay = 31;
  t.wHour = 23;
  t.wMinute = 59;
  t.wSecond = 59;
  const DWORD packed = PackTime(t);
  EXPECT_EQ(packed & 0x3F, 25u);
  EXPECT_EQ(packed >> 6 & 0xF, 1u);
  EXPECT_EQ(packed >> 10 & 0x1F, 31u);
  EXPECT_EQ(packed >> 15 & 0x1F, 23u);
  EXPECT_EQ(packed >> 20 & 0x3F, 59u);
  EXPECT_EQ(packed >> 26, 59u);
  const SYSTEMTIME back = UnpackTime(packed);
  EXPECT_EQ(SystemTimeDiff(&back, &t), 0);
  DWORD out = 0;
  // The same value is returned and written through the pointer.
  const DWORD now = GetPackedLocalTime(&out);
  EXPECT_EQ(now, out);
  // The clock is read twice, and the second may change in between.
  EXPECT_LE(std::abs(CDeviceLogin::DiffPackedTime(now, TimeFromNow(0))), 1);
}

}  // namespace
