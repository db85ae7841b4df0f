/*
 * Prepares a child process's options so that git runs apart from the caller's environment: fixed
 * settings are appended to the run's environment, and the names in one shared list are appended to
 * its unset list.
 */
#include "util/git_env.h"

namespace util {

const std::vector<std::string>& git_foreign_variables() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid.
  static const std::vector<std::string> names = {
      "GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY",
      "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_NAMESPACE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
      "GIT_CONFIG", "GIT_CONFIG_SYSTEM", "GIT_PREFIX", "GIT_REPLACE_REF_BASE", "GIT_NO_REPLACE_OBJECTS",
      "GIT_GRAFT_FILE", "GIT_SHALLOW_FILE", "GIT_NOTES_REF", "GIT_EXTERNAL_DIFF", "GIT_DIFF_PATH_COUNTER",
      "GIT_DIFF_PATH_TOTAL", "GIT_LITERAL_PATHSPECS", "GIT_GLOB_PATHSPECS", "GIT_NOGLOB_PATHSPECS",
      "GIT_ICASE_PATHSPECS", "GIT_QUARANTINE_PATH", "GIT_ATTR_SOURCE"};
  return names;
}

void isolate_git(ProcessOptions& opt) {
  // None of these four names is in the unset list, so the two additions never contradict each
  // other.
  opt.env.insert(opt.env.end(), {{"GIT_CONFIG_GLOBAL", "/dev/null"},
                                 {"GIT_CONFIG_NOSYSTEM", "1"},
                                 {"GIT_TERMINAL_PROMPT", "0"},
                                 {"SSH_ASKPASS_REQUIRE", "never"}});
  const auto& names = git_foreign_variables();
  opt.unset.insert(opt.unset.end(), names.begin(), names.end());
}

}  // namespace util
