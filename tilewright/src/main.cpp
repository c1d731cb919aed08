// tilewright: shows the embedded scene after asking the compositor, once,
// where to place it.
//
//   tilewright [Qt options] [float | full | on_output NAME | full_qt]

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <QGuiApplication>
#include <QList>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlError>
#include <QString>
#include <QUrl>

#include "shellclient/shell_client.h"
#include "shellclient/text.h"

namespace {

// Names our toplevel (through the desktop file name) and our requests alike,
// so a request is about the very window we show.
const QString kAppId = QStringLiteral("tilewright-client");

// Never destroyed: it lives, with its channel, until the process ends.
ShellClient *client = nullptr;

bool is(const char *arg, const char *word) { return std::strcmp(arg, word) == 0; }

// Says which request failed and why; the window is shown all the same.
void report(const char *rpc, bool ok, const grpc::Status &status) {
  if (!ok)
    std::fprintf(stderr, "placement request %s failed: %s\n", rpc, shellclient::DescribeStatus(status).c_str());
}

// Makes the one placement request of a request mode; returns false when the
// command line lacks what the mode needs.
bool place_window(const char *mode, const char *output) {
  const std::string app_id = kAppId.toUtf8().toStdString();
  client = new ShellClient();
  // Answered or given up before the window exists.
  client->set_timeout(shellclient::kPlacementTimeout);
  grpc::Status status;
  if (is(mode, "float")) {
    std::fputs("Setting the application as float\n", stderr);
    report("SetAppFloat", client->SetAppFloat(app_id, 40, 300, &status), status);
  } else if (is(mode, "full")) {
    std::fputs("Setting the application as fullscreen\n", stderr);
    report("SetAppFullscreen", client->SetAppFullscreen(app_id, &status), status);
  } else {
    std::fprintf(stderr, "Setting application '%s' on output '%s'\n", app_id.c_str(),
                 output ? output : "(not set)");
    if (!output) {
      std::fputs("Output name is not set!\n", stderr);
      return false;
    }
    report("SetAppOnOutput", client->SetAppOnOutput(app_id, output, &status), status);
  }
  // Whether the compositor honoured the request does not change what we show.
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  // Takes Qt's own options out of argv, so the mode is read from what remains.
  QGuiApplication app(argc, argv);
  QQmlApplicationEngine engine;
  QGuiApplication::setDesktopFileName(kAppId);
  QQmlComponent component(&engine, QUrl(QStringLiteral("qrc:/Main.qml"), QUrl::TolerantMode));

  // A bad command line ends the program at once, before any window exists.
  if (argc > 1) {
    const char *mode = argv[1];
    if (is(mode, "float") || is(mode, "full") || is(mode, "on_output")) {
      if (!place_window(mode, argc > 2 ? argv[2] : nullptr)) std::exit(1);
    } else if (is(mode, "full_qt")) {
      std::fputs("Will not use rpc\n", stderr);
    } else {
      std::fputs("Invalid mode\n", stderr);
      std::exit(1);
    }
  }

  // Created only now, so that any placement request has been answered before
  // a window with our app id exists.
  QObject *root = component.create();
  if (!root) {
    // Without the scene's window there is nothing to run for.
    const QList<QQmlError> errors = component.errors();
    for (const QQmlError &error : errors) std::fprintf(stderr, "%s\n", qPrintable(error.toString()));
    if (errors.isEmpty()) std::fputs("qrc:/Main.qml: the scene created no object\n", stderr);
    return 1;
  }
  root->setParent(nullptr);
  return app.exec();
}
