#!/usr/bin/env bash
# Lays out a simulated Windows system root for the native build of brindlecove-setup: a
# powershell.exe where the script host looks for Windows PowerShell 5.1, which runs PowerShell 7
# with the bench's fake Windows layer loaded before the command that the setup passes last.
# The machine it works on comes from the environment (BRINDLECOVE_FAKE_MACHINE and the rest).
# Each start appends its command line to powershell-command-lines.txt in the system root, where
# the bench's secret scan reads it.
#
#   simulated_windows.sh SYSTEM_ROOT [PWSH]
set -euo pipefail
root="${1:?system root}"
pwsh="${2:-pwsh}"
layer="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/FakeWindows.psm1"
dir="$root/System32/WindowsPowerShell/v1.0"
mkdir -p "$dir"
cat >"$dir/powershell.exe" <<EOF
#!/usr/bin/env bash
printf '%s\n' "\$*" >>"$root/powershell-command-lines.txt"
args=("\$@"); command="\${args[-1]}"; unset 'args[-1]'
exec "$pwsh" "\${args[@]}" "Import-Module '$layer'; \$command"
EOF
chmod +x "$dir/powershell.exe"
