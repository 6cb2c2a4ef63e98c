// Paths: '/' is the separator; a '\' read from a Windows-made setting counts as one too.
#pragma once

#include <string>
#include <string_view>

namespace compat {

constexpr char kPathSep = '/';
inline bool IsPathSep(char c) { return c == '/' || c == '\\'; }

// Turns every '\' into '/'.
std::string NormalizeSeparators(std::string_view path);
// Joins a folder and a name with exactly one separator.
std::string JoinPath(std::string_view folder, std::string_view name);
// Folder part with its trailing separator ("" when there is none) and file-name part.
std::string DirName(std::string_view path);
std::string BaseName(std::string_view path);
// The file a path stands for when it is written: symbolic links are followed to their target (a file
// replaced beside a link would leave the target without the update). A dangling link gives its target.
std::string ResolveLinks(std::string path);
// A name without its last extension; a name without a dot is its own name without extension.
std::string StripExtension(std::string_view name);
// Ensures a trailing '/', unless empty.
std::string WithTrailingSep(std::string_view folder);

// Windows wildcard match, ASCII case-insensitive: '*' any run, '?' one (UTF-8) character; "*.*" and
// a trailing ".*" also match names without a dot, and a trailing '.' ("*.") matches only those.
bool WildcardMatch(std::string_view pattern, std::string_view name);

// Path of a named child of a folder: the exact name when it exists, else the first entry whose
// name matches ASCII case-insensitively, else the exact name (which then does not exist).
std::string FindChild(std::string_view folder, std::string_view name);

bool FileExists(const std::string& path);      // any file, not a folder
bool DirectoryExists(const std::string& path);

}  // namespace compat
