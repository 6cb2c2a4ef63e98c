// Long-term key files for tests, made by the openssl command as the README says (OSTREL_OPENSSL
// names it), readable by their owner only.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "testsupport/RunProgram.h"

namespace vekkotest {

inline std::string OpenSsl() {
  const char* path = std::getenv("OSTREL_OPENSSL");
  return path != nullptr && *path != 0 ? path : "openssl";
}

// Runs the openssl command; its standard output, or `failed` set when it did not answer 0.
inline std::string OpenSslRun(std::vector<std::string> args, bool* failed) {
  args.insert(args.begin(), OpenSsl());
  std::string out, err;
  if (testsupport::RunProgram(args, &out, &err) != 0) {
    *failed = true;
    out = err;
  }
  return out;
}

// "pr.dat" and "pk.dat" in `folder` (which ends with '/'); false when openssl failed.
inline bool MakeKeyFiles(const std::string& folder) {
  const std::string pr = folder + "pr.dat", pk = folder + "pk.dat";
  bool failed = false;
  OpenSslRun({"genpkey", "-algorithm", "ED25519", "-out", pr}, &failed);
  OpenSslRun({"pkey", "-in", pr, "-pubout", "-out", pk}, &failed);
  return !failed && ::chmod(pr.c_str(), 0600) == 0 && ::chmod(pk.c_str(), 0600) == 0;
}

}  // namespace vekkotest
