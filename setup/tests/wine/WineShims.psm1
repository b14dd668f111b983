# Stands in for the few Windows features that Wine lacks, for the real PowerShell 7 running the
# installation script under Wine. Everything else stays real: the file system, Wine's service
# manager (Get-Service, New-Service, sc.exe), its registry, processes, the named mutex, event
# sources (through .NET) and the loopback network.
#
# Stood in for, with their state kept in one JSON document named by BRINDLECOVE_SHIM_STATE:
#   security descriptors  Wine accepts a directory ACL without storing it and refuses a key's
#   scheduled tasks       Wine has no task scheduler and PowerShell 7 no ScheduledTasks module:
#                         a module of that name is made here
#   Win32_Service         Get-CimInstance needs a library Wine lacks, and a failed call can hang
#                         later process starts; the answer is built from the real service and
#                         the process id its service manager reports
# Also: ServiceController.Stop refuses a service in its start with 1061, as Windows does, and
# Stop-Process ends the test service that hangs in its start the way Windows' service manager sees;
# New-EventLog and Remove-EventLog (not in PowerShell 7) map to the .NET event source calls,
# the named mutex with an access list (.NET Framework's Mutex constructor that takes a
# MutexSecurity is MutexAcl.Create in PowerShell 7) goes to MutexAcl,
# sc.exe maps to its full path (Wine's directory listing ignores the wildcard .NET uses to
# search PATH), and its failureflag verb, which Wine's sc.exe lacks, is written to the registry.
# Anything else Windows-only is left to fail as it fails under Wine.

Set-StrictMode -Version Latest

$script:StatePath = $env:BRINDLECOVE_SHIM_STATE
if ([string]::IsNullOrEmpty($script:StatePath)) {
    throw 'WineShims: BRINDLECOVE_SHIM_STATE does not name a state file.'
}

. (Join-Path $PSScriptRoot 'MachineLock.ps1')

# The names below are those that the shared scheduled-task fakes call.
function Get-FakeMachine {
    $state = @{}
    if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $script:StatePath) {
        $state = Get-Content -LiteralPath $script:StatePath -Raw | Microsoft.PowerShell.Utility\ConvertFrom-Json -AsHashtable
    }
    foreach ($section in 'security', 'tasks') {
        if (-not $state.ContainsKey($section) -or $null -eq $state[$section]) { $state[$section] = @{} }
    }
    if (-not $state.ContainsKey('calls') -or $null -eq $state['calls']) { $state['calls'] = @() }
    return $state
}

function Save-FakeMachine {
    param([hashtable]$Machine)
    Write-FakeMachineText (ConvertTo-Json -InputObject $Machine -Depth 16)
}

function Find-Key {
    # Windows names are case-insensitive.
    param([hashtable]$Table, [string]$Name)
    foreach ($key in $Table.Keys) { if ($key -ieq $Name) { return $key } }
    return $null
}

function Add-FakeCall {
    param([hashtable]$Machine, [string]$Command, [object[]]$Arguments)
    $Machine['calls'] = @($Machine['calls']) + @([ordered]@{ command = $Command; arguments = @($Arguments | ForEach-Object { [string]$_ }) })
}

# ---------------------------------------------------------------------------------------------
# Security descriptors, as SDDL per full path (registry paths as HKLM:\...)

function Resolve-SecurityTarget {
    param([hashtable]$Bound)
    $target = if ($Bound.ContainsKey('LiteralPath')) { @($Bound['LiteralPath'])[0] } else { @($Bound['Path'])[0] }
    if (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $target)) {
        throw [System.Management.Automation.ItemNotFoundException]::new("Cannot find path '$target' because it does not exist.")
    }
    $item = Microsoft.PowerShell.Management\Get-Item -LiteralPath $target -Force
    if ($item.PSProvider.Name -eq 'Registry') {
        return @{ Key = ($item.Name -replace '^HKEY_LOCAL_MACHINE', 'HKLM:'); Registry = $true }
    }
    return @{ Key = $item.FullName.TrimEnd([char]'\'); Registry = $false }
}

function Get-Acl {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Path, [Alias('PSPath')][string[]]$LiteralPath)
    $target = Resolve-SecurityTarget $PSBoundParameters
    $state = Get-FakeMachine
    $descriptor = if ($target.Registry) { [System.Security.AccessControl.RegistrySecurity]::new() } else { [System.Security.AccessControl.DirectorySecurity]::new() }
    $sddl = 'O:BAG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)'
    $found = Find-Key $state['security'] $target.Key
    if ($null -ne $found) { $sddl = $state['security'][$found] }
    $descriptor.SetSecurityDescriptorSddlForm($sddl)
    return $descriptor
}

function Set-Acl {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Path, [Alias('PSPath')][string[]]$LiteralPath, [Parameter(Mandatory = $true)]$AclObject)
    $target = Resolve-SecurityTarget $PSBoundParameters
    if ($AclObject -isnot [System.Security.AccessControl.ObjectSecurity]) { throw 'WineShims: Set-Acl needs a security object.' }
    Lock-FakeMachine
    try {
        $state = Get-FakeMachine
        $found = Find-Key $state['security'] $target.Key
        if ($null -ne $found) { $state['security'].Remove($found) }
        $state['security'][$target.Key] = $AclObject.GetSecurityDescriptorSddlForm('All')
        Save-FakeMachine $state
    } finally { Unlock-FakeMachine }
}

# ---------------------------------------------------------------------------------------------
# Win32_Service from the real service manager and registry

# Wine's sc.exe has no queryex, and .NET does not expose a service's process id: a helper beside
# this module asks the service manager (QueryServiceStatusEx).
function Get-ServiceProcessId {
    param([string]$Name)
    $text = & (Join-Path $PSScriptRoot 'service-process-id.exe') $Name
    if ($LASTEXITCODE -ne 0) { throw "WineShims: cannot read the process id of the service $Name (error $LASTEXITCODE)." }
    return [uint32]([string]$text).Trim()
}

function Get-CimInstance {
    [CmdletBinding()]
    param([Parameter(Position = 0)][Alias('Class')][string]$ClassName, [string]$Filter, [string]$Namespace, [string]$Query)
    if ($ClassName -ne 'Win32_Service' -or $Query) { throw "WineShims: only Get-CimInstance Win32_Service [-Filter] is stood in for." }
    $services = @(Get-Service -ErrorAction SilentlyContinue)
    if ($Filter) {
        if ($Filter -notmatch "^\s*Name\s*=\s*'([^']*)'\s*$") { throw "WineShims: unsupported Win32_Service filter: $Filter" }
        $services = @($services | Where-Object { $_.Name -ieq $Matches[1] })
    }
    $states = @{ Running = 'Running'; Stopped = 'Stopped'; StartPending = 'Start Pending'; StopPending = 'Stop Pending'; Paused = 'Paused' }
    $modes = @{ 2 = 'Auto'; 3 = 'Manual'; 4 = 'Disabled' }
    foreach ($service in $services) {
        $key = Microsoft.PowerShell.Management\Get-ItemProperty -LiteralPath ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $service.Name) -ErrorAction SilentlyContinue
        $start = if ($null -ne $key -and $key.PSObject.Properties['Start']) { [int]$key.Start } else { 3 }
        $image = if ($null -ne $key -and $key.PSObject.Properties['ImagePath']) { [string]$key.ImagePath } else { '' }
        [pscustomobject]@{
            Name = $service.Name
            DisplayName = $service.DisplayName
            State = $states[[string]$service.Status]
            StartMode = $modes[$start]
            ProcessId = Get-ServiceProcessId $service.Name
            PathName = $image
        }
    }
}

# ---------------------------------------------------------------------------------------------
# A stop of a service in its start: Windows' service manager refuses it (1061) whatever controls
# the service accepts; Wine's hands it on, or refuses it with 1052. The .NET method is shadowed
# for the session so that the call fails as it does on Windows.

Microsoft.PowerShell.Utility\Update-TypeData -TypeName System.ServiceProcess.ServiceController -MemberType ScriptMethod -MemberName Stop -Force -Value {
    $this.Refresh()
    if ($this.Status -eq [System.ServiceProcess.ServiceControllerStatus]::StartPending) {
        throw [System.InvalidOperationException]::new(
            "Cannot stop $($this.ServiceName) service on computer '.'.", [System.ComponentModel.Win32Exception]::new(1061))
    }
    $this.psbase.Stop()
}

# Windows' service manager records a service as stopped once its process ends; Wine's does not
# notice. The test service that hangs in its start (hung-start-service.exe) ends on an event named
# after its process id and records that stop itself; any other process is ended as usual.
function Stop-Process {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0)][int[]]$Id,
        [string[]]$Name,
        [Parameter(ValueFromPipeline = $true)][System.Diagnostics.Process[]]$InputObject,
        [switch]$PassThru,
        [switch]$Force)
    $others = @()
    foreach ($processId in @($Id)) {
        $end = $null
        if ($null -ne $processId -and [System.Threading.EventWaitHandle]::TryOpenExisting("Global\hung-start-service-$processId", [ref]$end)) {
            $process = [System.Diagnostics.Process]::GetProcessById($processId)
            $null = $end.Set()
            $end.Dispose()
            $null = $process.WaitForExit(10000)
        } elseif ($null -ne $processId) {
            $others += $processId
        }
    }
    if ($others.Count -eq 0 -and $PSBoundParameters.ContainsKey('Id')) { return }
    if ($others.Count -gt 0) { $PSBoundParameters['Id'] = [int[]]$others }
    try {
        Microsoft.PowerShell.Management\Stop-Process @PSBoundParameters -ErrorAction Stop
    } catch {
        # The script runs with errors stopping it, which a module's preference would not pass on.
        $PSCmdlet.ThrowTerminatingError($_)
    }
}

# ---------------------------------------------------------------------------------------------
# Event log sources through .NET, which writes the same registry keys as Windows

function New-EventLog {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$LogName, [Parameter(Mandatory = $true)][string[]]$Source)
    foreach ($s in $Source) {
        if ([System.Diagnostics.EventLog]::SourceExists($s)) {
            throw "The `"$s`" source is already registered on the `"localhost`" computer."
        }
        [System.Diagnostics.EventLog]::CreateEventSource($s, $LogName)
    }
}

function Remove-EventLog {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Mandatory = $true)][string[]]$Source)
    foreach ($s in $Source) {
        if (-not [System.Diagnostics.EventLog]::SourceExists($s)) { throw "The source '$s' does not exist." }
        [System.Diagnostics.EventLog]::DeleteEventSource($s)
    }
}

# ---------------------------------------------------------------------------------------------
# Scheduled tasks, shared with the script bench's fake layer (copied beside this module), in a
# module of the real module's name, which the script's module-qualified calls
# (ScheduledTasks\Register-ScheduledTask) reach. It keeps its tasks in the shim state through this
# module's helpers.

$taskHelpers = @{}
foreach ($name in 'Get-FakeMachine', 'Save-FakeMachine', 'Find-Key', 'Add-FakeCall') {
    $taskHelpers[$name] = (Get-Item -LiteralPath ('function:' + $name)).ScriptBlock
}
New-Module -Name ScheduledTasks -ArgumentList $PSScriptRoot, $script:StatePath, $taskHelpers -ScriptBlock {
    param($Folder, $StatePath, $Helpers)
    $script:StatePath = $StatePath
    . (Join-Path $Folder 'MachineLock.ps1')
    foreach ($name in $Helpers.Keys) { Set-Item -LiteralPath ('function:script:' + $name) -Value $Helpers[$name] }
    . (Join-Path $Folder 'ScheduledTasks.ps1')
    Export-ModuleMember -Function @(
        'New-ScheduledTaskAction', 'New-ScheduledTaskTrigger', 'New-ScheduledTaskPrincipal',
        'New-ScheduledTaskSettingsSet', 'Register-ScheduledTask', 'Unregister-ScheduledTask', 'Get-ScheduledTask')
} | Import-Module -Global

# ---------------------------------------------------------------------------------------------
# The named mutex with an access list, through the real service of Wine's kernel objects

function New-Object {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0)][string]$TypeName,
        [Parameter(Position = 1)][Alias('Args')][object[]]$ArgumentList,
        [string]$ComObject,
        [hashtable]$Property,
        [switch]$Strict)
    $arguments = @($ArgumentList)
    if ($TypeName -in 'System.Threading.Mutex', 'Threading.Mutex' -and $arguments.Count -eq 4) {
        $created = $false
        $mutex = [System.Threading.MutexAcl]::Create([bool]$arguments[0], [string]$arguments[1], [ref]$created, $arguments[3])
        if ($arguments[2] -is [ref]) { $arguments[2].Value = $created }
        return $mutex
    }
    Microsoft.PowerShell.Utility\New-Object @PSBoundParameters
}

# ---------------------------------------------------------------------------------------------
# Native programs that the script calls by bare name

# Wine's sc.exe has no failureflag: that one verb writes the value where Windows keeps it.
function sc.exe {
    if ($args.Count -eq 3 -and [string]$args[0] -ieq 'failureflag') {
        $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\' + [string]$args[1]
        if (-not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $key)) {
            Write-Output '[SC] OpenService FAILED 1060:'
            $global:LASTEXITCODE = 1060
            return
        }
        Microsoft.PowerShell.Management\New-ItemProperty -LiteralPath $key -Name FailureActionsOnNonCrashFailures -PropertyType DWord -Value ([int]$args[2]) -Force | Out-Null
        Write-Output '[SC] ChangeServiceConfig2 SUCCESS'
        $global:LASTEXITCODE = 0
        return
    }
    & "$env:SystemRoot\System32\sc.exe" @args
}

Export-ModuleMember -Function @(
    'Get-Acl', 'Set-Acl', 'Get-CimInstance', 'New-EventLog', 'Remove-EventLog', 'New-Object', 'Stop-Process',
    'sc.exe')
