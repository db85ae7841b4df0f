/*
 * Holds the one shared set of hooks, built on first use.
 */
#include "core/startup_hooks.h"

namespace core {

StartupHooks& startup_hooks() {
  static StartupHooks hooks;
  return hooks;
}

}  // namespace core
