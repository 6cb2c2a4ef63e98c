// One map view of the map library, as the map window and the snapshot viewer use it: the view's
// handle, its track and its vehicle, and the texts they are given (coordinates, speed, heading,
// status, the vehicle's popup). Every call goes through the program's map layer.
#pragma once

#include <QString>

#include "compat/SystemTime.h"
#include "reader/BrinnApi.h"
#include "wendle/Wendle.h"

class QWidget;

// The vehicle name (at most 20 bytes from byte 40) and the driver's name (at most 30 from byte 60) of
// a recording's terminal information, each to its first zero and converted for display.
struct VehicleNames {
  QString vehicle;
  QString driver;
};
VehicleNames ReadVehicleNames(const TerminalInfo& info);

class CGMap {
 public:
  CGMap() = default;
  virtual ~CGMap() = default;
  CGMap(const CGMap&) = delete;
  CGMap& operator=(const CGMap&) = delete;

  // The types of MapType.ini in the program folder, "0,1,3" when it counts none, "0" without it.
  static QString MapTypeList();
  // The view in `parent`, centred on the point; true when the library made it.
  bool InitMap(int mapType, QWidget* parent, const QString& longitude, const QString& latitude);
  // "%.07f" of the point, converted for map type 3 and corrected for type 0 with FIXGPS; false for a
  // record without a fix or with a position outside -180..180, -90..90.
  bool CoordinateTexts(const _tagBRINNGPSInfo_S& gps, QString* longitude, QString* latitude) const;
  // Speed in tenths of the record's unit, shown in the unit of [VIDEO] SPEED_UNIT.
  static QString SpeedText(int tenths, int unit);
  // 0 to 7, clockwise from north in steps of 45 degrees.
  static int Sector(int course);
  static QString DirectionText(int course);
  static QString DirectionOrNone(int course, int directionsOn);
  static QString SpeedWithDirection(int hundredths, int unit, int directionsOn, int course);
  static void StatusTexts(const TerminalStatus& status, QString& list);
  // The popup of the vehicle; every text put into it is escaped.
  QString PopupHtml(const TerminalStatus& status, const QString& driver, const _tagBRINNGPSInfo_S& gps,
                    const SYSTEMTIME& playbackTime) const;
  void UpdateVehicle(const QString& longitude, const QString& latitude, const _tagBRINNGPSInfo_S& gps,
                     const QString& vehicleName, const QString& speedText, int sector, const TerminalStatus& status,
                     const SYSTEMTIME& playbackTime, const QString& driver);

  HMAPVIEW m_hMap = nullptr;
  int m_nTrackId = -1;
  int m_nVehicle = -1;
};

// The UTF-16 of a QString as the map layer takes it.
inline const char16_t* MapText(const QString& text) { return reinterpret_cast<const char16_t*>(text.utf16()); }
