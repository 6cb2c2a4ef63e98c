// The LAN recorder of lan_device.py, driven from a test: its orders go to its standard input, its
// reports come from its standard output, one JSON object a line. Only the few JSON shapes that the
// script writes are read here.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace lantest {

using Fields = std::vector<std::string>;

// A datagram the device received.
struct Received {
  std::string text;
  int length = 0;
  std::string from;
  int sourcePort = 0;
  std::string to;
};

inline std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (const char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// A JSON list of answers, each a list of fields.
inline std::string AnswerList(const std::vector<Fields>& answers) {
  std::string out = "[";
  for (const Fields& a : answers) {
    if (out.size() > 1) out += ",";
    out += "[";
    for (std::size_t i = 0; i < a.size(); ++i) out += (i ? "," : "") + Quote(a[i]);
    out += "]";
  }
  return out + "]";
}

class LanDevice {
 public:
  LanDevice(const std::string& address, int port) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0) {
      ::close(in[0]);
      ::close(in[1]);
      return;
    }
    const char* python = std::getenv("OSTREL_PYTHON");
    std::vector<std::string> args = {python && *python ? python : "python3", "-u", LAN_DEVICE, address,
                                     std::to_string(port)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (posix_spawnp(&pid_, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    output_ = out[0];
    // A loaded machine can take seconds to start an interpreter; the wait ends as soon as it reports.
    if (auto line = Line(30000)) port_ = std::atoi(Value(*line, "port").c_str());
  }
  ~LanDevice() {
    if (input_ >= 0) ::close(input_);
    if (pid_ > 0) {
      // It ends with its input; a device that does not is ended.
      for (int i = 0; i < 200 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++i) ::usleep(10000);
      if (::kill(pid_, 0) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
      }
    }
    if (output_ >= 0) ::close(output_);
  }
  LanDevice(const LanDevice&) = delete;
  LanDevice& operator=(const LanDevice&) = delete;

  // 0 when the device did not start.
  int port() const { return port_; }

  // Answers sent to the sender of every later frame of the command.
  void AutoAnswer(int command, const std::vector<Fields>& answers) {
    Order("{\"auto\": {\"" + std::to_string(command) + "\": " + AnswerList(answers) + "}}");
  }
  // Answers sent now, to the sender of the last datagram.
  void Send(const std::vector<Fields>& answers) { Order("{\"send\": " + AnswerList(answers) + "}"); }
  void SendRaw(const std::string& text) { Order("{\"send\": [{\"raw\": " + Quote(text) + "}]}"); }

  // The next datagram the device reports, within the time.
  std::optional<Received> Next(int timeoutMs) {
    const auto line = Line(timeoutMs);
    if (!line) return std::nullopt;
    Received r;
    r.text = Value(*line, "recv");
    r.length = std::atoi(Value(*line, "len").c_str());
    r.from = Value(*line, "from");
    r.sourcePort = std::atoi(Value(*line, "sport").c_str());
    r.to = Value(*line, "to");
    return r;
  }

 private:
  // Returns once the device has carried the order out; what it reported meanwhile is kept for Next.
  void Order(const std::string& json) {
    const std::string line = json + "\n";
    if (::write(input_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    std::vector<std::string> reports;
    while (auto reply = Read(10000)) {
      if (reply->find("\"done\"") != std::string::npos) break;
      reports.push_back(*reply);
    }
    std::string kept;
    for (const std::string& r : reports) kept += r + "\n";
    pending_.insert(0, kept);
  }

  std::optional<std::string> Line(int timeoutMs) { return Read(timeoutMs); }

  std::optional<std::string> Read(int timeoutMs) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (true) {
      const std::size_t end = pending_.find('\n');
      if (end != std::string::npos) {
        std::string line = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        return line;
      }
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
      if (left <= 0 || output_ < 0) return std::nullopt;
      pollfd p{output_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      char buffer[4096];
      const ssize_t n = ::read(output_, buffer, sizeof buffer);
      if (n <= 0) return std::nullopt;
      pending_.append(buffer, static_cast<std::size_t>(n));
    }
  }

  // The value of a key: a string (its two escapes undone) or a number.
  static std::string Value(const std::string& line, const std::string& key) {
    std::size_t at = line.find("\"" + key + "\": ");
    if (at == std::string::npos) return {};
    at += key.size() + 4;
    std::string out;
    if (line[at] != '"') {
      while (at < line.size() && line[at] != ',' && line[at] != '}') out += line[at++];
      return out;
    }
    for (++at; at < line.size() && line[at] != '"'; ++at) {
      if (line[at] == '\\' && at + 1 < line.size()) ++at;
      out += line[at];
    }
    return out;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int output_ = -1;
  int port_ = 0;
  std::string pending_;
};

// A search answer of `count` fields (at least 25): 'V' 100 naming `answered` in field 24, the
// device's description, codes, channels and network settings in fields 28 to 45.
inline Fields SearchAnswer(int count, const std::string& deviceId, const std::string& identity,
                           const std::string& answered = "C720") {
  Fields f(static_cast<std::size_t>(count), "x");
  const std::vector<std::pair<int, std::string>> values = {
      {0, "0"},          {1, "V100"},         {2, deviceId},      {3, ""},
      {4, "250131 235959"}, {24, answered},   {28, "Front cam"},  {29, "4"},
      {30, "3"},         {31, "7"},           {32, "9"},          {33, "2"},
      {36, "192.168.1.20"}, {37, "255.255.255.0"}, {38, "192.168.1.1"}, {39, identity},
      {40, "6688"},      {41, "ns.example"},  {42, "80"},         {43, "554"},
      {44, "9000"},      {45, "centre.example"}};
  for (const auto& [index, value] : values)
    if (index < count) f[static_cast<std::size_t>(index)] = value;
  return f;
}

}  // namespace lantest
