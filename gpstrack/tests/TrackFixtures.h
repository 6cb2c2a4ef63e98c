// Test fixtures: a scratch folder, GPS points, UTF-16 track files and a way to run checking tools.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fennick/Fennick.h"
#include "reader/BrinnApi.h"
#include "testsupport/RunProgram.h"

namespace fennick_test {

class ScratchDir {
 public:
  ScratchDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "fennick-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~ScratchDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  std::u16string File16(const std::string& name) const {
    const std::string p = File(name);
    return {p.begin(), p.end()};
  }

 private:
  std::string path_;
};

inline _tagBRINNGPSInfo_S Point(double lat, double lon, int valid = 1, int speed = 0, int unit = BRINN_SPEED_KMH,
                                int course = 0) {
  _tagBRINNGPSInfo_S p{};
  p.valid = valid;
  p.speedUnit = unit;
  p.speed = std::int16_t(speed);
  p.course = std::int16_t(course);
  p.latitude = lat;
  p.longitude = lon;
  return p;
}

inline std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteFile(const std::string& path, const std::vector<std::uint8_t>& data) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// ASCII text as UTF-16LE bytes, optionally behind a byte-order mark.
inline std::vector<std::uint8_t> Utf16File(const std::string& text, bool bom = true) {
  std::vector<std::uint8_t> out;
  if (bom) out = {0xFF, 0xFE};
  for (char c : text) {
    out.push_back(std::uint8_t(c));
    out.push_back(0);
  }
  return out;
}

// The text of a UTF-16LE file with its mark; fails the test for anything else.
inline std::string ReadTrackText(const std::string& path) {
  const auto bytes = ReadFile(path);
  EXPECT_GE(bytes.size(), 2u);
  EXPECT_EQ(bytes.size() % 2, 0u);
  if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != 0xFE) {
    ADD_FAILURE() << path << " does not start with a UTF-16LE byte-order mark";
    return {};
  }
  std::string text;
  for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
    EXPECT_EQ(bytes[i + 1], 0) << "non-ASCII character at " << i;
    text.push_back(char(bytes[i]));
  }
  return text;
}

struct ToolResult {
  int status = -1;
  std::string out, err;
};

// Runs a program without a shell and collects its output and errors.
inline ToolResult RunTool(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  ToolResult result;
  result.status = testsupport::RunProgram(argv, &result.out, &result.err);
  return result;
}

// The path of an installed checking tool handed over by the build; empty when it was not found.
inline std::string Tool(const char* variable) {
  const char* path = std::getenv(variable);
  return path && *path && std::string(path).find("NOTFOUND") == std::string::npos ? path : std::string();
}

}  // namespace fennick_test
