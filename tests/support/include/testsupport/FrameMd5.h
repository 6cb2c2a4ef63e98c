// What a simulated terminal streams, made by ffmpeg: 30 frames of H.264 (a key frame every tenth, no
// B-frames, as live terminals send) and 1.2 s of G.711 A-law; and ffmpeg's own md5 of each decoded
// picture, the yardstick for frames that went through a device's packets and back.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "testsupport/RunProgram.h"

namespace testsupport {

inline bool MakeTerminalSources(const std::string& h264, const std::string& alaw) {
  return RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240:rate=25", "-frames:v",
                     "30", "-c:v", "libx264", "-g", "10", "-bf", "0", "-sc_threshold", "0", "-pix_fmt", "yuv420p",
                     "-f", "h264", h264}) == 0 &&
         RunProgram({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "sine=frequency=300:sample_rate=8000", "-t",
                     "1.2", "-ac", "1", "-ar", "8000", "-f", "alaw", alaw}) == 0;
}

inline std::vector<std::string> H264FrameMd5s(const std::string& stream) {
  std::string out;
  RunProgram({"ffmpeg", "-v", "error", "-f", "h264", "-i", stream, "-f", "framemd5", "-"}, &out);
  std::vector<std::string> md5s;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty() && line[0] != '#') md5s.push_back(line.substr(line.rfind(',') + 2));
  return md5s;
}

}  // namespace testsupport
