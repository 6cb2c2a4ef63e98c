// The vehicle state of the Rxv protocol family's status text, and the coordinate split the Rxv
// request builders send. The record itself (VehicleState) is the conversion library's.
#pragma once

#include "compat/Platform.h"
#include "merrow/ZorvConvert.h"
#include "protocols/NetField.h"

class LogWriter;
struct DeviceStatusRecord;

// Fills `state` (zeroed first) from the fields of a whole Rxv packet: field 4 the time, 5 the
// validity letter, 6-11 the coordinates, 12-22 speed, course, status, temperatures, mileage, fuel
// and the auxiliary values. `factoryCode` is the device's login byte: 0 takes the base status only,
// any other code the extended input bits too, codes other than 0 and 1 the digits after the
// validity letter, and code 2 reads the course in ten-thousandths of a degree.
// 1 when filled; 0 with fewer than 24 fields (logged to `log`, or the module's writer) or an empty
// validity field, the record then zero but for its time.
int NetParseVechileState(const char* packet, const NetFieldList& fields, VehicleState* state, signed char factoryCode,
                         LogWriter* log = nullptr);

// A coordinate in ten-millionths of a degree as degrees, minutes and seconds, each step rounded to
// single precision as the devices expect; the floor goes toward minus infinity, so a negative
// coordinate has negative degrees and non-negative minutes and seconds.
void RXV_SplitDegrees(int coordinate, int* degrees, int* minutes, int* seconds);

// Fills a zeroed `record` from a status list whose first status field is field `base` + 1 of the
// fields: the requests pass 28 and the factory code, the signalling parsers 25 and the protocol
// type. Disk sizes come from the '_' list of status field 8 when it has two pieces per disk; kinds
// other than 0, 1 and 7 send megabytes, kept as hundredths of a gigabyte. At most 8 disks are kept
// and counted.
void NetParseDeviceStatus(DeviceStatusRecord* record, const NetFieldList& fields, const char* text, int base,
                          int kind);
