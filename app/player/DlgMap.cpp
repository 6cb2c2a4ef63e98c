/*
 * Shows the vehicle of the open recording on an embedded map. GPS records arrive as messages, are
 * turned into coordinate texts, and then move the vehicle, its track and the map's centre. That
 * centre is also written to the settings, where the next construction reads its starting position.
 * Picking another map type inside the map stores the choice and asks the host to restart the
 * program, while the button under the map opens a menu that starts the host's GPS export.
 */
#include "player/DlgMap.h"

#include <QKeyEvent>
#include <QMenu>
#include <QPushButton>

#include <charconv>
#include <cstdint>
#include <string>
#include <tuple>

#include "compat/CodePage.h"
#include "shell/Messages.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

constexpr int kLoadTimerMs = 200;
constexpr int kButtonStrip = 25;
constexpr int kButtonRight = 200;
constexpr int kButtonWidth = 170;

// Seconds since 1970 as the system setup writes them: an unsigned 32-bit number (a negative text is
// the same bits written as a signed one).
std::uint32_t TrackTime(const CSetting& settings, const char* key) {
  // Text that is no number leaves 0, the start of 1970. Reading into 64 bits first lets both
  // spellings through: "-1" and "4294967295" end as the same 32 bits.
  const std::string text = settings.ReadText("MAP", key, "0");
  std::int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return static_cast<std::uint32_t>(value);
}

// Tuples compare from the year down to the second, so <= on them is time order. Milliseconds stay
// out, so a moment within the last second of a range still counts as inside.
auto Fields(const SYSTEMTIME& t) { return std::make_tuple(t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond); }

}  // namespace

CDlgMap::CDlgMap(QWidget* parent, MapHost& host)
    : QWidget(parent),
      m_mapHost(new QWidget(this)),
      m_button(new QPushButton(this)),
      host_(host),
      receiver_([this](Message& message) -> std::intptr_t {
        // Other messages, and a payload that yields no GPS record, are dropped with the answer 0.
        if (message.number != WM_GPS_POINT) return 0;
        if (const auto* gps = message.payload.Get<_tagBRINNGPSInfo_S>()) OnGpsPoint(*gps);
        return 0;
      }) {
  setObjectName(QString("dlg_%1").arg(kTemplateMapDialog));
  m_mapHost->setObjectName(QString("ctl_%1").arg(kCtlMapHost));
  m_button->setObjectName(QString("ctl_%1").arg(kCtlMapMenuButton));
  m_button->setText("GPS");
  connect(m_button, &QPushButton::clicked, this, [this] { OnMapMenu(); });
  connect(&loadTimer_, &QTimer::timeout, this, [this] { OnLoadTimer(); });

  const CSetting& settings = *CSetting::Instance();
  const QString lon = QString::fromStdString(settings.ReadText("MAP", "LONGITUDE", "113.93428055555556"));
  const QString lat = QString::fromStdString(settings.ReadText("MAP", "LATITUDE", "22.553338888888891"));
  // Without a map there is neither callback nor timer. OnLoadTimer relies on this, as it uses the
  // handle untested.
  if (m_map.InitMap(settings.m_nMapType, m_mapHost, lon, lat)) {
    ProgramSeams().map->MAP_SetMapMarkerCB(m_map.m_hMap, this, &CDlgMap::MapTypePicked);
    loadTimer_.start(kLoadTimerMs);
  }
}

// The timer stops before the map is freed, so no tick can ask about a freed handle.
CDlgMap::~CDlgMap() {
  loadTimer_.stop();
  if (m_map.m_hMap) {
    ProgramSeams().map->MAP_FreeMap(m_map.m_hMap);
    m_map.m_hMap = nullptr;
  }
}

void CDlgMap::OnLoadTimer() {
  // The answer 0 ends the polling; with any other the timer keeps asking.
  if (ProgramSeams().map->MAP_IsLoadComplete(m_map.m_hMap) == 0) loadTimer_.stop();
}

void CDlgMap::OnGpsPoint(const _tagBRINNGPSInfo_S& gps) {
  m_nLastUnit = gps.speedUnit;
  // The speed is taken as an unsigned 16-bit number and the division drops its last digit: 605
  // becomes 60.
  m_nLastSpeed = std::uint16_t(gps.speed) / 10;
  QString lon, lat;
  // A record without usable coordinates still renews the speed and unit kept above, but the
  // vehicle stays where it was.
  if (!m_map.CoordinateTexts(gps, &lon, &lat)) return;
  ShowPoint(lon, lat, gps);
}

void CDlgMap::ShowPoint(const QString& lon, const QString& lat, const _tagBRINNGPSInfo_S& gps) {
  MapLayer& map = *ProgramSeams().map;
  const QString speed = CGMap::SpeedText(m_nLastSpeed, m_nLastUnit);
  // A track exists just while tracking is on and the playback time is inside the set range; -1
  // stands for none. Leaving the range deletes the track, so coming back starts a new one.
  if (CSetting::Instance()->m_nTrackGps != 0 && IsTrackTime()) {
    if (m_map.m_nTrackId == -1 && m_map.m_hMap) map.MAP_TKInsertTrack(m_map.m_hMap, &m_map.m_nTrackId);
  } else if (m_map.m_nTrackId != -1) {
    map.MAP_TKDeleteTrack(m_map.m_nTrackId);
    m_map.m_nTrackId = -1;
  }
  const int sector = CGMap::Sector(std::uint16_t(gps.course));
  const VehicleNames names = ReadVehicleNames(host_.OpenTerminalInfo());
  const QString vehicle =
      names.vehicle.isEmpty() ? CLanguage::GetInstance()->GetString(kTextMapNoVehicleName) : names.vehicle;
  m_map.UpdateVehicle(lon, lat, gps, vehicle, speed, sector, host_.LastTerminalStatus(), host_.PlaybackTime(),
                      names.driver);
  if (m_map.m_hMap) map.MAP_SetCenter(m_map.m_hMap, MapText(lon), MapText(lat), 0, 0);
  SaveCenter(lon, lat);
}

void CDlgMap::SaveCenter(const QString& lon, const QString& lat) {
  if (m_map.m_hMap) ProgramSeams().map->MAP_SetCenter(m_map.m_hMap, MapText(lon), MapText(lat), 0, 0);
  CSetting* settings = CSetting::Instance();
  settings->WriteText("MAP", "LONGITUDE", lon.toStdString().c_str());
  settings->WriteText("MAP", "LATITUDE", lat.toStdString().c_str());
}

// With TIMESHOW at 0 every time counts. Otherwise both ends belong to the range, and a begin later
// than the end matches nothing.
bool CDlgMap::IsTrackTime() const {
  const CSetting& settings = *CSetting::Instance();
  if (settings.ReadInt("MAP", "TIMESHOW", 0) == 0) return true;
  const SYSTEMTIME begin = TimeToSystemTimeEx(TrackTime(settings, "TRACKTIMEBEG"), 1);
  const SYSTEMTIME end = TimeToSystemTimeEx(TrackTime(settings, "TRACKTIMEEND"), 1);
  const auto now = Fields(host_.PlaybackTime());
  return Fields(begin) <= now && now <= Fields(end);
}

// Called by the map library with the pointer registered in the constructor. The type comes as
// text; what doesn't begin with a number is read as 0.
void CALLBACK CDlgMap::MapTypePicked(void* user, const char16_t* type, const char16_t*, const char16_t*,
                                     const char16_t*) {
  if (!user || !type) return;
  const std::string text = compat::Utf16ToUtf8(type);
  int value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  static_cast<CDlgMap*>(user)->OnMapTypePicked(value);
}

void CDlgMap::OnMapTypePicked(int type) {
  CSetting& settings = *CSetting::Instance();
  // The type this run's map was made with needs no restart, but is stored all the same: another copy of
  // the program may have stored another. The other two options stay as stored.
  const bool running = type == settings.m_nMapType;
  settings.SetMapOptions(type, std::nullopt, std::nullopt);
  if (running) return;
  settings.MapChanged = 1;
  host_.RestartProgram();
}

void CDlgMap::OnMapMenu() {
  // Built at the first click and kept as a child of this window, because popup returns at once and
  // the menu has to outlive the call.
  if (!copyMenu_) {
    copyMenu_ = new QMenu(this);
    copyMenu_->setObjectName("menu_160");
    for (const auto& [text, command] : {std::pair{"KML", kCmdCopyGpsKml}, std::pair{"TXT", kCmdCopyGpsTxt}}) {
      QAction* action = copyMenu_->addAction(text);
      action->setData(command);
      action->setObjectName(QString("ctl_%1").arg(command));
      connect(action, &QAction::triggered, this, [this, command = command] { OnCopyGps(command); });
    }
  }
  copyMenu_->popup(m_button->mapToGlobal(m_button->rect().bottomLeft()));
}

void CDlgMap::OnCopyGps(int command) {
  const FileGroupInfo group = host_.OpenFileGroup();
  host_.StartGpsExport(group, command == kCmdCopyGpsKml ? 2 : 4);
}

void CDlgMap::resizeEvent(QResizeEvent*) {
  const int w = width(), h = height();
  m_mapHost->setGeometry(0, 0, w, h - kButtonStrip);
  if (m_map.m_hMap) ProgramSeams().map->MAP_MoveWnd(m_map.m_hMap);
  // The button starts 200 pixels from the right edge and is 170 wide: in a window 500 wide it
  // spans 300 to 470.
  m_button->setGeometry(w - kButtonRight, h - kButtonStrip, kButtonWidth, kButtonStrip);
}

void CDlgMap::keyPressEvent(QKeyEvent* event) {
  // Accepted and dropped, so that Escape doesn't travel on to a parent window.
  if (event->key() == Qt::Key_Escape) return event->accept();
  QWidget::keyPressEvent(event);
}
