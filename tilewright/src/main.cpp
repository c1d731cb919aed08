// tilewright: shows the embedded scene after asking the compositor, once,
// where to place it.
//
//   tilewright [Qt options] [float | full | on_output NAME | full_qt]

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wayland-client.h>

#include <QGuiApplication>
#include <QList>
#include <QObject>
#include <QQmlApplicationEngine>
#include <QQmlComponent>
#include <QQmlError>
#include <QString>
#include <QtGlobal>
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

// The platform plugin Qt is about to load, read as Qt reads it: its
// -platform option (the last one), else QT_QPA_PLATFORM.
std::string chosen_platform(int argc, char *argv[]) {
  std::string name = qgetenv("QT_QPA_PLATFORM").toStdString();
  for (int i = 1; i < argc; i++) {
    const char *arg = argv[i];
    if (!arg || arg[0] != '-') continue;
    if (arg[1] == '-') arg++;
    // Qt's other options with a value; these three also when xcb is the choice.
    const bool xcb = name.compare(0, 3, "xcb") == 0;
    if (is(arg, "-platform")) {
      if (++i < argc) name = argv[i];
    } else if (is(arg, "-platformpluginpath") || is(arg, "-platformtheme") || is(arg, "-qwindowgeometry") ||
               is(arg, "-qwindowtitle") || is(arg, "-qwindowicon") ||
               (xcb && (is(arg, "-geometry") || is(arg, "-title") || is(arg, "-icon")))) {
      i++;
    }
  }
  return name;
}

/* Qt aborts, core and all, when its platform plugin cannot start. For a
 * Wayland plugin the usual cause is that no compositor listens, so we look
 * first and end with one line. A list with fallbacks ("wayland;xcb") is left
 * to Qt, and so is a connection handed over in WAYLAND_SOCKET, which can be
 * taken only once. */
bool compositor_reachable(const std::string &platform) {
  if (platform.find(';') != std::string::npos) return true;
  // "NAME:ARGUMENTS", the name in any case, as Qt takes it.
  const std::string plugin = QString::fromStdString(platform.substr(0, platform.find(':'))).toLower().toStdString();
  if (plugin != "wayland" && plugin.compare(0, 8, "wayland-") != 0) return true;
  if (!qEnvironmentVariableIsEmpty("WAYLAND_SOCKET")) return true;
  struct wl_display *display = wl_display_connect(nullptr);
  if (!display) {
    std::fprintf(stderr, "Failed to connect to the Wayland display: %s\n", std::strerror(errno));
    return false;
  }
  wl_display_disconnect(display);
  return true;
}

}  // namespace

int main(int argc, char *argv[]) {
  /* The compositor knows our window by its Wayland app id: as an X11 window
   * (Xwayland) it has none, and the placement request would name a window
   * that does not exist. So Wayland unless Qt's own -platform option or
   * QT_QPA_PLATFORM says otherwise, whatever the session type. */
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "wayland");
  if (!compositor_reachable(chosen_platform(argc, argv))) return 1;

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
  const int status = app.exec();
  // Qt 5.15's Wayland client can hang in its own teardown: an event thread
  // told to stop just after a read was prepared for it leaves without
  // cancelling that read, and the other event thread then waits for it
  // forever. Once the loop has ended nothing is left to do or to send (Qt
  // would not flush the connection either), so the process ends here.
  std::fflush(nullptr);
  std::_Exit(status);
}
