# Sourced by the process tests: a fresh HOME and runtime folder for the
# program under test ($1), removed at exit with every process the script
# started in the background, and
# check <description> <command...>, counting failures.
exe="$1"
work=$(mktemp -d)
pid=
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
unset XDG_DATA_HOME
mkdir -p "$HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
failures=0
check() { # <description> <command...>
  local what="$1"; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; failures=$((failures + 1)); fi
}
