# Sourced by build.sh and test.sh: one place for the environment the suites run in.
export BRINDLECOVE_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# Wine: a prefix of the project's own, quiet, and without the Mono/Gecko install prompts.
export WINEPREFIX="${WINEPREFIX:-$BRINDLECOVE_ROOT/build/wine-prefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
export WINEARCH=win64
# dotnet global tools (pwsh) live here.
export DOTNET_CLI_TELEMETRY_OPTOUT=1
export DOTNET_NOLOGO=1
export PATH="$HOME/.dotnet/tools:$PATH"
jobs="$(nproc)"
