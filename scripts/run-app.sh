#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
bash "$here/setup.sh"
bash "$here/build.sh" release
exec "$root/build/bin/quillmere" "$@"
