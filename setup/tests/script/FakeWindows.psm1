# A stand-in for the Windows-only commands that the installation script uses, loaded into the
# PowerShell process before the script runs. Every command reads and writes one machine-state
# document, a JSON file named by BRINDLECOVE_FAKE_MACHINE, so that a test can prepare the
# machine, run the script in a fresh process and inspect the machine afterwards.
#
# File-system calls stay real. Registry paths (HKLM:), services, Win32_Service, security
# descriptors (as SDDL), scheduled tasks, event log sources, sc.exe, other native programs and
# the named mutex are fakes. A Windows-only call that this layer does not know fails loudly.
#
# The fakes live in fakes/, one file per part of Windows, each with the table of how its real
# commands fail beside it (<part>.md); this module is built from them in the order below.

Set-StrictMode -Version Latest

$script:StatePath = $env:BRINDLECOVE_FAKE_MACHINE
if ([string]::IsNullOrEmpty($script:StatePath)) {
    throw 'FakeWindows: BRINDLECOVE_FAKE_MACHINE does not name a machine-state file.'
}

# A part that fails to load fails the import: a script must never run with a part of its
# Windows missing.
foreach ($part in 'MachineLock', 'Machine', 'Registry', 'Files', 'Services', 'EventLog', 'Web', 'Lock') {
    try { . (Join-Path (Join-Path $PSScriptRoot 'fakes') ($part + '.ps1')) } catch { throw }
}

# The script calls the commands of autoloaded modules by their module-qualified names: their
# fakes live in bench modules of those names, imported into the session beside this one.
Import-Module (Join-Path (Join-Path (Join-Path $PSScriptRoot 'modules') 'ScheduledTasks') 'ScheduledTasks.psm1') -Global -Force

Export-ModuleMember -Function @(
    'Test-Path', 'Get-Item', 'New-Item', 'Remove-Item', 'Move-Item', 'Get-ItemProperty', 'Get-ItemPropertyValue',
    'Set-ItemProperty', 'New-ItemProperty', 'Remove-ItemProperty', 'Get-Acl', 'Set-Acl',
    'Get-Service', 'Stop-Service', 'Start-Service', 'Restart-Service', 'Set-Service', 'New-Service',
    'Get-CimInstance', 'Get-WmiObject', 'Get-Process', 'Stop-Process', 'Start-Process',
    'New-EventLog', 'Remove-EventLog', 'Copy-Item',
    'Expand-Archive', 'Get-FileHash', 'ConvertFrom-Json', 'New-Object', 'Start-Sleep')
