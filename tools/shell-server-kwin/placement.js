// shell-server-kwin's resident KWin script. It never holds request text in
// its source: it asks the server for work over D-Bus (Next, a long poll)
// and gets each request as JSON data, acts on the windows that have the app
// id, and tells the server what it did and every change of a window (Report).
// If the server goes away, callDBus fails without a callback and the loop
// ends; the server loads the script again when it is back.

var service = "org.kiv.ShellServerKwin";
var path = "/org/kiv/ShellServerKwin";
var iface = "org.kiv.ShellServerKwin";
// Tells this run of the script from an earlier one.
var instance = String(Date.now()) + "-" + String(Math.random()).slice(2);

function report(message) {
  callDBus(service, path, iface, "Report", instance, JSON.stringify(message));
}

function named(c) {
  return c && c.normalWindow && String(c.resourceClass) !== "";
}

function describe(c) {
  var g = c.frameGeometry;
  return {
    id: String(c.internalId), app: String(c.resourceClass), pid: c.pid,
    full: !!c.fullScreen, min: !!c.minimized, active: !!c.active,
    x: Math.round(g.x), y: Math.round(g.y), w: Math.round(g.width), h: Math.round(g.height)
  };
}

function windowsOf(app) {
  return workspace.clientList().filter(function (c) {
    return named(c) && String(c.resourceClass) === app;
  });
}

function screens() {
  var list = [];
  for (var i = 0; i < workspace.numScreens; i++) {
    var a = workspace.clientArea(KWin.ScreenArea, i, workspace.currentDesktop);
    list.push({x: Math.round(a.x), y: Math.round(a.y), w: Math.round(a.width), h: Math.round(a.height)});
  }
  return list;
}

function follow(c) {
  var changed = function () { report({ev: "changed", win: describe(c)}); };
  c.activeChanged.connect(changed);
  c.minimizedChanged.connect(changed);
  c.fullScreenChanged.connect(changed);
  c.frameGeometryChanged.connect(changed);
}

function moveTo(c, x, y) {
  var g = c.frameGeometry;
  c.frameGeometry = {x: x, y: y, width: g.width, height: g.height};
}

// What one request does to one window; "" or why it cannot be done.
function act(c, r) {
  switch (r.op) {
    case "float":
      if (c.fullScreen) c.fullScreen = false;
      c.setMaximize(false, false);
      moveTo(c, r.x, r.y);
      return "";
    case "position":
      if (c.fullScreen) return "a full-screen window is not moved; make it normal first";
      moveTo(c, r.x, r.y);
      return "";
    case "scale":
      if (c.fullScreen) return "a full-screen window is not resized; make it normal first";
      var g = c.frameGeometry;
      c.frameGeometry = {x: g.x, y: g.y, width: r.w, height: r.h};
      return "";
    case "fullscreen":
      c.fullScreen = true;
      return "";
    case "normal":
      c.fullScreen = false;
      c.setMaximize(false, false);
      return "";
    case "output":
      workspace.sendClientToScreen(c, r.screen);
      return "";
    case "activate":
      if (r.screen >= 0) workspace.sendClientToScreen(c, r.screen);
      c.minimized = false;
      workspace.activeClient = c;
      return "";
    case "deactivate":
      c.minimized = true;
      return "";
  }
  return "unknown request";
}

function perform(r) {
  if (r.op === "sync") {
    report({ev: "done", id: r.id, found: 0, error: "", wins: []});
    return;
  }
  var list = windowsOf(r.app);
  var error = "";
  for (var i = 0; i < list.length; i++) {
    var e = act(list[i], r);
    if (e !== "" && error === "") error = e;
  }
  report({ev: "done", id: r.id, found: list.length, error: error, wins: list.map(describe)});
}

function poll() {
  callDBus(service, path, iface, "Next", instance, function (text) {
    var requests = [];
    try {
      requests = JSON.parse(text);
    } catch (e) {
      requests = [];
    }
    for (var i = 0; i < requests.length; i++) {
      // A request that throws must not end the loop.
      try {
        perform(requests[i]);
      } catch (e) {
        report({ev: "done", id: requests[i].id, found: -2, error: String(e), wins: []});
      }
    }
    poll();
  });
}

workspace.clientAdded.connect(function (c) {
  if (!named(c)) return;
  follow(c);
  report({ev: "added", win: describe(c)});
});
workspace.clientRemoved.connect(function (c) {
  if (!named(c)) return;
  report({ev: "removed", win: {id: String(c.internalId), app: String(c.resourceClass)}});
});
// Emitted while KWin reloads its configuration, just before it reads the
// window rules again, in the same turn of its loop.
options.configChanged.connect(function () { report({ev: "config"}); });
workspace.numberScreensChanged.connect(function () { report({ev: "screens", screens: screens()}); });

var current = workspace.clientList().filter(named);
current.forEach(follow);
report({ev: "hello", wins: current.map(describe), screens: screens()});
poll();
