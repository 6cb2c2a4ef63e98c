/*
 * Turns a recording's position, speed and status into the texts a map view shows and passes them
 * to the program's map layer. InitMap makes the view and fills m_hMap, without which UpdateVehicle
 * returns at once. CoordinateTexts checks and adjusts a position, for its callers and for the
 * popup alike. UpdateVehicle extends the track, moves the view's one vehicle and replaces its
 * popup.
 */
#include "player/GMap.h"

#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "compat/CodePage.h"
#include "compat/Format.h"
#include "compat/Ini.h"
#include "shell/Seams.h"
#include "shell/Setting.h"
#include "shell/SharedHelpers.h"
#include "shell/TextIds.h"
#include "ui/Language.h"

namespace {

// More map types than any list offers: a larger COUNT is a damaged file, not a reason to loop for long.
constexpr int kMaxMapTypes = 256;

QString Printf(const std::string& text) { return QString::fromStdString(text); }

// Up to `size` bytes of a fixed field, to the first zero.
QString FieldText(const char* field, std::size_t size) {
  const void* zero = std::memchr(field, 0, size);
  const std::size_t length = zero ? static_cast<const char*>(zero) - field : size;
  return QString::fromStdString(compat::DeviceTextToUtf8(std::string_view(field, length)));
}

}  // namespace

VehicleNames ReadVehicleNames(const TerminalInfo& info) {
  return {FieldText(info.vehicleName, sizeof info.vehicleName), FieldText(info.driverName, sizeof info.driverName)};
}

QString CGMap::MapTypeList() {
  const std::string file = CSetting::Instance()->GetMapTypeIniPath();
  // The defaults matter: with the file missing, COUNT 1 and VALUE 0 yield "0", while a COUNT of 0
  // or less skips the loop and leads to the fixed list below.
  const int count = std::min(compat::ProfileInt(file, "CONFIG", "COUNT", 1), kMaxMapTypes);
  QString list;
  for (int n = 0; n < count; ++n) {
    if (!list.isEmpty()) list += ",";
    list += Printf(compat::Format("%d", compat::ProfileInt(file, "MAP_" + std::to_string(n), "VALUE", 0)));
  }
  if (list.isEmpty()) list = Printf(compat::Format("%d,%d,%d", 0, 1, 3));
  return list;
}

bool CGMap::InitMap(int mapType, QWidget* parent, const QString& longitude, const QString& latitude) {
  QString list = MapTypeList();
  // For map type 0 the key travels at the end of the type list, as in "0,1&keys=...".
  if (mapType == 0) list += "&keys=" + QString::fromStdString(CSetting::Instance()->GetGoogleKey());
  MapLayer& map = *ProgramSeams().map;
  const int result = map.MAP_InitMap(mapType, parent, 0, MapText(longitude), MapText(latitude), 0, u"default", 1,
                                     MapText(list), &m_hMap);
  if (m_hMap) map.MAP_SetCenter(m_hMap, MapText(longitude), MapText(latitude), 0, 0);
  return result == 0;
}

bool CGMap::CoordinateTexts(const _tagBRINNGPSInfo_S& gps, QString* longitude, QString* latitude) const {
  // The range tests below are negated because NaN fails <= and > alike: fabs(lon) > 180 would let
  // it through.
  double lon = gps.longitude, lat = gps.latitude;
  // A damaged record may be marked valid with a position that is no place (NaN, far out of range):
  // it would reach the map and be kept as the next start's centre.
  if (gps.valid == 0 || !(std::fabs(lon) <= 180) || !(std::fabs(lat) <= 90)) return false;
  // A failed conversion leaves the recorded position in use. The output texts are written after
  // this, so they stay untouched when the record is turned down above.
  const CSetting& settings = *CSetting::Instance();
  if (settings.m_nMapType == 3) {
    double x = 0, y = 0;
    if (ProgramSeams().map->MAP_ConvertGps(0, lon, lat, 2, &x, &y) == 0) lon = x, lat = y;
  } else if (settings.m_nMapType == 0 && settings.m_nFixGps != 0) {
    double x = 0, y = 0;
    if (ProgramSeams().map->MAP_FixGps(lon, lat, &x, &y) == 0) lon = x, lat = y;
  }
  *longitude = Printf(compat::Format("%.07f", lon));
  *latitude = Printf(compat::Format("%.07f", lat));
  return true;
}

QString CGMap::SpeedText(int tenths, int unit) {
  // Tenths become one decimal: 605 tenths of km/h show as "60.5 km/h", or as "37.6 mp/h" when the
  // setting is 2. A unit other than BRINN_SPEED_KMH is read as miles per hour.
  const bool showMph = CSetting::Instance()->GetSpeedUnit() == 2;
  if (unit == BRINN_SPEED_KMH) {
    return showMph ? Printf(compat::Format("%.01lf mp/h", tenths * 0.6213712 / 10))
                   : Printf(compat::Format("%.01lf km/h", tenths / 10.0));
  }
  return showMph ? Printf(compat::Format("%.01lf mp/h", tenths / 10.0))
                 : Printf(compat::Format("%.01lf km/h", tenths * 1.609344 / 10));
}

// Adding 22 centres the sectors on their headings: 22 gives 0 and 23 gives 1. 338 gives 8, which
// the mask brings back to 0, north.
int CGMap::Sector(int course) { return ((course + 22) / 45) & 7; }

// Relies on the eight direction texts having consecutive ids, clockwise from kTextDirectionN.
QString CGMap::DirectionText(int course) { return Text(kTextDirectionN + Sector(course)); }

QString CGMap::DirectionOrNone(int course, int directionsOn) {
  return directionsOn ? DirectionText(course) : Text(kTextDirectionNone);
}

QString CGMap::SpeedWithDirection(int hundredths, int unit, int directionsOn, int course) {
  // The integer division drops the last digit: 6059 hundredths become 605 tenths.
  const QString speed = SpeedText(hundredths / 10, unit);
  if (!directionsOn) return speed;
  return speed + "(" + DirectionText(course) + ")";
}

void CGMap::StatusTexts(const TerminalStatus& status, QString& list) {
  auto add = [&](int id) {
    if (!list.isEmpty()) list += ",";
    list += Text(id);
  };
  // A first byte other than 0 or 1 adds no text, while the two bits of byte 2 can both add theirs.
  if (status.bytes[0] == 1) add(kTextMapStatus0On);
  if (status.bytes[0] == 0) add(kTextMapStatus0Off);
  if (status.bytes[1] != 0) add(kTextMapStatus1);
  if (status.bytes[2] & 0x01) add(kTextMapStatus2Bit0);
  if (status.bytes[2] & 0x02) add(kTextMapStatus2Bit1);
}

QString CGMap::PopupHtml(const TerminalStatus& status, const QString& driver, const _tagBRINNGPSInfo_S& gps,
                         const SYSTEMTIME& t) const {
  const QString S = "<span class ='b'>", E = "</span>", B = "<br/>";
  auto item = [&](int id, const QString& value) {
    return S + Text(id).toHtmlEscaped() + ":" + E + value.toHtmlEscaped() + B;
  };
  QString lon, lat;
  // The result is not needed: without a usable position both texts stay empty and the popup shows
  // ", ".
  CoordinateTexts(gps, &lon, &lat);
  QString statusList;
  StatusTexts(status, statusList);
  // The casts read speed and course as unsigned 16-bit values, so a set top bit does not make them
  // negative. Status byte 5 switches the heading on.
  return item(kTextMapTime, FormatSystemTime(t)) +
         item(kTextMapSpeed, SpeedWithDirection(std::uint16_t(gps.speed), gps.speedUnit, status.bytes[5],
                                                std::uint16_t(gps.course))) +
         item(kTextMapDriver, driver) + item(kTextMapPosition, lon + "," + " " + lat) +
         item(kTextMapStatus, statusList) + S + "&nbsp;";
}

void CGMap::UpdateVehicle(const QString& longitude, const QString& latitude, const _tagBRINNGPSInfo_S& gps,
                          const QString& vehicleName, const QString& speedText, int sector,
                          const TerminalStatus& status, const SYSTEMTIME& playbackTime, const QString& driver) {
  if (!m_hMap) return;
  MapLayer& map = *ProgramSeams().map;
  bool inserted = false;
  // The vehicle is inserted and named on the first update; if that fails, m_nVehicle stays -1 and
  // the next update tries again.
  if (m_nVehicle == -1 && map.MAP_InsertVehicle(m_hMap, 0) == 0) {
    m_nVehicle = 0;
    inserted = true;
    map.MAP_SetVehicleName(m_hMap, 0, MapText(vehicleName));
  }
  if (m_nTrackId != -1) {
    map.MAP_TKPushPoint(m_nTrackId, MapText(longitude), MapText(latitude));
    map.MAP_TKDrawPoint(m_nTrackId);
  }
  const QString popup = PopupHtml(status, driver, gps, playbackTime);
  map.MAP_UpdateVehicle(m_hMap, 0, MapText(longitude), MapText(latitude), sector, 0, MapText(speedText), u"",
                        MapText(popup));
  // Selected after the update, once the new vehicle has its position.
  if (inserted) map.MAP_SelectVehicle(m_hMap, m_nVehicle);
}
