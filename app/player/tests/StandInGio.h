// A stand-in "gio" first on PATH for the device search's tests: it records its arguments and standard
// input in "calls" beside itself and answers as files beside it say: "status" (the exit status of a
// mount), "listing" (what "mount -l" prints), "hang" and "infohang" (a mount or an info that never ends).
// "info" always names the local folder /run/user/0/gvfs/share.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string>

#include "AppTestKit.h"

namespace apptest {

class StandInGio {
 public:
  // `bin`: a folder of its own, ending in '/'.
  explicit StandInGio(std::string bin)
      : bin_(std::move(bin)), path_("PATH", (bin_ + ":" + std::getenv("PATH")).c_str()) {
    WriteFile(bin_ + "gio", kScript);
    std::filesystem::permissions(bin_ + "gio", std::filesystem::perms::owner_all);
  }

  const std::string& Bin() const { return bin_; }
  std::string Calls() const { return ReadFile(bin_ + "calls"); }

 private:
  static constexpr const char* kScript = R"SH(#!/bin/sh
dir=$(dirname "$0")
{ printf 'gio'; for a in "$@"; do printf ' [%s]' "$a"; done; printf '\n'; } >> "$dir/calls"
case "$1 $2" in
  "mount -l") cat "$dir/listing" 2>/dev/null; exit 0;;
  "mount -u") exit 0;;
  info*) [ -f "$dir/infohang" ] && exec sleep 30
         printf 'display name: share\nlocal path: /run/user/0/gvfs/share\n'; exit 0;;
esac
printf 'stdin [%s]\n' "$(cat)" >> "$dir/calls"
[ -f "$dir/hang" ] && exec sleep 30
exit $(cat "$dir/status" 2>/dev/null || echo 0)
)SH";

  std::string bin_;
  ScopedEnv path_;
};

}  // namespace apptest
