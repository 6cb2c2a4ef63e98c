// Mounting a recorder's shared folder for the user. On this platform the desktop's virtual file system
// mounts it: the dialog asks a mounter, and the mounter runs the file system's command-line tool with an
// argument vector (never a shell), the password only on its standard input. Every call returns at once;
// its answer arrives later on the UI thread.
#pragma once

#include <QObject>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

class QProcess;

// A share the user has mounted: its location and the local folder it is reached through.
struct MountedShare {
  std::string location;
  std::string folder;
};

class ShareMounter {
 public:
  // The tool's exit status (-1: it could not start, or it was stopped at the time limit) and, after a
  // successful mount, the share's local folder (the location itself when it has none).
  using MountDone = std::function<void(int status, const std::string& folder)>;
  using UnmountDone = std::function<void(int status)>;
  using ListDone = std::function<void(std::vector<MountedShare> shares)>;

  virtual ~ShareMounter() = default;
  virtual void Mount(const std::string& location, const std::string& password, MountDone done) = 0;
  virtual void Unmount(const std::string& location, UnmountDone done) = 0;
  // The smb shares mounted now.
  virtual void ListMounted(ListDone done) = 0;
  // Waits (at most the time limit each): the smb locations mounted now, and unmounting one. For the
  // dialog's destruction, when nothing can wait for an answer any more.
  virtual std::vector<std::string> MountedNow() = 0;
  virtual void UnmountNow(const std::string& location) = 0;
};

// "smb://<address>;<user>@<address>/<folder>", each part percent-encoded: the address stands as the
// user's domain too.
std::string ShareLocation(const std::string& address, const std::string& user, const std::string& folder);

// The mounter of GVfs's "gio", found on PATH. A run that outlasts the limit is killed.
class GioMounter : public ShareMounter {
 public:
  explicit GioMounter(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Runs still going are killed; their answers never arrive.
  ~GioMounter() override;

  void Mount(const std::string& location, const std::string& password, MountDone done) override;
  void Unmount(const std::string& location, UnmountDone done) override;
  void ListMounted(ListDone done) override;
  std::vector<std::string> MountedNow() override;
  void UnmountNow(const std::string& location) override;

 private:
  using RunDone = std::function<void(int status, const QByteArray& output)>;
  void Run(const QStringList& arguments, const QByteArray& input, RunDone done);
  // Resolves the local folders of the shares from `next` on, then answers.
  void ResolveFolders(std::vector<MountedShare> shares, std::size_t next, ListDone done);
  int RunNow(const QStringList& arguments, QByteArray* output);

  std::chrono::milliseconds limit_;
  QObject owner_;  // the running processes' parent
};
