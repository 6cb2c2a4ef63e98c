// Loading against a loopback server the test scripts: at most six requests at once, requests for tiles
// that left the view dropped, the transfer limit, redirects only within http(s), and failed tiles asked
// for again only once the view has come back to them, and a FIFO among local tiles.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>

#include "TestServer.h"
#include "TileStore.h"
#include "WendleTestSupport.h"
#include "testsupport/FileTraps.h"

namespace wendle {
namespace {

using test::TestServer;

// Most tests script a loopback server per request, give the cache a folder of its own and drive a
// TileStore through Show. Pending tells when loading is over, whether it succeeded or failed, so
// each outcome is then read from Find, the server's list of paths or the cache files. CacheHome is
// created before DefaultCacheRoot is called, so that the private folder is already in the
// environment. The path given to Source becomes the first part of each request, which lets one
// server handler tell several stores apart.
TileSource Source(int port, const std::string& path = "t") {
  TileSource source;
  source.type = 7;
  source.url = "http://127.0.0.1:" + std::to_string(port) + "/" + path + "/{z}/{x}/{y}.png";
  return source;
}

// Neighbouring tiles at zoom 15 starting from column 100: Row(2) is 15/100/5 and 15/101/5.
std::vector<TileId> Row(int count, int y = 5) {
  std::vector<TileId> tiles;
  for (int x = 0; x < count; ++x) tiles.push_back({15, 100 + x, y});
  return tiles;
}

// Answers every path with the same picture, so a tile loaded from here has TileColour(1, 2)
// whatever its position.
void Good(int fd, const std::string& path) {
  TestServer::Reply(fd, 200, test::TilePng(1, 2).toStdString());
}

TEST(TileStore, AtMostSixAtOnceAndTilesThatLeftTheViewAreDropped) {
  // Held requests get no answer, so the first ones keep their places and the other tiles have to
  // queue.
  TestServer server([](TestServer& s, int fd, const std::string&) { s.Hold(fd); });
  test::CacheHome cache;
  TileStore store(Source(server.port()), "", DefaultCacheRoot(), {});
  store.Show(Row(12));
  ASSERT_TRUE(test::WaitFor([&] { return server.Paths().size() >= 6; }));
  // WaitFor returns as soon as six requests are in; the extra time gives a seventh the chance to
  // show itself.
  QTest::qWait(300);
  EXPECT_EQ(server.Paths().size(), 6u);
  EXPECT_EQ(server.MostAtOnce(), 6);
  EXPECT_TRUE(store.Pending());

  // The view moved on: nothing of the old view is waited for, and the server sees the requests go.
  store.Show({});
  EXPECT_FALSE(store.Pending());
  EXPECT_TRUE(test::WaitFor([&] { return server.GivenUp() == 6; })) << server.GivenUp();
  // Still six: the other six tiles were dropped from the queue and never asked for once places
  // came free.
  EXPECT_EQ(server.Paths().size(), 6u);
  EXPECT_TRUE(cache.Files().empty());
}

TEST(TileStore, ARequestPastTheTransferLimitFails) {
  TestServer server([](TestServer& s, int fd, const std::string&) { s.Hold(fd); });
  test::CacheHome cache;
  TileStore::Limits limits;
  limits.transferMs = 300;
  TileStore store(Source(server.port()), "", DefaultCacheRoot(), limits);
  store.Show(Row(1));
  EXPECT_TRUE(store.Pending());
  // The server never answers, so only the 300 ms limit can end the wait, well before the 5 seconds
  // allowed here.
  ASSERT_TRUE(test::WaitFor([&] { return !store.Pending(); }, 5000));
  EXPECT_EQ(store.Find(Row(1)[0]), nullptr);
  EXPECT_TRUE(cache.Files().empty());
  server.Release();
}

TEST(TileStore, RedirectsStayOnTheWeb) {
  test::TempDir dir("redirect");
  // A valid tile on disk: a redirect to file: must not reach it.
  test::WriteTiles(dir.path(), 15, 1, 1, 2, 2);
  const std::string local = "file://" + (dir.path() / "15/1/2.png").string();
  TestServer server([&](TestServer& s, int fd, const std::string& path) {
    if (path.rfind("/file/", 0) == 0) {
      TestServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: " + local + "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (path.rfind("/web/", 0) == 0) {
      // substr(4) cuts off "/web": /web/15/100/5.png is sent on to /t/15/100/5.png, which the last
      // branch answers with a picture.
      TestServer::Send(fd, "HTTP/1.1 302 Found\r\nLocation: /t" + path.substr(4) +
                               "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
      Good(fd, path);
    }
  });
  test::CacheHome cache;
  TileStore toFile(Source(server.port(), "file"), "", DefaultCacheRoot(), {});
  TileStore toWeb(Source(server.port(), "web"), "", DefaultCacheRoot(), {});
  toFile.Show(Row(1));
  toWeb.Show(Row(1));
  // A refused redirect must also end the request, or this wait would run out.
  ASSERT_TRUE(test::WaitFor([&] { return !toFile.Pending() && !toWeb.Pending(); }));
  EXPECT_EQ(toFile.Find(Row(1)[0]), nullptr);
  ASSERT_NE(toWeb.Find(Row(1)[0]), nullptr);
  EXPECT_EQ(toWeb.Find(Row(1)[0])->pixel(10, 10), test::TileColour(1, 2));
}

TEST(TileStore, AFailedTileIsAskedForAgainOnlyAfterTheViewLeftIt) {
  TestServer server([](TestServer&, int fd, const std::string&) { TestServer::Reply(fd, 404, ""); });
  test::CacheHome cache;
  TileStore store(Source(server.port()), "", DefaultCacheRoot(), {});
  const std::vector<TileId> here = Row(2);
  store.Show(here);
  ASSERT_TRUE(test::WaitFor([&] { return !store.Pending(); }));
  EXPECT_EQ(server.Paths().size(), 2u);
  store.Show(here);
  // Neither call asks again: here[0] failed but stays in view throughout, while here[1], column
  // 101, drops out with this one.
  store.Show({here[0]});
  EXPECT_FALSE(store.Pending());
  EXPECT_EQ(server.Paths().size(), 2u);
  // here[1] left the view and comes back; here[0] never left.
  store.Show(here);
  ASSERT_TRUE(test::WaitFor([&] { return !store.Pending(); }));
  const auto paths = server.Paths();
  ASSERT_EQ(paths.size(), 3u);
  // The one new request is for column 101, the tile that had left.
  EXPECT_EQ(paths[2], "/t/15/101/5.png");
}

TEST(TileStore, ADamagedCacheFileIsLoadedAgain) {
  TestServer server([](TestServer&, int fd, const std::string& path) { Good(fd, path); });
  test::CacheHome cache;
  TileStore first(Source(server.port()), "", DefaultCacheRoot(), {});
  first.Show(Row(1));
  ASSERT_TRUE(test::WaitFor([&] { return !first.Pending(); }));
  const std::string path = first.CachePath(Row(1)[0]);
  ASSERT_TRUE(test::fs::exists(path));
  // Leaves a 13-byte file under the right name, so checking that the file exists is not enough to
  // accept it.
  std::ofstream(path, std::ios::trunc) << "not a picture";

  // A new store has no pictures in memory and must turn to the cache folder.
  TileStore second(Source(server.port()), "", DefaultCacheRoot(), {});
  second.Show(Row(1));
  ASSERT_TRUE(test::WaitFor([&] { return !second.Pending(); }));
  // One request from each store: the second found the file unreadable and went back to the server.
  EXPECT_EQ(server.Paths().size(), 2u);
  ASSERT_NE(second.Find(Row(1)[0]), nullptr);
  // More than the 13 bytes written above, so the fresh download has replaced the damaged file.
  EXPECT_GT(test::fs::file_size(path), 100u);
}

TEST(TileStore, AFifoInALocalTilesPlaceIsPassedOverWithoutWaiting) {
  test::TempDir dir("fifo");
  test::WriteTiles(dir.path(), 15, 101, 101, 5, 5);
  test::fs::create_directories(dir.path() / "15/100");
  const std::string fifo = (dir.path() / "15/100/5.png").string();
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open in Show
  // would hang the caller.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  TileSource source;
  source.type = 7;
  source.url = "file://" + dir.path().string() + "/{z}/{x}/{y}.png";
  test::CacheHome cache;
  TileStore store(source, "", DefaultCacheRoot(), {});
  {
    testsupport::FifoRelease release(fifo, std::chrono::seconds(5));
    // The FIFO's tile comes first in the row, so the real tile in column 101 is reached only if
    // the store gets past it.
    store.Show(Row(2));
    EXPECT_FALSE(release.Back());
  }
  EXPECT_EQ(store.Find(Row(2)[0]), nullptr);
  // Nothing is waited for between Show and Find: local tiles are ready when Show returns.
  ASSERT_NE(store.Find(Row(2)[1]), nullptr);
}

}  // namespace
}  // namespace wendle
