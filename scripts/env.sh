# Sourced by build.sh and test.sh: one place for the environment the suites run in.
export BRINDLECOVE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Wine: a prefix of the project's own, quiet, and without the Mono/Gecko install prompts.
export WINEPREFIX="${WINEPREFIX:-$BRINDLECOVE_ROOT/build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
# The bench's PowerShell (scripts/ensure-powershell.sh) comes first.
export PATH="${XDG_DATA_HOME:-$HOME/.local/share}/brindlecove/pwsh:$PATH"
jobs="$(nproc)"
