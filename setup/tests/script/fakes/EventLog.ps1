# Event log sources.
#
# Event log sources, kept where Windows keeps them: a key per source under its log.

function New-EventLog {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$LogName, [Parameter(Mandatory = $true)][string[]]$Source)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        foreach ($s in $Source) {
            foreach ($key in @($machine['registry'].Keys)) {
                if ($key -imatch '^HKLM:\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\[^\\]+\\(.+)$' -and $Matches[1] -ieq $s) {
                    throw "The `"$s`" source is already registered on the `"localhost`" computer."
                }
            }
            $machine['registry']["HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\$LogName\$s"] = @{ EventMessageFile = @{ type = 'ExpandString'; value = '%SystemRoot%\Microsoft.NET\Framework64\v4.0.30319\EventLogMessages.dll' } }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

function Remove-EventLog {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([string[]]$Source, [string[]]$LogName)
    if ($LogName) { throw 'FakeWindows: Remove-EventLog -LogName is not faked.' }
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        # A removal that the registry refuses ("eventLogRefuses"): EventLog.DeleteEventSource's
        # SecurityException, which the cmdlet writes as its error.
        if ($machine.ContainsKey('eventLogRefuses') -and $machine['eventLogRefuses']) {
            Write-CmdletError $PSCmdlet ([System.Management.Automation.ErrorRecord]::new([System.Security.SecurityException]::new('Requested registry access is not allowed.'), 'NewEventlogException', 'SecurityError', $null))
            return
        }
        foreach ($s in $Source) {
            $removed = $false
            foreach ($key in @($machine['registry'].Keys)) {
                if ($key -imatch '^HKLM:\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\[^\\]+\\(.+)$' -and $Matches[1] -ieq $s) {
                    $machine['registry'].Remove($key)
                    $removed = $true
                }
            }
            if (-not $removed) { throw "The source '$s' does not exist." }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}
