// The desktop shell as the app reaches it: the app's side of the "velkin/desktop"
// and "velkin/links" channels. Method names and arguments are the channels' own,
// so a native shell can stand in for the Qt one. Every call may fail (a shell
// without a handler for it); the bridge tolerates each failure.
#pragma once

#include "app/ui/engine/engine_api.h"
#include "app/ui/engine/task.h"

namespace velkin::app {

class DesktopShell {
 public:
  virtual ~DesktopShell() = default;

  // "velkin/desktop", app to shell.
  // "state": the compact state for the shell's menu and window; the reply is ignored.
  virtual Task<> state(Json state) = 0;
  // "getStartAtLogin": a truth value, or none when the shell cannot tell.
  virtual Task<Json> getStartAtLogin() = 0;
  // "setStartAtLogin": true when the change was made.
  virtual Task<Json> setStartAtLogin(bool value) = 0;

  // "velkin/links", app to shell.
  // "initial": the links that arrived before the app was ready (a list).
  virtual Task<Json> initial() = 0;
};

}  // namespace velkin::app
