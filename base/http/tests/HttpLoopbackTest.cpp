// A request built by the helper is answered by a real HTTP server on loopback, and the helper
// parses the reply.
#include "base/HttpMessage.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "testsupport/PythonHttpServer.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Owns one socket descriptor. Copying is deleted because two owners would close the same number
// twice, and the second close could hit a descriptor opened in between.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // A negative number means nothing is held, so the destructor closes nothing after a plain
  // reset().
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Reads what arrives until `done` says enough, EOF, or the deadline; never blocks past it.
template <typename Done>
std::string ReadUntil(int fd, Clock::time_point deadline, Done done) {
  std::string got;
  // The 1 MiB cap is tested before each read, so the result can exceed it by at most 4095 bytes.
  while (!done(got) && got.size() < (1u << 20)) {
    // The remaining time is recomputed on each pass, so a reply that trickles in cannot stretch
    // the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

TEST(HttpLoopback, PythonServerAnswersABuiltRequest) {
  const fs::path root = fs::temp_directory_path() / ("http_loopback_" + std::to_string(::getpid()));
  // Ids 12 and 34 become the path /12/34 in the built request, so the served tree needs a folder
  // 12 holding a file 34.
  fs::create_directories(root / "12");
  const std::string content = "served file\nline two\n";
  // The temporary stream is destroyed at the end of this statement, which flushes the file before
  // the server starts.
  std::ofstream(root / "12" / "34") << content;

  std::string reply;
  {
    testsupport::PythonHttpServer server(root);
    ASSERT_GT(server.port(), 0) << "python3 -m http.server did not start";

    Fd sock(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(server.port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(sock.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    char request[512];
    const int n = CHttpProtocol::BuildClientRequest(request, sizeof request, 12, 34, "token=abc", "");
    // MSG_NOSIGNAL turns a connection closed by the peer into a failed assertion instead of a
    // SIGPIPE that kills the test program.
    ASSERT_EQ(::send(sock.get(), request, static_cast<std::size_t>(n), MSG_NOSIGNAL), n);
    // The server answers HTTP/1.0 and closes; the message size says when the reply is whole.
    reply = ReadUntil(sock.get(), Clock::now() + std::chrono::seconds(20), [](const std::string& s) {
      int total = 0, head = 0, body = 0;
      // GetMessageSize also returns 1 for a finished head that has no length, so HasContentLength
      // is needed to know the body was counted.
      return CHttpProtocol::GetMessageSize(s.c_str(), static_cast<int>(s.size()), &total, &head, &body) == 1 &&
             CHttpProtocol::HasContentLength(s.c_str());
    });
  }
  fs::remove_all(root);

  int head = 0, close = 0, ok = 0;
  ASSERT_EQ(CHttpProtocol::ParseResponseHead(reply.c_str(), &head, &close, &ok), 1) << reply;
  EXPECT_EQ(ok, 1);
  int mode = 0, length = 0;
  mode = CHttpProtocol::GetBodyMode(reply.c_str(), &length);
  EXPECT_EQ(mode, 3);
  EXPECT_EQ(length, static_cast<int>(content.size()));
  int status = 0;
  std::string body;
  ASSERT_EQ(CHttpProtocol::ParseResponse(reply.c_str(), &status, &body), 1);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, content);
}

}  // namespace
