#!/usr/bin/env bash
# Installs everything the build, the application and the tests need on a fresh
# Debian 12 machine. Idempotent: a second run only checks.
#   - Debian packages listed in scripts/deps/*.apt
#   - pinned npm packages of scripts/npm/<name>/ (package.json + lock), unpacked
#     under $QM_DEPS_DIR/<name> (outside the source tree)
#   - the front end's own npm packages (frontend/package-lock.json), if present
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")
source "$here/env.sh"

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi

mapfile -t wanted < <(grep -hv '^\s*#' "$here"/deps/*.apt | sed 's/\s.*//' | grep -v '^$' | sort -u)
# Node.js and npm may come from another distribution channel; only fall back to
# Debian's when no node is on PATH (the two sources conflict).
command -v node >/dev/null || wanted+=(nodejs)
command -v npm >/dev/null || wanted+=(npm)

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${#missing[@]} Debian packages: ${missing[*]}"
  "${sudo_cmd[@]}" apt-get update -q
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -q "${missing[@]}"
fi

mkdir -p "$QM_DEPS_DIR"
for dir in "$here"/npm/*/; do
  name=$(basename "$dir")
  dest="$QM_DEPS_DIR/$name"
  if [ -f "$dest/.installed" ] && cmp -s "$dir/package-lock.json" "$dest/package-lock.json"; then
    continue
  fi
  echo "setup: npm packages for $name"
  rm -rf "$dest"
  mkdir -p "$dest"
  cp "$dir/package.json" "$dir/package-lock.json" "$dest/"
  (cd "$dest" && npm ci --no-audit --no-fund --loglevel=error)
  touch "$dest/.installed"
done

if [ -f "$root/frontend/package-lock.json" ]; then
  stamp="$root/frontend/node_modules/.quillmere-lock"
  if ! cmp -s "$root/frontend/package-lock.json" "$stamp" 2>/dev/null; then
    echo "setup: front-end npm packages"
    (cd "$root/frontend" && npm ci --no-audit --no-fund --loglevel=error)
    cp "$root/frontend/package-lock.json" "$stamp"
  fi
fi
echo "setup: done"
