// How every git run of ours starts, whatever shell, hook or desktop started
// us: only the repository's own configuration is read besides what the
// run sets itself, git never prompts on a terminal, and the variables that
// point git at another repository or add settings are not inherited.
#pragma once

#include <string>
#include <vector>

#include "util/process.h"

namespace util {

// The variables of git's environment that name another repository, work
// tree, object store, index or settings: what a hook, `git rebase -x` or
// a dotfiles shell leaves behind.
const std::vector<std::string>& git_foreign_variables();

// Adds to `opt`: the global and system configuration off (a setting the
// run does not name is git's default, present and future), no terminal
// prompt, ssh never asking, and git_foreign_variables() cleared.
void isolate_git(ProcessOptions& opt);

}  // namespace util
