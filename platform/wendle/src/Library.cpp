/*
 * Turns the calls of a host into work on map views and answers them with 0 for success and 1 for
 * refusal. A view is known outside by a number, and Find turns that number back into a widget,
 * dropping entries whose widget its parent has destroyed. Tracks are addressed by id alone, so
 * tracks_ remembers the handle of the view each belongs to. Initialize has to come before InitMap,
 * and calls that reach a view must come from the thread of the QApplication.
 */
#include "Library.h"

#include <QApplication>
#include <QThread>

#include <atomic>
#include <climits>
#include <random>

#include "compat/CodePage.h"

namespace wendle {
namespace {

// Widgets exist only with an application object, and only on its thread.
bool OnUiThread() {
  // Without an application, or with a plain QCoreApplication, the cast gives null and the && stops
  // before app->thread() is reached.
  QCoreApplication* app = QCoreApplication::instance();
  return qobject_cast<QApplication*>(app) && QThread::currentThread() == app->thread();
}

// Track ids of the whole process, never handed out twice; -1 (the hosts' "no track") never comes.
int NextTrackId() {
  // Static and atomic, so several Library objects on several threads still draw from one sequence.
  // A failed exchange reloads id with the current value, and the loop tries again from there.
  static std::atomic<int> next{1};
  int id = next.load();
  while (id < INT_MAX && !next.compare_exchange_weak(id, id + 1)) {
  }
  // Once the counter stands at INT_MAX it stays there, and -1 tells InsertTrack to refuse instead
  // of wrapping round to ids already given out.
  return id < INT_MAX ? id : -1;
}

QString Text(const char16_t* text) { return text ? QString::fromUtf16(text) : QString(); }

}  // namespace

Library::Library() {
  std::random_device random;
  // The low 16 bits start at zero, so 65535 handles can be given out before counting carries into
  // the random part.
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

// Views are deleted here on the UI thread; with no entries left the call works from other threads
// too. A view already destroyed by its parent gives a null data(), and deleting null does nothing.
// nextHandle_ keeps its value, so handles from before do not come back after another Initialize.
int Library::UnInitialize() {
  if (!views_.empty() && !OnUiThread()) return 1;
  for (auto& [handle, view] : views_) delete view.data();
  views_.clear();
  tracks_.clear();
  initialized_ = false;
  return 0;
}

// Checks everything before the widget is built, so a refusal leaves no half-made view, and *map is
// then null rather than a stale handle. The new view is owned by the parent widget, while views_
// only watches it through a QPointer.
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
  // Incremented before use, so the first handle is one above the random start.
  const std::uintptr_t handle = ++nextHandle_;
  views_[handle] = view;
  *map = reinterpret_cast<HMAPVIEW>(handle);
  return 0;
}

MapView* Library::Find(HMAPVIEW map) {
  const auto it = views_.find(reinterpret_cast<std::uintptr_t>(map));
  if (it == views_.end()) return nullptr;
  if (!it->second) {  // its parent took it down
    // Forget takes the handle by value; a reference to it->first would dangle once the map entry
    // is erased, while the tracks are still to be compared with it.
    Forget(it->first);
    return nullptr;
  }
  return OnUiThread() ? it->second.data() : nullptr;
}

int Library::FreeMap(HMAPVIEW map) {
  MapView* view = Find(map);
  if (!view) return 1;
  // The handle goes first, so a call arriving while the widget is being destroyed no longer finds
  // it.
  Forget(reinterpret_cast<std::uintptr_t>(map));
  delete view;
  return 0;
}

void Library::Forget(std::uintptr_t handle) {
  views_.erase(handle);
  std::erase_if(tracks_, [&](const auto& track) { return track.second == handle; });
}

int Library::MoveWnd(HMAPVIEW map) {
  MapView* view = Find(map);
  if (!view) return 1;
  view->Fit();
  return 0;
}

// The answer 1 stands for tiles still pending as well as for an unknown handle or the wrong
// thread, so a host polling for 0 cannot tell these apart.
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

int Library::InsertVehicle(HMAPVIEW map, int vehicle) {
  MapView* view = Find(map);
  return view && view->InsertVehicle(vehicle) ? 0 : 1;
}

int Library::SetVehicleName(HMAPVIEW map, int vehicle, const char16_t* name) {
  MapView* view = Find(map);
  Vehicle* v = view ? view->FindVehicle(vehicle) : nullptr;
  if (!v) return 1;
  v->name = Text(name);
  view->VehicleChanged(vehicle);
  return 0;
}

int Library::UpdateVehicle(HMAPVIEW map, int vehicle, const char16_t* longitude, const char16_t* latitude,
                           int sector, const char16_t* speed, const char16_t* popupHtml) {
  MapView* view = Find(map);
  Vehicle* v = view ? view->FindVehicle(vehicle) : nullptr;
  const std::optional<double> lon = ParseCoordinate(longitude, 180.0);
  const std::optional<double> lat = ParseCoordinate(latitude, 90.0);
  // Everything is checked before the first field is written, so a refused update leaves the
  // vehicle as it was. Sectors are eighths of a turn clockwise from north: 2 is drawn at 90
  // degrees, 7 at 315.
  if (!v || !lon || !lat || sector < 0 || sector > 7) return 1;
  v->placed = true;
  v->point = Project(*lon, *lat);
  v->sector = sector;
  v->speed = Text(speed);
  v->popupHtml = Text(popupHtml);
  view->VehicleChanged(vehicle);
  return 0;
}

int Library::SelectVehicle(HMAPVIEW map, int vehicle) {
  MapView* view = Find(map);
  if (!view || !view->FindVehicle(vehicle)) return 1;
  view->SelectVehicle(vehicle);
  return 0;
}

int Library::InsertTrack(HMAPVIEW map, int* trackId) {
  MapView* view = Find(map);
  if (!view || !trackId) return 1;
  const int id = NextTrackId();
  if (id < 0) return 1;
  view->AddTrack(id);
  // The id is entered twice, in the view for the points and here for the way back to the view.
  // DeleteTrack has to clear both.
  tracks_[id] = reinterpret_cast<std::uintptr_t>(map);
  *trackId = id;
  return 0;
}

bool Library::FindTrack(int trackId, MapView** view, Track** track) {
  const auto it = tracks_.find(trackId);
  // After this test the iterator serves just to fetch the handle: Find may erase the entry it
  // points to.
  if (it == tracks_.end()) return false;
  *view = Find(reinterpret_cast<HMAPVIEW>(it->second));  // forgets the track with a view gone
  *track = *view ? (*view)->FindTrack(trackId) : nullptr;
  return *track != nullptr;
}

int Library::PushPoint(int trackId, const char16_t* longitude, const char16_t* latitude) {
  MapView* view = nullptr;
  Track* track = nullptr;
  const std::optional<double> lon = ParseCoordinate(longitude, 180.0);
  const std::optional<double> lat = ParseCoordinate(latitude, 90.0);
  if (!FindTrack(trackId, &view, &track) || !lon || !lat) return 1;
  // Adds the point without a repaint; DrawPoint makes it visible, so a host can push many points
  // and draw once.
  track->Push(Project(*lon, *lat));
  return 0;
}

int Library::DrawPoint(int trackId) {
  MapView* view = nullptr;
  Track* track = nullptr;
  if (!FindTrack(trackId, &view, &track)) return 1;
  view->DrawTrack(*track);
  return 0;
}

int Library::DeleteTrack(int trackId) {
  MapView* view = nullptr;
  Track* track = nullptr;
  if (!FindTrack(trackId, &view, &track)) return 1;
  view->RemoveTrack(trackId);
  tracks_.erase(trackId);
  return 0;
}

}  // namespace wendle
