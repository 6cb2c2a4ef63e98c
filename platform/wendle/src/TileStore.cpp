/*
 * Gets the tiles a view asks for and holds them decoded. Show sorts each wanted tile: already in
 * memory, failed, loading, readable from disk, or put in the queue; StartMore moves queued tiles
 * into inFlight_ up to the limit. A reply ends in Finished, which keeps and caches the picture or
 * records the failure, then starts the next loads and calls changed_. Nothing is locked: file
 * reads, replies and the timer all run on the thread that owns the store.
 */
#include "TileStore.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "base/FileUtil.h"
#include "base/Trace.h"

namespace wendle {
namespace {

constexpr int kMinMemoryTiles = 128;
constexpr int kMaxRedirects = 5;
const char kUserAgent[] = "Ostrel-libwendle/1.0 (vehicle recording player; map view)";

std::string TileName(const TileId& t) {
  return std::to_string(t.z) + "/" + std::to_string(t.x) + "/" + std::to_string(t.y);
}

}  // namespace

std::string DefaultCacheRoot() {
  // Relative values are ignored, as the base-directory rules ask.
  const char* xdg = std::getenv("XDG_CACHE_HOME");
  if (xdg && xdg[0] == '/') return std::string(xdg) + "/wendle";
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return std::string(home) + "/.cache/wendle";
  return {};
}

TileStore::TileStore(TileSource source, std::string key, const std::string& cacheRoot, Limits limits)
    : source_(std::move(source)), key_(std::move(key)), limits_(limits), memory_(kMinMemoryTiles) {
  // Built from the type number and the hash only, so nothing from the INI or the host names a folder.
  if (!cacheRoot.empty() && !source_.IsFile()) {
    cacheFolder_ = cacheRoot + "/" + std::to_string(source_.type) + "-" + source_.UrlHash();
  }
  // A quarter of the allowed time, within 10 to 1000 ms: the default 15000 gives 3750, cut to
  // 1000, so a late load is stopped about a second after its limit.
  clock_.setInterval(std::clamp(limits_.transferMs / 4, 10, 1000));
  connect(&clock_, &QTimer::timeout, this, [this] { CheckTimes(); });
}

TileStore::~TileStore() {
  // The replies die with the network object; none of them may call back into a store being destroyed.
  for (auto& [tile, load] : inFlight_) load.reply->disconnect(this);
  // Deleted by hand because QObject would delete its children only after the members here are
  // gone.
  delete network_;
}

std::string TileStore::CachePath(const TileId& tile) const {
  return cacheFolder_.empty() ? std::string() : cacheFolder_ + "/" + TileName(tile);
}

void TileStore::Show(const std::vector<TileId>& tiles) {
  const std::set<TileId> wanted(tiles.begin(), tiles.end());
  // Each tile costs 1, so this is a count: 40 tiles shown leave room for 128, 100 for 200. Twice
  // the view lets tiles that were just left come back without a load.
  memory_.setMaxCost(std::max<qsizetype>(kMinMemoryTiles, 2 * qsizetype(tiles.size())));
  std::erase_if(failed_, [&](const TileId& t) { return !wanted.count(t); });
  for (auto it = inFlight_.begin(); it != inFlight_.end();) {
    if (wanted.count(it->first)) {
      ++it;
    } else {
      // Drop disconnects first, so Finished does not run and change inFlight_ under this loop.
      Drop(it->second.reply);
      it = inFlight_.erase(it);
    }
  }
  queue_.clear();
  for (const TileId& tile : tiles) {
    if (memory_.contains(TileKey(tile)) || failed_.count(tile) || inFlight_.count(tile) ||
        std::find(queue_.begin(), queue_.end(), tile) != queue_.end()) {
      continue;
    }
    if (source_.IsFile()) {
      if (!ReadFile(tile, source_.TileUrl(tile, key_).toLocalFile().toStdString(), false)) {
        Fail(tile, "no readable 256x256 picture in the file");
      }
      continue;
    }
    if (!cacheFolder_.empty() && ReadFile(tile, CachePath(tile), true)) continue;
    queue_.push_back(tile);
  }
  StartMore();
}

// The cache owns the picture; a later insert or a smaller maximum may delete it, so the pointer is
// for use at once.
const QImage* TileStore::Find(const TileId& tile) { return memory_.object(TileKey(tile)); }

bool TileStore::Decode(const QByteArray& bytes, QImage* image) const {
  if (bytes.size() > limits_.tileBytes) return false;
  QBuffer buffer;
  buffer.setData(bytes);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer);
  // The size is read from the header first, so a hostile picture is never decoded at its own size.
  if (reader.size() != QSize(kTileSize, kTileSize)) return false;
  QImage decoded;
  if (!reader.read(&decoded) || decoded.size() != QSize(kTileSize, kTileSize)) return false;
  *image = decoded.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  return true;
}

void TileStore::Keep(const TileId& tile, QImage image) {
  memory_.insert(TileKey(tile), new QImage(std::move(image)));
}

void TileStore::Fail(const TileId& tile, const char* why) {
  failed_.insert(tile);
  DebugTrace("wendle: map type %d, tile %s: %s", source_.type, TileName(tile).c_str(), why);
}

bool TileStore::ReadFile(const TileId& tile, const std::string& path, bool removeBad) {
  // Tiles are read on the UI thread: a FIFO in a tile's place is refused at once, never waited on.
  const int fd = OpenRegularFile(path.c_str());
  QFile file;
  if (fd < 0 || !file.open(fd, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
    // QFile owns the descriptor only once open succeeds; until then it has to be closed here.
    if (fd >= 0) ::close(fd);
    return false;
  }
  // One byte above the limit is enough for Decode to tell a file that is too long.
  const QByteArray bytes = file.read(limits_.tileBytes + 1);
  QImage image;
  if (!Decode(bytes, &image)) {
    // A damaged cache file is replaced by the next download.
    if (removeBad) QFile::remove(QString::fromStdString(path));
    return false;
  }
  Keep(tile, std::move(image));
  return true;
}

void TileStore::WriteCache(const TileId& tile, const QByteArray& bytes) {
  if (cacheFolder_.empty()) return;
  const QString path = QString::fromStdString(CachePath(tile));
  QDir().mkpath(QFileInfo(path).path());
  // QSaveFile writes under a temporary name and renames, so a reader never sees half a tile.
  QSaveFile file(path);
  if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
    DebugTrace("wendle: cannot write the cached tile %s", path.toUtf8().constData());
  }
}

void TileStore::StartMore() {
  std::size_t next = 0;
  while (int(inFlight_.size()) < limits_.inFlight && next < queue_.size()) Start(queue_[next++]);
  // Only the started front goes; the rest keeps its order, the most wanted first.
  queue_.erase(queue_.begin(), queue_.begin() + std::ptrdiff_t(next));
  if (inFlight_.empty()) {
    clock_.stop();
  } else if (!clock_.isActive()) {
    clock_.start();
  }
}

void TileStore::Start(const TileId& tile) {
  if (!network_) {
    network_ = new QNetworkAccessManager(this);
    network_->setAutoDeleteReplies(false);
  }
  QNetworkRequest request(source_.TileUrl(tile, key_));
  request.setHeader(QNetworkRequest::UserAgentHeader, QByteArray(kUserAgent));
  // With this policy Qt waits at each redirect for redirectAllowed, which the handler below emits
  // only for the web schemes.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::UserVerifiedRedirectPolicy);
  request.setMaximumRedirectsAllowed(kMaxRedirects);
  QNetworkReply* reply = network_->get(request);
  Load& load = inFlight_[tile];
  load.reply = reply;
  load.started.start();
  connect(reply, &QNetworkReply::redirected, this, [reply](const QUrl& to) {
    // Redirects stay on the web: never to file: or any other scheme.
    if (to.scheme() == "http" || to.scheme() == "https") {
      emit reply->redirectAllowed();
    } else {
      reply->abort();
    }
  });
  connect(reply, &QNetworkReply::downloadProgress, this, [this, reply](qint64 received, qint64 total) {
    // total is -1 while the length is unknown, so a stream is stopped by received, and an
    // announced length before its body is in.
    if (received > limits_.tileBytes || total > limits_.tileBytes) reply->abort();
  });
  connect(reply, &QNetworkReply::finished, this, [this, tile, reply] { Finished(tile, reply); });
}

void TileStore::Finished(const TileId& tile, QNetworkReply* reply) {
  const auto it = inFlight_.find(tile);
  if (it == inFlight_.end() || it->second.reply != reply) return;
  // Erased before StartMore counts the loads, so the next queued tile gets this place.
  inFlight_.erase(it);
  reply->disconnect(this);
  reply->deleteLater();
  const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
  if (reply->error() != QNetworkReply::NoError) {
    Fail(tile, reply->errorString().toUtf8().constData());
  } else if (status != 200) {
    Fail(tile, ("HTTP status " + std::to_string(status)).c_str());
  } else {
    const QByteArray bytes = reply->read(limits_.tileBytes + 1);
    QImage image;
    if (!Decode(bytes, &image)) {
      Fail(tile, "not a 256x256 picture of at most 1 MiB");
    } else {
      WriteCache(tile, bytes);
      Keep(tile, std::move(image));
    }
  }
  StartMore();
  // Called last, when the picture or failure is recorded and the next loads have started, so
  // Pending and Find are up to date for it.
  if (changed_) changed_();
}

void TileStore::Drop(QNetworkReply* reply) {
  // abort() emits finished, and a tile no longer wanted must not be marked as failed.
  reply->disconnect(this);
  reply->abort();
  reply->deleteLater();
}

void TileStore::CheckTimes() {
  // Collected first: abort() leads to Finished, which erases from inFlight_ and would break a loop
  // over it. Replies go by deleteLater, so the pointers in the list hold.
  std::vector<QNetworkReply*> late;
  for (auto& [tile, load] : inFlight_) {
    if (load.started.elapsed() >= limits_.transferMs) late.push_back(load.reply);
  }
  // abort() finishes each reply at once, which fails its tile through Finished.
  for (QNetworkReply* reply : late) reply->abort();
}

}  // namespace wendle
