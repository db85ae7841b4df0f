#!/usr/bin/env bash
# Installs what is missing, builds, and runs the application.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/build.sh
exec build/src/parlavo "$@"
