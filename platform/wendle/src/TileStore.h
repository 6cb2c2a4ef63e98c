// The tiles of one view's source: decoded tiles in memory, the disk cache under
// <root>/<type>-<hash of the URL template>/<z>/<x>/<y>, and the loads. file: tiles are read directly;
// http(s) tiles are read from the disk cache when there, else requested. A tile counts only when it is
// at most 1 MiB and decodes to 256x256 (over HTTP: status 200); anything else is a failed tile, asked
// for again only after the view has left it and come back.
#pragma once

#include <QCache>
#include <QElapsedTimer>
#include <QImage>
#include <QObject>
#include <QTimer>

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "TileSource.h"

class QNetworkAccessManager;
class QNetworkReply;

namespace wendle {

// $XDG_CACHE_HOME/wendle (default ~/.cache/wendle); empty when neither is known.
std::string DefaultCacheRoot();

class TileStore : public QObject {
 public:
  struct Limits {
    int inFlight = 6;
    int transferMs = 15000;  // from the request to the last byte
    std::int64_t tileBytes = 1 << 20;
  };

  // An empty cacheRoot keeps no disk cache.
  TileStore(TileSource source, std::string key, const std::string& cacheRoot, Limits limits);
  ~TileStore() override;
  TileStore(const TileStore&) = delete;
  TileStore& operator=(const TileStore&) = delete;

  // The tiles the view shows, the most wanted first: tiles in memory or on disk are there at once, the
  // rest are read or requested; requests and failures of every other tile are dropped.
  void Show(const std::vector<TileId>& tiles);
  // A decoded tile, or null (not there yet, or failed): the square is then drawn offline.
  const QImage* Find(const TileId& tile);
  bool Pending() const { return !queue_.empty() || !inFlight_.empty(); }
  // Called on the UI thread whenever a load ends.
  void SetChanged(std::function<void()> changed) { changed_ = std::move(changed); }

  // Where a tile of this source is cached; empty without a disk cache.
  std::string CachePath(const TileId& tile) const;

 private:
  struct Load {
    QNetworkReply* reply;
    QElapsedTimer started;
  };

  bool Decode(const QByteArray& bytes, QImage* image) const;
  void Keep(const TileId& tile, QImage image);
  void Fail(const TileId& tile, const char* why);
  bool ReadFile(const TileId& tile, const std::string& path, bool removeBad);
  void WriteCache(const TileId& tile, const QByteArray& bytes);
  void StartMore();
  void Start(const TileId& tile);
  void Finished(const TileId& tile, QNetworkReply* reply);
  void Drop(QNetworkReply* reply);
  void CheckTimes();

  TileSource source_;
  std::string key_;
  std::string cacheFolder_;
  Limits limits_;
  QCache<std::uint64_t, QImage> memory_;
  std::set<TileId> failed_;
  std::vector<TileId> queue_;
  std::map<TileId, Load> inFlight_;
  QNetworkAccessManager* network_ = nullptr;  // made at the first request, a child of this store
  QTimer clock_;
  std::function<void()> changed_;
};

}  // namespace wendle
