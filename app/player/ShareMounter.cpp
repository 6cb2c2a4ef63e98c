/*
 * Mounts, unmounts and lists smb shares by running the gio command. Run starts gio without
 * blocking and reports through a callback from the event loop; Mount and ListMounted chain a
 * second kind of run, "gio info", to find the local folder. RunNow does the same work while the
 * caller waits, for MountedNow and UnmountNow. Both ways share one time limit per run and report a
 * run that fails to start or overruns as -1.
 */
#include "player/ShareMounter.h"

#include <QProcess>
#include <QRegularExpression>
#include <QTimer>
#include <QUrl>

#include <memory>

#include "base/LogWriter.h"
#include "base/Trace.h"

namespace {

const QString kGio = QStringLiteral("gio");

// Separators inside a name are encoded too, so a "/" or "@" in it cannot split the location: "My
// Videos" becomes "My%20Videos".
QByteArray Encoded(const std::string& part) { return QUrl::toPercentEncoding(QString::fromStdString(part)); }

// The smb locations of "gio mount -l": each mount's line ends with "-> <location>".
std::vector<std::string> SmbLocations(const QByteArray& listing) {
  std::vector<std::string> locations;
  static const QRegularExpression mountLine(QStringLiteral("^\\s*Mount\\(\\d+\\):.*-> (smb://\\S+)\\s*$"));
  for (const QString& line : QString::fromUtf8(listing).split('\n')) {
    const auto match = mountLine.match(line);
    if (match.hasMatch()) locations.push_back(match.captured(1).toStdString());
  }
  return locations;
}

// The "local path" line of "gio info", else the location.
std::string LocalFolder(const QByteArray& info, const std::string& location) {
  static const QRegularExpression pathLine(QStringLiteral("^local path: (.+)$"), QRegularExpression::MultilineOption);
  const auto match = pathLine.match(QString::fromUtf8(info));
  return match.hasMatch() ? match.captured(1).toStdString() : location;
}

// Every run goes to the trace; a failed one also to the log with gio's own reason. Only the arguments
// are written: the password never is, as it only goes to gio's standard input.
void NoteRun(const QStringList& arguments, int status, const QByteArray& errors) {
  const QByteArray command = arguments.join(' ').toUtf8();
  DebugTrace("gio %s: exit %d", command.constData(), status);
  if (status != 0) {
    // gio's message may span lines; it is folded into one and cut to 200 bytes for the log.
    const QByteArray reason = errors.simplified().left(200);
    GetLogWriter()->WriteLog(2, "gio %s: exit %d %s", command.constData(), status, reason.constData());
  }
}

}  // namespace

std::string ShareLocation(const std::string& address, const std::string& user, const std::string& folder) {
  const QByteArray host = Encoded(address);
  return ("smb://" + host + ";" + Encoded(user) + "@" + host + "/" + Encoded(folder)).toStdString();
}

GioMounter::GioMounter(std::chrono::milliseconds limit) : limit_(limit) {}

GioMounter::~GioMounter() {
  // A killed run must not answer into its owner's destruction.
  for (QProcess* process : owner_.findChildren<QProcess*>(Qt::FindDirectChildrenOnly)) {
    // Disconnecting first means the callbacks of unfinished runs are dropped, not called. The wait
    // below can take up to a second per process.
    process->disconnect();
    process->kill();
    process->waitForFinished(1000);
  }
}

void GioMounter::Run(const QStringList& arguments, const QByteArray& input, RunDone done) {
  auto* process = new QProcess(&owner_);
  // As a child of the process, the timer goes away with it.
  auto* timer = new QTimer(process);
  timer->setSingleShot(true);
  struct State {
    RunDone done;
    bool ended = false;
  };
  auto state = std::make_shared<State>(State{std::move(done)});
  auto end = [process, state, arguments](int status) {
    // Finish, failed start and timeout all lead here, and the first one wins. The output is read
    // before the process is given up for deletion, and the callback comes last, so it may start
    // another run.
    if (state->ended) return;
    state->ended = true;
    NoteRun(arguments, status, process->readAllStandardError());
    const QByteArray output = process->readAllStandardOutput();
    process->disconnect();
    process->deleteLater();
    state->done(status, output);
  };
  QObject::connect(process, &QProcess::finished, process, [end](int code, QProcess::ExitStatus how) {
    end(how == QProcess::NormalExit ? code : -1);
  });
  QObject::connect(process, &QProcess::errorOccurred, process, [end](QProcess::ProcessError error) {
    // A failed start brings no finished signal, so it has to be caught here; a crash does bring
    // one and is left to the handler above.
    if (error == QProcess::FailedToStart) end(-1);
  });
  QObject::connect(timer, &QTimer::timeout, process, [end, process] {
    process->kill();
    end(-1);
  });
  process->start(kGio, arguments);
  timer->start(limit_);
  if (!input.isEmpty()) process->write(input);
  // The channel closes once the buffered input is written, so gio meets the end of input instead
  // of waiting for more.
  process->closeWriteChannel();
}

void GioMounter::Mount(const std::string& location, const std::string& password, MountDone done) {
  const QString where = QString::fromStdString(location);
  // The newline ends the answer to gio's password prompt, and is sent for an empty password too.
  Run({QStringLiteral("mount"), where}, QByteArray::fromStdString(password) + '\n',
      [this, where, location, done = std::move(done)](int status, const QByteArray&) {
        if (status != 0) return done(status, std::string());
        // The share is mounted by now, so the status of "gio info" is ignored: without a local
        // path the location itself is reported with status 0.
        Run({QStringLiteral("info"), where}, {}, [location, done](int, const QByteArray& info) {
          done(0, LocalFolder(info, location));
        });
      });
}

void GioMounter::Unmount(const std::string& location, UnmountDone done) {
  Run({QStringLiteral("mount"), QStringLiteral("-u"), QString::fromStdString(location)}, {},
      [done = std::move(done)](int status, const QByteArray&) { done(status); });
}

void GioMounter::ListMounted(ListDone done) {
  Run({QStringLiteral("mount"), QStringLiteral("-l")}, {},
      [this, done = std::move(done)](int status, const QByteArray& listing) {
        std::vector<MountedShare> shares;
        // A failed listing leaves shares empty, and the callback still gets its answer, an empty
        // list.
        if (status == 0)
          for (std::string& location : SmbLocations(listing)) shares.push_back({std::move(location), {}});
        ResolveFolders(std::move(shares), 0, done);
      });
}

void GioMounter::ResolveFolders(std::vector<MountedShare> shares, std::size_t next, ListDone done) {
  if (next >= shares.size()) return done(std::move(shares));
  // Copied out first, because shares moves into the callback below. The shares are resolved one
  // after another, each run starting the next until the index reaches the end.
  const QString where = QString::fromStdString(shares[next].location);
  Run({QStringLiteral("info"), where}, {},
      [this, shares = std::move(shares), next, done = std::move(done)](int, const QByteArray& info) mutable {
        shares[next].folder = LocalFolder(info, shares[next].location);
        ResolveFolders(std::move(shares), next + 1, std::move(done));
      });
}

int GioMounter::RunNow(const QStringList& arguments, QByteArray* output) {
  QProcess process;
  process.start(kGio, arguments);
  process.closeWriteChannel();
  // False on a timeout and also when gio could not start; both return -1 and leave output
  // untouched.
  if (!process.waitForFinished(static_cast<int>(limit_.count()))) {
    process.kill();
    process.waitForFinished(1000);
    NoteRun(arguments, -1, {});
    return -1;
  }
  if (output) *output = process.readAllStandardOutput();
  const int status = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
  NoteRun(arguments, status, process.readAllStandardError());
  return status;
}

std::vector<std::string> GioMounter::MountedNow() {
  QByteArray listing;
  // A failed run gives an empty list, which the caller cannot tell from no mounts.
  return RunNow({QStringLiteral("mount"), QStringLiteral("-l")}, &listing) == 0 ? SmbLocations(listing)
                                                                              : std::vector<std::string>{};
}

void GioMounter::UnmountNow(const std::string& location) {
  RunNow({QStringLiteral("mount"), QStringLiteral("-u"), QString::fromStdString(location)}, nullptr);
}
