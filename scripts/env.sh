# Sourced by the scripts: where outside-the-tree dependencies live.
export QM_DEPS_DIR="${QM_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/quillmere-deps}"
export QM_JOBS="${QM_JOBS:-$(nproc)}"
# Compiler cache entries are shared between work trees of one machine.
export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"
# Debug builds would otherwise key every entry on the work tree's folder.
export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-true}"
