// Rxv text frames for tests, written with code of the test's own: frames built from their fields,
// frames read whole from a stream, and the fields of a position report.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "TestUtil.h"

namespace rxv_test {

// "$$dc" (or another marker) NNNN "," fields joined by ',' "#"; `withHash`: N counts the '#' too.
inline std::string Pack(const std::vector<std::string>& fields, const char* marker = "$$dc", bool withHash = false) {
  std::string body;
  for (const std::string& f : fields) body += ',' + f;
  char digits[8];
  std::snprintf(digits, sizeof digits, "%04zu", body.size() + (withHash ? 1 : 0));
  return marker + std::string(digits) + body + "#";
}

// The fields after the head comma of one frame text, up to the '#'.
inline std::vector<std::string> Fields(const std::string& frame) {
  std::vector<std::string> out;
  if (frame.size() < 10) return out;
  const std::string body = frame.substr(9, frame.size() - 10);
  std::size_t at = 0;
  for (std::size_t c; (c = body.find(',', at)) != std::string::npos; at = c + 1) out.push_back(body.substr(at, c - at));
  out.push_back(body.substr(at));
  return out;
}

// One whole frame from a stream socket, checked against its length digits; empty when none came.
inline std::string ReadFrame(int fd) {
  std::string head;
  while (head.size() < 4 || head.compare(head.size() - 4, 4, "$$dc") != 0) {
    const std::string b = tarnel_test::RecvUpTo(fd, 1);
    if (b.empty()) return {};
    head += b;
  }
  std::string frame = "$$dc" + tarnel_test::RecvUpTo(fd, 4);
  if (frame.size() < 8) return {};
  const int n = std::stoi(frame.substr(4, 4));
  frame += tarnel_test::RecvUpTo(fd, static_cast<std::size_t>(n) + 1);
  return frame.size() == static_cast<std::size_t>(n) + 9 && frame.back() == '#' ? frame : std::string();
}

// 'YYMMDD hhmmss' of the local time `offset` seconds from now.
inline std::string TimeText(long offset = 0) {
  const std::time_t t = std::time(nullptr) + offset;
  std::tm local{};
  ::localtime_r(&t, &local);
  char text[32];
  std::strftime(text, sizeof text, "%y%m%d %H%M%S", &local);
  return text;
}

// A device message of the position-report shape: 24 fields, longitude `lon` degrees, `count`
// fields in all (the rest empty).
inline std::vector<std::string> Report(int serial, const std::string& kind, const std::string& id,
                                       const std::string& time, int lon = 113, int count = 24) {
  std::vector<std::string> f = {std::to_string(serial),
                                kind,
                                id,
                                "",
                                time,
                                "A",
                                std::to_string(lon),
                                "30",
                                "0",
                                "22",
                                "30",
                                "0",
                                "600",
                                "90",
                                "0",
                                "0",
                                "0",
                                "0",
                                "0",
                                "1000",
                                "0",
                                "0",
                                "0",
                                "0"};
  f.resize(static_cast<std::size_t>(count));
  return f;
}

}  // namespace rxv_test
