/*
 * Builds and splits path strings, matches names against wildcards and looks files up on disk. The
 * splitting helpers accept both slashes, but the disk checks hand a path to the system as given,
 * where a backslash is an ordinary name character, so such paths need NormalizeSeparators first.
 * JoinPath and DirName supply the pieces from which FindChild and ResolveLinks form their results.
 */
#include "compat/Path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <memory>

#include "compat/Format.h"

namespace compat {

std::string NormalizeSeparators(std::string_view path) {
  std::string out(path);
  for (char& c : out)
    if (c == '\\') c = '/';
  return out;
}

// A name with leading separators still lands under the folder, not at the root. An empty folder
// adds no separator, so the result stays relative.
std::string JoinPath(std::string_view folder, std::string_view name) {
  std::string out(folder);
  while (!name.empty() && IsPathSep(name.front())) name.remove_prefix(1);
  if (!out.empty() && !IsPathSep(out.back())) out.push_back(kPathSep);
  out.append(name);
  return out;
}

std::string DirName(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? std::string() : std::string(path.substr(0, pos + 1));
}

std::string ResolveLinks(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    struct stat st{};
    // lstat looks at the link itself, so a missing path or a non-link ends the walk. Links in
    // parent folders stay unresolved, and the hop limit ends a cycle.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    // Some file systems report size 0 for a link, hence the fallback length.
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    const ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
    if (n <= 0) break;
    target.resize(static_cast<std::size_t>(n));
    // A relative target counts from the link's own folder: "/a/x" pointing to "b" becomes "/a/b".
    path = target.front() == '/' ? target : DirName(path) + target;
  }
  return path;
}

std::string BaseName(std::string_view path) {
  const auto pos = path.find_last_of("/\\");
  return std::string(pos == std::string_view::npos ? path : path.substr(pos + 1));
}

std::string StripExtension(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  const auto dot = name.find_last_of('.');
  // A dot before the last separator belongs to a folder, so "a.b/c" is returned whole.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string WithTrailingSep(std::string_view folder) {
  std::string out(folder);
  if (!out.empty() && !IsPathSep(out.back())) out.push_back(kPathSep);
  return out;
}

namespace {

// Bytes of the UTF-8 character at `at`: '?' takes a whole character, never half of one. A byte
// that starts no valid sequence counts as one character.
std::size_t CharLength(std::string_view s, std::size_t at) {
  const unsigned char lead = static_cast<unsigned char>(s[at]);
  const std::size_t len = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
  if (at + len > s.size()) return 1;
  for (std::size_t i = 1; i < len; ++i)
    if ((static_cast<unsigned char>(s[at + i]) & 0xC0) != 0x80) return 1;
  return len;
}

bool MatchFrom(std::string_view p, std::string_view n) {
  // Iterative match with one backtrack point for the last '*': linear in practice, never
  // exponential on hostile patterns.
  std::size_t pi = 0, ni = 0, star = std::string_view::npos, mark = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == '?') {
      ++pi;
      ni += CharLength(n, ni);
    } else if (pi < p.size() && p[pi] != '*' && AsciiLower(p[pi]) == AsciiLower(n[ni])) {
      ++pi, ++ni;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ni;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last '*' takes one more character and the rest is tried again. For "*ab"
      // on "aab" the star first takes nothing, fails at the second 'a', then takes one 'a' and
      // matches.
      pi = star + 1;
      mark += CharLength(n, mark);
      ni = mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  return pi == p.size();
}

}  // namespace

bool WildcardMatch(std::string_view pattern, std::string_view name) {
  if (MatchFrom(pattern, name)) return true;
  if (name.find('.') != std::string_view::npos) return false;
  // Names without a dot: "*.*" and "name.*" take them, and so does "name." (no extension at all).
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*")
    return MatchFrom(pattern.substr(0, pattern.size() - 2), name);
  if (pattern.size() >= 2 && pattern.back() == '.') return MatchFrom(pattern.substr(0, pattern.size() - 1), name);
  return false;
}

bool FileExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An exact match wins, even a dangling link. Otherwise the first entry that differs only in case
// is returned in its spelling on disk; with no match the caller gets the path as asked for.
std::string FindChild(std::string_view folder, std::string_view name) {
  const std::string exact = JoinPath(folder, name);
  struct stat st{};
  if (::lstat(exact.c_str(), &st) == 0) return exact;
  const std::string dir = folder.empty() ? std::string(".") : std::string(folder);
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) return exact;
  while (dirent* e = readdir(d.get())) {
    if (AsciiEqualNoCase(e->d_name, name)) return JoinPath(folder, e->d_name);
  }
  return exact;
}

}  // namespace compat
