# Scheduled tasks as the fake Windows layers keep them: every setting as given, in the machine
# state's "tasks" section. Dot-sourced by FakeWindows.psm1 and by the Wine tests' WineShims.psm1;
# the module that loads it supplies Get-FakeMachine, Save-FakeMachine, Lock-FakeMachine,
# Unlock-FakeMachine, Find-Key and Add-FakeCall.
#
# The ScheduledTasks module is CDXML: its commands are functions, so a failure is a
# non-terminating error under the CIM error id, whatever the caller's preference; only
# -ErrorAction Stop on the call makes it stop. A machine state with "taskSchedulerRefuses" set
# answers registrations and removals as a task scheduler that denies access does.

function Write-TaskError {
    param($Cmdlet, [string]$Message, [string]$ErrorId, [System.Management.Automation.ErrorCategory]$Category, $Target)
    $record = [System.Management.Automation.ErrorRecord]::new([System.Exception]::new($Message), $ErrorId, $Category, $Target)
    $Cmdlet.WriteError($record)
}

function Test-TaskSchedulerRefuses {
    param([hashtable]$Machine)
    return ($Machine.ContainsKey('taskSchedulerRefuses') -and [bool]$Machine['taskSchedulerRefuses'])
}

function ConvertTo-TaskValue {
    param($Value)
    if ($Value -is [timespan]) { return $Value.ToString('c', [Globalization.CultureInfo]::InvariantCulture) }
    if ($Value -is [datetime]) { return $Value.ToUniversalTime().ToString('o') }
    if ($Value -is [switch]) { return [bool]$Value }
    if ($Value -is [enum]) { return [string]$Value }
    return $Value
}

function ConvertTo-TaskPart {
    param([string]$Kind, [hashtable]$Bound)
    $part = [ordered]@{ kind = $Kind }
    foreach ($key in ($Bound.Keys | Sort-Object)) { $part[$key] = ConvertTo-TaskValue $Bound[$key] }
    return [pscustomobject]$part
}

function New-ScheduledTaskAction {
    [CmdletBinding()]
    param([Parameter(Mandatory = $true)][string]$Execute, [string]$Argument, [string]$WorkingDirectory, [string]$Id)
    ConvertTo-TaskPart 'action' $PSBoundParameters
}

function New-ScheduledTaskTrigger {
    [CmdletBinding()]
    param([switch]$Once, [switch]$AtStartup, [switch]$AtLogOn, [switch]$Daily, [datetime]$At, [timespan]$RepetitionInterval, [timespan]$RepetitionDuration, [timespan]$RandomDelay)
    ConvertTo-TaskPart 'trigger' $PSBoundParameters
}

function New-ScheduledTaskPrincipal {
    [CmdletBinding()]
    param([string]$UserId, [string]$GroupId, [string]$LogonType, [string]$RunLevel, [string]$Id)
    ConvertTo-TaskPart 'principal' $PSBoundParameters
}

function New-ScheduledTaskSettingsSet {
    [CmdletBinding()]
    param(
        [switch]$AllowStartIfOnBatteries, [switch]$DontStopIfGoingOnBatteries, [timespan]$ExecutionTimeLimit,
        [string]$MultipleInstances, [switch]$StartWhenAvailable, [switch]$Hidden, [int]$RestartCount,
        [timespan]$RestartInterval, [switch]$DontStopOnIdleEnd, [switch]$RunOnlyIfNetworkAvailable, [int]$Priority)
    ConvertTo-TaskPart 'settings' $PSBoundParameters
}

function Register-ScheduledTask {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0, Mandatory = $true)][string]$TaskName,
        [string]$TaskPath = '\',
        [object[]]$Action, [object[]]$Trigger, $Principal, $Settings,
        [string]$User, [string]$RunLevel, [string]$Description, [switch]$Force)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        if (Test-TaskSchedulerRefuses $machine) {
            Write-TaskError $PSCmdlet 'Access is denied.' 'HRESULT 0x80070005' PermissionDenied $TaskName
            return
        }
        $existing = Find-Key $machine['tasks'] $TaskName
        if ($null -ne $existing) {
            if (-not $Force) {
                Write-TaskError $PSCmdlet 'Cannot create a file when that file already exists.' 'HRESULT 0x800700b7' ResourceExists $TaskName
                return
            }
            $machine['tasks'].Remove($existing)
        }
        $machine['tasks'][$TaskName] = [ordered]@{
            taskPath = $TaskPath
            actions = @($Action)
            triggers = @($Trigger)
            principal = $Principal
            settings = $Settings
            user = $User
            runLevel = $RunLevel
            description = $Description
            registered = (Get-Date).ToUniversalTime().ToString('o')
        }
        Add-FakeCall $machine 'Register-ScheduledTask' @($TaskName)
        Save-FakeMachine $machine
        [pscustomobject]@{ TaskName = $TaskName; TaskPath = $TaskPath; State = 'Ready' }
    } finally { Unlock-FakeMachine }
}

function Unregister-ScheduledTask {
    [CmdletBinding(SupportsShouldProcess = $true, ConfirmImpact = 'High')]
    param([Parameter(Position = 0)][string]$TaskName, [string]$TaskPath)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $existing = Find-Key $machine['tasks'] $TaskName
        if ($null -eq $existing) {
            Write-TaskError $PSCmdlet "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'.  Verify the value of the property and retry." 'CmdletizationQuery_NotFound_TaskName' ObjectNotFound $TaskName
            return
        }
        if (Test-TaskSchedulerRefuses $machine) {
            Write-TaskError $PSCmdlet 'Access is denied.' 'HRESULT 0x80070005' PermissionDenied $TaskName
            return
        }
        $machine['tasks'].Remove($existing)
        Add-FakeCall $machine 'Unregister-ScheduledTask' @($TaskName)
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

function Get-ScheduledTask {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string]$TaskName, [string]$TaskPath)
    $machine = Get-FakeMachine
    $existing = Find-Key $machine['tasks'] $TaskName
    if ($null -eq $existing) {
        Write-TaskError $PSCmdlet "No MSFT_ScheduledTask objects found with property 'TaskName' equal to '$TaskName'.  Verify the value of the property and retry." 'CmdletizationQuery_NotFound_TaskName' ObjectNotFound $TaskName
        return
    }
    [pscustomobject]@{ TaskName = $existing; TaskPath = '\'; State = 'Ready' }
}
