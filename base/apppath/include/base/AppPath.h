// Where a module finds its files: the application folder (the executable's folder, or the module's
// own folder when AppPath.INI beside the module says so), the module's and the program's names and
// the module's settings-file paths. Each module that carries this unit has its own caches, filled
// at first use and never changed. Folders end with '/'.
#pragma once

#include <string>

#include "compat/Module.h"

// The application folder. AppPath.INI, section APPPATH: SRC_TYPE non-zero takes the module's folder,
// moved by the relative path APPEND ('\' or '/' separators) when that is not empty.
const char* GetAppPath();
// The parent of the application folder, with its trailing '/'.
const char* GetAppParentFolder();
// The module this code is linked into, held loaded until the process ends.
compat::ModuleHandle GetSelfModule();
// Folder of a module's file; null means the executable.
std::string GetModuleFolder(compat::ModuleHandle module);
// The executable's file name without folder and extension (a name without a dot is kept whole).
const char* GetExeName();
// A module's file name, with its extension or without (null: this module).
const char* GetModuleName(compat::ModuleHandle module, int withoutExtension);
// Folder + this module's name without extension + ".ini": the module's folder when inModuleFolder
// is non-zero, else the application folder.
std::string MakeIniPath(compat::ModuleHandle module, int inModuleFolder);
// MakeIniPath in the module's folder (null: this module) and in the application folder.
std::string GetModuleIniPath(compat::ModuleHandle module);
std::string GetAppIniPath(compat::ModuleHandle module);
// The user's settings base: $XDG_CONFIG_HOME, else $HOME/.config, without trailing '/', not created.
// False when neither is known.
bool GetAppDataFolder(std::string* out);

// The rule of GetAppPath on given inputs (empty moduleFolder: no module).
std::string ResolveAppPath(const std::string& moduleFolder, const std::string& exeFolder);
