#include "Library.h"

#include <QApplication>
#include <QThread>

#include <random>

#include "compat/CodePage.h"

namespace wendle {
namespace {

// Widgets exist only with an application object, and only on its thread.
bool OnUiThread() {
  QCoreApplication* app = QCoreApplication::instance();
  return qobject_cast<QApplication*>(app) && QThread::currentThread() == app->thread();
}

}  // namespace

Library::Library() {
  std::random_device random;
  nextHandle_ = (std::uintptr_t(random()) << 32 | random()) & ~std::uintptr_t(0xFFFF);
  if (nextHandle_ == 0) nextHandle_ = 0x10000;
}

int Library::Initialize(const std::string& iniPath) {
  sources_.Load(iniPath);
  initialized_ = true;
  return 0;
}

int Library::InitLanguage(const char16_t* languageFile) {
  languageFile_ = languageFile ? languageFile : u"";
  return 0;
}

int Library::UnInitialize() {
  if (!views_.empty() && !OnUiThread()) return 1;
  for (auto& [handle, view] : views_) delete view.data();
  views_.clear();
  initialized_ = false;
  return 0;
}

int Library::InitMap(int mapType, void* parent, const char16_t* longitude, const char16_t* latitude,
                     const char16_t* mapTypeList, HMAPVIEW* map) {
  if (!map) return 1;
  *map = nullptr;
  const std::optional<double> lon = ParseCoordinate(longitude, 180.0);
  const std::optional<double> lat = ParseCoordinate(latitude, 90.0);
  const std::optional<MapTypeList> list =
      MapTypeList::Parse(compat::Utf16ToUtf8(mapTypeList ? mapTypeList : u""));
  if (!initialized_ || !parent || !lon || !lat || !list || !OnUiThread()) return 1;

  std::vector<MapView::MenuEntry> menu;
  for (int type : list->types) menu.push_back({type, sources_.For(type).DisplayName()});
  auto* view = new MapView(static_cast<QWidget*>(parent), sources_.For(mapType), *lon, *lat, std::move(menu),
                           list->key, DefaultCacheRoot(), limits_);
  const std::uintptr_t handle = ++nextHandle_;
  views_[handle] = view;
  *map = reinterpret_cast<HMAPVIEW>(handle);
  return 0;
}

MapView* Library::Find(HMAPVIEW map) {
  const auto it = views_.find(reinterpret_cast<std::uintptr_t>(map));
  if (it == views_.end()) return nullptr;
  if (!it->second) {  // its parent took it down
    views_.erase(it);
    return nullptr;
  }
  return OnUiThread() ? it->second.data() : nullptr;
}

int Library::FreeMap(HMAPVIEW map) {
  MapView* view = Find(map);
  if (!view) return 1;
  views_.erase(reinterpret_cast<std::uintptr_t>(map));
  delete view;
  return 0;
}

int Library::MoveWnd(HMAPVIEW map) {
  MapView* view = Find(map);
  if (!view) return 1;
  view->Fit();
  return 0;
}

int Library::IsLoadComplete(HMAPVIEW map) {
  MapView* view = Find(map);
  return view && view->LoadComplete() ? 0 : 1;
}

int Library::SetCenter(HMAPVIEW map, const char16_t* longitude, const char16_t* latitude) {
  MapView* view = Find(map);
  const std::optional<double> lon = ParseCoordinate(longitude, 180.0);
  const std::optional<double> lat = ParseCoordinate(latitude, 90.0);
  if (!view || !lon || !lat) return 1;
  view->SetCenter(*lon, *lat);
  return 0;
}

int Library::SetMapMarkerCB(HMAPVIEW map, void* user, MapMarkerCB callback) {
  MapView* view = Find(map);
  if (!view) return 1;
  view->SetMarkerCallback(user, callback);
  return 0;
}

}  // namespace wendle
