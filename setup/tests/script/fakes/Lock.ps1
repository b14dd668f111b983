# Named mutexes.
#
# The per-agent lock. The requested name is recorded; the real mutex gets a name of this test
# machine's own, so that benches running side by side never share a lock. The script gets it
# through a holder with the mutex's own methods: a wait with a time-out is recorded (name and
# time-out, before it starts, so that a test sees who waits) and lasts its time divided by the
# bench's time scale. Exceptions (an abandoned mutex, for one) come from the mutex unchanged.

function Add-FakeLockWait {
    param([string]$Name, [int]$Milliseconds)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if (-not $machine.ContainsKey('lockWaits') -or $null -eq $machine['lockWaits']) { $machine['lockWaits'] = @() }
        $machine['lockWaits'] = @($machine['lockWaits']) + @([ordered]@{ name = $Name; milliseconds = $Milliseconds })
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

class FakeMutex {
    hidden [System.Threading.Mutex]$Mutex
    hidden [string]$Name
    FakeMutex([System.Threading.Mutex]$mutex, [string]$name) { $this.Mutex = $mutex; $this.Name = $name }
    [bool] WaitOne([int]$millisecondsTimeout) {
        $wait = $millisecondsTimeout
        if ($wait -gt 0) {
            Add-FakeLockWait $this.Name $wait
            $wait = [Math]::Max(1, [int][Math]::Floor($wait / (Get-FakeTimeScale)))
        }
        return $this.Mutex.WaitOne($wait)
    }
    [void] ReleaseMutex() { $this.Mutex.ReleaseMutex() }
    [void] Dispose() { $this.Mutex.Dispose() }
}

# Each mutex's access list is kept in the machine state ("mutexSecurity", name -> SDDL) while
# the mutex exists, and each open is checked against it for the account that the run stands for: BRINDLECOVE_FAKE_IDENTITY
# "SYSTEM" (a scheduled task's run) or, by default, an elevated administrator. A mutex created
# without an access list gets the creator's default: for SYSTEM full access for itself and only
# read and synchronize for Administrators, which is no right to open it for use. Opening asks
# for full access, as .NET's Mutex constructors do; a refusal fails as New-Object reports it.
$script:Identities = @{
    SYSTEM = @{ Sids = @('SY', 'BA'); DefaultDacl = 'D:(A;;GA;;;SY)(A;;GRGX;;;BA)' }
    Administrator = @{ Sids = @('BA'); DefaultDacl = 'D:(A;;GA;;;BA)(A;;GA;;;SY)' }
}

function Get-FakeIdentity {
    $name = $env:BRINDLECOVE_FAKE_IDENTITY
    if ([string]::IsNullOrEmpty($name)) { $name = 'Administrator' }
    if (-not $script:Identities.ContainsKey($name)) { throw "FakeWindows: unknown identity $name." }
    return $script:Identities[$name]
}

# Full access for one of the SIDs (an allow entry with GA or every specific mutex right).
function Test-FakeMutexAccess {
    param([string]$Sddl, [string[]]$Sids)
    foreach ($m in [regex]::Matches($Sddl, '\(A;[^;]*;([^;]*);[^;]*;[^;]*;([^)]*)\)')) {
        $rights = $m.Groups[1].Value
        if ($Sids -contains $m.Groups[2].Value -and ($rights -ieq 'GA' -or $rights -ieq '0x1F0001')) { return $true }
    }
    return $false
}

# MutexSecurity kept as SDDL (the real one is Windows-only in PowerShell 7).
function New-FakeMutexSecurity {
    $object = [pscustomobject]@{ FakeSddl = 'D:' }
    $object | Add-Member -MemberType ScriptMethod -Name SetSecurityDescriptorSddlForm -Value { param([string]$Sddl, $Sections = 'All') $this.FakeSddl = $Sddl }
    $object | Add-Member -MemberType ScriptMethod -Name GetSecurityDescriptorSddlForm -Value { param($Sections = 'All') return $this.FakeSddl }
    $object.PSObject.TypeNames.Insert(0, 'System.Security.AccessControl.MutexSecurity')
    return $object
}

function New-Object {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string]$TypeName,
        [Parameter(Position = 1)][Alias('Args')][object[]]$ArgumentList,
        [string]$ComObject,
        [hashtable]$Property,
        [switch]$Strict)
    if ($ComObject) { throw "FakeWindows: COM object $ComObject is not faked." }
    if ($TypeName -in 'System.Security.AccessControl.MutexSecurity', 'Security.AccessControl.MutexSecurity') {
        if ($null -ne $ArgumentList -and @($ArgumentList).Count -ne 0) { throw 'FakeWindows: MutexSecurity is faked only without arguments.' }
        return (New-FakeMutexSecurity)
    }
    if ($TypeName -in 'System.Threading.Mutex', 'Threading.Mutex') {
        # (initiallyOwned, name), or .NET Framework's (initiallyOwned, name, [ref] createdNew, security).
        $arguments = @($ArgumentList)
        if ($arguments.Count -notin 2, 4) { throw 'FakeWindows: the mutex is faked only as (initiallyOwned, name[, createdNew, security]).' }
        $name = [string]$arguments[1]
        $identity = Get-FakeIdentity
        $dacl = $identity.DefaultDacl
        if ($arguments.Count -eq 4) {
            if ($arguments[2] -isnot [ref]) { throw 'FakeWindows: createdNew must be passed as [ref].' }
            if ($null -eq $arguments[3] -or $null -eq $arguments[3].PSObject.Properties['FakeSddl']) { throw 'FakeWindows: the mutex security must come from New-Object MutexSecurity.' }
            $dacl = [string]$arguments[3].FakeSddl
        }
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $machine['mutexes'] = @($machine['mutexes']) + @([ordered]@{ name = $name; initiallyOwned = [bool]$arguments[0] })
            if (-not $machine.ContainsKey('mutexSecurity') -or $null -eq $machine['mutexSecurity']) { $machine['mutexSecurity'] = @{} }
            Save-FakeMachine $machine
            if ($name -notmatch '^(Global|Local)\\(.+)$') { throw "FakeWindows: unexpected mutex name $name." }
            $isolated = $Matches[1] + '\' + ($env:BRINDLECOVE_FAKE_LOCK_PREFIX) + $Matches[2]
            $existing = $null
            if ([System.Threading.Mutex]::TryOpenExisting($isolated, [ref]$existing)) {
                $existing.Dispose()
                $recorded = $machine['mutexSecurity'][$name]
                if ($null -ne $recorded -and -not (Test-FakeMutexAccess ([string]$recorded) $identity.Sids)) {
                    $denied = [System.UnauthorizedAccessException]::new("Access to the path '$name' is denied.")
                    $exception = [System.Management.Automation.MethodInvocationException]::new("Exception calling `".ctor`" with `"$($arguments.Count)`" argument(s): `"$($denied.Message)`"", $denied)
                    $PSCmdlet.ThrowTerminatingError([System.Management.Automation.ErrorRecord]::new($exception, 'ConstructorInvokedThrowException,Microsoft.PowerShell.Commands.NewObjectCommand', 'InvalidOperation', $null))
                }
            }
            $createdNew = $false
            $mutex = [System.Threading.Mutex]::new([bool]$arguments[0], $isolated, [ref]$createdNew)
            if ($createdNew) {
                $machine['mutexSecurity'][$name] = $dacl
                Save-FakeMachine $machine
            }
            if ($arguments.Count -eq 4) { $arguments[2].Value = $createdNew }
            return [FakeMutex]::new($mutex, $name)
        } finally { Unlock-FakeMachine }
    }
    Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
}
