# Services, Win32_Service, processes and the native programs that the script runs.
#
# Services

function Get-ServiceImagePath {
    param([hashtable]$Machine, [string]$Name)
    $key = Find-Key $Machine['registry'] ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $Name)
    if ($null -eq $key) { return $null }
    $valueKey = Find-Key $Machine['registry'][$key] 'ImagePath'
    if ($null -eq $valueKey) { return $null }
    return [string]$Machine['registry'][$key][$valueKey]['value']
}

# A service as Get-Service hands it out: a ServiceController with the state of the moment and
# the controller's own Start() and Stop(), which ask the service manager and return at once.
function New-FakeServiceObject {
    param([hashtable]$Machine, [string]$Name)
    $service = $Machine['services'][$Name]
    $object = [pscustomobject]@{
        Name = $Name
        ServiceName = $Name
        DisplayName = [string]$service['displayName']
        Status = [string]$service['status']
        StartType = [string]$service['startType']
    }
    $object | Add-Member -MemberType ScriptMethod -Name Start -Value { Send-FakeServiceControl $this.Name 'Start' }
    $object | Add-Member -MemberType ScriptMethod -Name Stop -Value { Send-FakeServiceControl $this.Name 'Stop' }
    return $object
}

function Resolve-FakeService {
    param([hashtable]$Machine, $Name, $InputObject)
    if ($null -ne $InputObject) { $Name = $InputObject.Name }
    $found = Find-Key $Machine['services'] ([string]$Name)
    if ($null -eq $found) {
        throw [System.InvalidOperationException]::new("Cannot find any service with service name '$Name'.")
    }
    return $found
}

function Get-Service {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Name, [string[]]$DisplayName)
    $machine = Get-FakeMachine
    if (-not $Name) {
        foreach ($n in @($machine['services'].Keys)) { New-FakeServiceObject $machine $n }
        return
    }
    foreach ($n in $Name) {
        $found = Find-Key $machine['services'] $n
        if ($null -ne $found -and ((Step-FakeServiceDeletion $found) -or (Step-FakeServiceStop $found))) {
            $machine = Get-FakeMachine
            $found = Find-Key $machine['services'] $n
        }
        if ($null -eq $found) {
            $exception = [System.InvalidOperationException]::new("Cannot find any service with service name '$n'.")
            Write-CmdletError $PSCmdlet ([System.Management.Automation.ErrorRecord]::new($exception, 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand', 'ObjectNotFound', $n))
            continue
        }
        New-FakeServiceObject $machine $found
    }
}

# A service deleted while a program holds a handle to it (the Services console, a monitoring
# tool) is only marked for deletion: it stays, with DeleteFlag 1 in its key, until the last
# handle closes. "heldOpen" on a service: the number of later looks at it after which the holder
# lets go, -1 for good. True when the service went with this look.
function Remove-FakeService {
    param([hashtable]$Machine, [string]$Found)
    $Machine['services'].Remove($Found)
    $key = Find-Key $Machine['registry'] ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $Found)
    if ($null -ne $key) {
        foreach ($sub in Get-FakeSubkeys $Machine $key) { $Machine['registry'].Remove($sub) }
        $Machine['registry'].Remove($key)
    }
}

function Step-FakeServiceDeletion {
    param([string]$Name)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        if ($null -eq $found) { return $false }
        $service = $machine['services'][$found]
        if (-not $service.ContainsKey('markedForDeletion') -or -not $service['markedForDeletion']) { return $false }
        $left = [int]$service['heldOpen']
        if ($left -lt 0) { return $false }
        if ($left -gt 0) {
            $service['heldOpen'] = $left - 1
            Save-FakeMachine $machine
            return $false
        }
        Remove-FakeService $machine $found
        Save-FakeMachine $machine
        return $true
    } finally { Unlock-FakeMachine }
}

# A stop that takes its time, as Vector's does while it drains its sinks: a service with
# "stopsAs" 'StopPending' and "stopLooks" N stays Stop Pending for N later looks at it
# (Get-Service, Win32_Service), then stops; without "stopLooks" it stays Stop Pending for good.
# Each stop counts anew ("stopLooksLeft"). True when the service stopped with this look.
function Step-FakeServiceStop {
    param([string]$Name)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        if ($null -eq $found) { return $false }
        $service = $machine['services'][$found]
        if ([string]$service['status'] -ne 'StopPending' -or -not $service.ContainsKey('stopLooksLeft')) { return $false }
        $left = [int]$service['stopLooksLeft']
        if ($left -gt 0) {
            $service['stopLooksLeft'] = $left - 1
            Save-FakeMachine $machine
            return $false
        }
        $service.Remove('stopLooksLeft')
        $service['status'] = 'Stopped'
        Add-FakeServiceHistory $service 'Stopped'
        if ($service.ContainsKey('processId') -and $service['processId']) { $machine['processes'].Remove([string]$service['processId']) }
        $service['processId'] = 0
        Save-FakeMachine $machine
        return $true
    } finally { Unlock-FakeMachine }
}

# How the program of a service's command line behaves when the service manager starts it: a
# program described in "programs" (by full path, else by file name) with "startsAs" goes to that
# status (a new version that hangs in its start), before the service's own "startsAs".
function Get-FakeProgramStart {
    param([hashtable]$Machine, [string]$Image)
    if ($Image -notmatch '^"([^"]+)"') { return $null }
    $path = $Matches[1]
    foreach ($candidate in $path, ($path -split '[\\/]')[-1]) {
        $found = Find-Key $Machine['programs'] $candidate
        if ($null -ne $found -and $Machine['programs'][$found].ContainsKey('startsAs')) { return [string]$Machine['programs'][$found]['startsAs'] }
    }
    return $null
}

# The record of a service's status changes, in order, with the time of each (UTC).
function Add-FakeServiceHistory {
    param([hashtable]$Service, [string]$Status)
    $entry = @{ status = $Status; at = [DateTime]::UtcNow.ToString('o') }
    if (-not $Service.ContainsKey('history') -or $null -eq $Service['history']) { $Service['history'] = @() }
    $Service['history'] = @($Service['history']) + @($entry)
}

function New-ServiceControlError {
    param([string]$Text, [int]$Code, [string]$Reason)
    return [System.InvalidOperationException]::new($Text, [System.ComponentModel.Win32Exception]::new($Code, $Reason))
}

# A start or stop control as the service manager answers it (StartService, ControlService):
# InvalidOperationException with the Win32 error inside, as ServiceController raises it. A
# service goes to "startsAs" (default Running) when started and to "stopsAs" (default Stopped)
# when stopped; a pending service accepts no stop (1061).
function Send-FakeServiceControl {
    param([string]$Name, [string]$Control)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $found = Resolve-FakeService $machine $Name $null
        $service = $machine['services'][$found]
        $status = [string]$service['status']
        Add-FakeCall $machine ('ServiceController.' + $Control) @($found)
        Save-FakeMachine $machine
        if ($Control -eq 'start') {
            $text = "Cannot start service $found on computer '.'."
            if ($status -ne 'Stopped') { throw (New-ServiceControlError $text 1056 'An instance of the service is already running.') }
            if ($service.ContainsKey('failStart') -and $service['failStart']) { throw (New-ServiceControlError $text 1053 'The service did not respond to the start or control request in a timely fashion.') }
            if ($service.ContainsKey('markedForDeletion') -and $service['markedForDeletion']) { throw (New-ServiceControlError $text 1072 'The specified service has been marked for deletion.') }
            # A program file that security software holds or took away cannot be started.
            $image = Get-ServiceImagePath $machine $found
            if ($image -match '^"([^"]+)"') {
                $held = Use-HeldFile $Matches[1]
                if ($held -ne 0) { throw (New-ServiceControlError $text $held (New-HeldFileException $held $Matches[1]).Message) }
            }
            $next = 'Running'
            if ($service.ContainsKey('startsAs') -and $service['startsAs']) { $next = [string]$service['startsAs'] }
            $programStart = Get-FakeProgramStart $machine (Get-ServiceImagePath $machine $found)
            if ($programStart) { $next = $programStart }
            $service['status'] = $next
            Add-FakeServiceHistory $service $next
            $service['processId'] = New-FakeProcess $machine $found (Get-ServiceImagePath $machine $found)
        } else {
            $text = "Cannot stop $found service on computer '.'."
            if ($status -eq 'Stopped') { throw (New-ServiceControlError $text 1062 'The service has not been started.') }
            if ($status -in 'StartPending', 'StopPending') { throw (New-ServiceControlError $text 1061 'The service cannot accept control messages at this time.') }
            if ($service.ContainsKey('failStop') -and $service['failStop']) { throw (New-ServiceControlError $text 1061 'The service cannot accept control messages at this time.') }
            $next = 'Stopped'
            if ($service.ContainsKey('stopsAs') -and $service['stopsAs']) { $next = [string]$service['stopsAs'] }
            $service['status'] = $next
            Add-FakeServiceHistory $service $next
            if ($next -eq 'StopPending' -and $service.ContainsKey('stopLooks')) { $service['stopLooksLeft'] = [int]$service['stopLooks'] }
            if ($next -eq 'Stopped') {
                if ($service.ContainsKey('processId') -and $service['processId']) { $machine['processes'].Remove([string]$service['processId']) }
                $service['processId'] = 0
            }
        }
        Save-FakeMachine $machine
    } finally { Unlock-FakeMachine }
}

# Start-Service, Stop-Service and Restart-Service wait for the end state, asking every two
# seconds and warning "Waiting for service ..." for as long as the service stays pending: on
# Windows for ever. Here the wait ends after BRINDLECOVE_FAKE_PENDING_LIMIT seconds (default
# 10) by ending the process, as a run that never returns would be ended, with a note on
# standard error. A service that ends up in another state than the one waited for fails.
$script:PendingLimit = 10
if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_FAKE_PENDING_LIMIT)) { $script:PendingLimit = [int]$env:BRINDLECOVE_FAKE_PENDING_LIMIT }
$script:PendingExitCode = 124

function Wait-FakeServiceStatus {
    param($Cmdlet, [string]$Name, [string]$Target, [string]$Pending, [string]$Verb)
    $deadline = [DateTime]::UtcNow.AddSeconds($script:PendingLimit)
    $preference = $Cmdlet.SessionState.PSVariable.GetValue('WarningPreference')
    while ($true) {
        $null = Step-FakeServiceStop $Name
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        $service = $machine['services'][$found]
        $status = [string]$service['status']
        if ($status -eq $Target) { return }
        $label = [string]$service['displayName'] + ' (' + $found + ')'
        if ($status -ne $Pending) {
            $failure = @{ start = "Failed to start service '$label'."; stop = "Failed to stop service '$label'." }
            $record = [System.Management.Automation.ErrorRecord]::new([System.InvalidOperationException]::new($failure[$Verb]), ($Verb.Substring(0, 1).ToUpper() + $Verb.Substring(1) + 'ServiceFailed,Microsoft.PowerShell.Commands.' + $Verb.Substring(0, 1).ToUpper() + $Verb.Substring(1) + 'ServiceCommand'), 'OpenError', $found)
            throw $record
        }
        if ([DateTime]::UtcNow -ge $deadline) {
            [Console]::Error.WriteLine("FakeWindows: $Verb of service '$found' waits for ever while it stays $Pending; the run was ended.")
            [Environment]::Exit($script:PendingExitCode)
        }
        Write-Warning "Waiting for service '$label' to $Verb..." -WarningAction $preference
        Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds 2000
    }
}

# The cmdlets' own refusal: "cannot be started/stopped due to the following error".
function Invoke-FakeServiceControl {
    param([string]$Name, [string]$Control)
    try {
        Send-FakeServiceControl $Name $Control
    } catch {
        $exception = $_.Exception
        while ($null -ne $exception -and $exception -isnot [System.InvalidOperationException]) { $exception = $exception.InnerException }
        $win32 = $exception.InnerException
        if ($Control -eq 'start' -and $win32 -is [System.ComponentModel.Win32Exception] -and $win32.NativeErrorCode -eq 1056) { return }
        if ($Control -eq 'stop' -and $win32 -is [System.ComponentModel.Win32Exception] -and $win32.NativeErrorCode -eq 1062) { return }
        $machine = Get-FakeMachine
        $found = Find-Key $machine['services'] $Name
        $label = [string]$machine['services'][$found]['displayName'] + ' (' + $found + ')'
        $words = @{ start = 'started'; stop = 'stopped' }
        throw [System.InvalidOperationException]::new("Service '$label' cannot be $($words[$Control]) due to the following error: $($exception.Message)", $exception)
    }
}

function Stop-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$NoWait, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            Add-FakeCall $machine 'Stop-Service' @($found) @{ force = [bool]$Force }
            Save-FakeMachine $machine
            $service = $machine['services'][$found]
            if ($service.ContainsKey('slowStop') -and $service['slowStop']) {
                # The cmdlet reports a slow stop on the warning stream, under the caller's preference.
                $preference = $PSCmdlet.SessionState.PSVariable.GetValue('WarningPreference')
                for ($i = 0; $i -lt 2; $i++) {
                    Write-Warning "Waiting for service '$($service['displayName']) ($found)' to stop..." -WarningAction $preference
                }
            }
            # A service on its way down is only waited for.
            if ([string]$service['status'] -ne 'StopPending') { Invoke-FakeServiceControl $found 'stop' }
        } finally { Unlock-FakeMachine }
        if (-not $NoWait) { Wait-FakeServiceStatus $PSCmdlet $found 'Stopped' 'StopPending' 'stop' }
    }
}

function Start-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            Add-FakeCall $machine 'Start-Service' @($found)
            Save-FakeMachine $machine
            Invoke-FakeServiceControl $found 'start'
        } finally { Unlock-FakeMachine }
        Wait-FakeServiceStatus $PSCmdlet $found 'Running' 'StartPending' 'start'
    }
}

function Restart-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string[]]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$PassThru)
    process {
        Stop-Service -Name $Name -InputObject $InputObject -Force:$Force
        Start-Service -Name $Name -InputObject $InputObject
    }
}

function Set-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][string]$Name, [Parameter(ValueFromPipeline = $true)]$InputObject, [string]$StartupType, [string]$DisplayName, [string]$Status)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $found = Resolve-FakeService $machine $Name $InputObject
            $service = $machine['services'][$found]
            if ($StartupType) { $service['startType'] = $StartupType }
            if ($DisplayName) { $service['displayName'] = $DisplayName }
            if ($Status) { throw 'FakeWindows: Set-Service -Status is not supported.' }
            Add-FakeCall $machine 'Set-Service' @($found)
            Save-FakeMachine $machine
        } finally { Unlock-FakeMachine }
    }
}

function New-Service {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param(
        [Parameter(Position = 0, Mandatory = $true)][string]$Name,
        [Parameter(Position = 1, Mandatory = $true)][string]$BinaryPathName,
        [string]$DisplayName,
        [string]$Description,
        [string]$StartupType = 'Automatic',
        [pscredential]$Credential,
        [string[]]$DependsOn)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        $existing = Find-Key $machine['services'] $Name
        if ($null -ne $existing -and $machine['services'][$existing].ContainsKey('markedForDeletion') -and $machine['services'][$existing]['markedForDeletion']) {
            throw [System.InvalidOperationException]::new("Service '$Name ($DisplayName)' cannot be created due to the following error: The specified service has been marked for deletion", [System.ComponentModel.Win32Exception]::new(1072, 'The specified service has been marked for deletion.'))
        }
        if ($null -ne $existing) {
            throw [System.InvalidOperationException]::new("Service '$Name' cannot be created due to the following error: The specified service already exists.")
        }
        if ($null -ne $Credential) { throw 'FakeWindows: New-Service -Credential is not supported.' }
        if (-not $DisplayName) { $DisplayName = $Name }
        $machine['services'][$Name] = @{ displayName = $DisplayName; status = 'Stopped'; startType = $StartupType; processId = 0; account = 'LocalSystem' }
        $starts = @{ Automatic = 2; Manual = 3; Disabled = 4 }
        $machine['registry']['HKLM:\SYSTEM\CurrentControlSet\Services\' + $Name] = @{
            ImagePath = @{ type = 'ExpandString'; value = $BinaryPathName }
            DisplayName = @{ type = 'String'; value = $DisplayName }
            Start = @{ type = 'DWord'; value = $starts[$StartupType] }
            ObjectName = @{ type = 'String'; value = 'LocalSystem' }
        }
        Add-FakeCall $machine 'New-Service' @($Name, $BinaryPathName)
        Save-FakeMachine $machine
        New-FakeServiceObject $machine $Name
    } finally { Unlock-FakeMachine }
}

function Get-Win32Service {
    param([string]$Filter)
    $machine = Get-FakeMachine
    $names = @($machine['services'].Keys)
    if ($Filter) {
        if ($Filter -notmatch "^\s*Name\s*=\s*'([^']*)'\s*$") { throw "FakeWindows: unsupported Win32_Service filter: $Filter" }
        $names = @($names | Where-Object { $_ -ieq $Matches[1] })
    }
    $states = @{ Running = 'Running'; Stopped = 'Stopped'; StartPending = 'Start Pending'; StopPending = 'Stop Pending'; Paused = 'Paused' }
    $modes = @{ Automatic = 'Auto'; Manual = 'Manual'; Disabled = 'Disabled' }
    foreach ($n in $names) {
        if (Step-FakeServiceStop $n) { $machine = Get-FakeMachine }
        $service = $machine['services'][$n]
        [pscustomobject]@{
            Name = $n
            DisplayName = [string]$service['displayName']
            State = $states[[string]$service['status']]
            StartMode = $modes[[string]$service['startType']]
            ProcessId = [uint32]$service['processId']
            PathName = Get-ServiceImagePath $machine $n
        }
    }
}

function Get-CimInstance {
    [CmdletBinding()]
    param([Parameter(Position = 0)][Alias('Class')][string]$ClassName, [string]$Filter, [string]$Namespace, [string]$Query)
    if ($Query) { throw 'FakeWindows: Get-CimInstance -Query is not supported; use -ClassName with -Filter.' }
    if ($ClassName -eq 'Win32_LogicalDisk') { return (Get-FakeLogicalDisk -Filter $Filter) }
    if ($ClassName -ne 'Win32_Service') { throw "FakeWindows: the class $ClassName is not faked." }
    Get-Win32Service -Filter $Filter
}

function Get-WmiObject {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string]$Class, [string]$Filter, [string]$Namespace)
    if ($Class -ne 'Win32_Service') { throw "FakeWindows: the class $Class is not faked." }
    Get-Win32Service -Filter $Filter
}

# ---------------------------------------------------------------------------------------------
# Processes

function Get-Process {
    [CmdletBinding()]
    param([Parameter(Position = 0)][string[]]$Name, [int[]]$Id)
    if (-not $PSBoundParameters.ContainsKey('Id')) { throw 'FakeWindows: Get-Process is faked only with -Id.' }
    $machine = Get-FakeMachine
    foreach ($i in $Id) {
        $process = $null
        if ($machine['processes'].ContainsKey([string]$i)) { $process = $machine['processes'][[string]$i] }
        if ($null -eq $process) {
            Write-Error -Exception ([Microsoft.PowerShell.Commands.ProcessCommandException]::new("Cannot find a process with the process identifier $i.")) -Category ObjectNotFound
            continue
        }
        # A test sets a start time as an age ("ageSeconds"), so that it holds whenever the run looks.
        if ($process.ContainsKey('ageSeconds')) {
            $startTime = (Microsoft.PowerShell.Utility\Get-Date).AddSeconds(-[double]$process['ageSeconds'])
        } else {
            $startTime = [datetime]::Parse([string]$process['startTime'], [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::RoundtripKind).ToLocalTime()
        }
        [pscustomobject]@{
            Id = $i
            ProcessName = [string]$process['name']
            Path = [string]$process['path']
            StartTime = $startTime
        }
    }
}

function Stop-Process {
    [CmdletBinding(SupportsShouldProcess = $true)]
    param([Parameter(Position = 0)][int[]]$Id, [Parameter(ValueFromPipeline = $true)]$InputObject, [switch]$Force, [switch]$PassThru)
    process {
        Lock-FakeMachine
        try {
            $machine = Get-FakeMachine
            $ids = $Id
            if ($null -ne $InputObject) { $ids = @($InputObject.Id) }
            foreach ($i in $ids) {
                if (-not $machine['processes'].ContainsKey([string]$i)) {
                    Save-FakeMachine $machine
                    throw [Microsoft.PowerShell.Commands.ProcessCommandException]::new("Cannot find a process with the process identifier $i.")
                }
                $machine['processes'].Remove([string]$i)
                Add-FakeCall $machine 'Stop-Process' @($i) @{ force = [bool]$Force }
                foreach ($name in @($machine['services'].Keys)) {
                    $service = $machine['services'][$name]
                    if ([int]$service['processId'] -eq $i) { $service['status'] = 'Stopped'; $service['processId'] = 0 }
                }
            }
            Save-FakeMachine $machine
        } finally { Unlock-FakeMachine }
    }
}

# Programs are described in the machine state under "programs", by file name or full path:
# exitCode, stdout and stderr lines, the environment variables to record with each call, and
# effects (services and registry keys that appear when the program runs). Their output comes
# from a real process, so the native-command behaviour of PowerShell is the real one.
function Find-FakeProgram {
    param([hashtable]$Machine, [string]$Command)
    $leaf = ($Command -split '[\\/]')[-1]
    foreach ($candidate in $Command, $leaf) {
        $found = Find-Key $Machine['programs'] $candidate
        if ($null -ne $found) { return $found }
    }
    throw "FakeWindows: no fake is described for the program $Command."
}

function Invoke-FakeEffects {
    param([hashtable]$Machine, [hashtable]$Program, [object[]]$Arguments = @())
    if (-not $Program.ContainsKey('effects') -or $null -eq $Program['effects']) { return }
    $effects = $Program['effects']
    # Files the program writes: full path -> text.
    if ($effects.ContainsKey('files')) {
        foreach ($path in $effects['files'].Keys) {
            Microsoft.PowerShell.Management\New-Item -ItemType Directory -Path ([System.IO.Path]::GetDirectoryName($path)) -Force | Out-Null
            [System.IO.File]::WriteAllText($path, [string]$effects['files'][$path])
        }
    }
    # A file written to the path that follows an option: option -> text.
    if ($effects.ContainsKey('writeAfter')) {
        foreach ($option in $effects['writeAfter'].Keys) {
            $index = [Array]::IndexOf([string[]]@($Arguments), [string]$option)
            if ($index -ge 0 -and $index + 1 -lt $Arguments.Count) {
                [System.IO.File]::WriteAllText([string]$Arguments[$index + 1], [string]$effects['writeAfter'][$option])
            }
        }
    }
    # Files and folders the program deletes (a folder with everything in it).
    if ($effects.ContainsKey('removePaths')) {
        foreach ($path in $effects['removePaths']) {
            if (Microsoft.PowerShell.Management\Test-Path -LiteralPath $path) {
                Microsoft.PowerShell.Management\Remove-Item -LiteralPath $path -Recurse -Force
            }
        }
    }
    if ($effects.ContainsKey('removeRegistry')) {
        foreach ($key in $effects['removeRegistry']) {
            foreach ($found in @($Machine['registry'].Keys | Where-Object { $_ -ieq $key -or $_.StartsWith($key + '\', [StringComparison]::OrdinalIgnoreCase) })) {
                $Machine['registry'].Remove($found)
            }
        }
    }
    if ($effects.ContainsKey('services')) {
        foreach ($name in $effects['services'].Keys) { $Machine['services'][$name] = $effects['services'][$name] }
    }
    if ($effects.ContainsKey('registry')) {
        foreach ($key in $effects['registry'].Keys) { $Machine['registry'][$key] = $effects['registry'][$key] }
    }
    if ($effects.ContainsKey('removeServices')) {
        foreach ($name in $effects['removeServices']) {
            $found = Find-Key $Machine['services'] $name
            if ($null -ne $found) { $Machine['services'].Remove($found) }
        }
    }
}

function Invoke-FakeProgram {
    param([string]$Command, [object[]]$Arguments, [string]$Via = 'call')
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        # A program named by its path runs only when that file is there, as on Windows.
        if ([System.IO.Path]::IsPathRooted($Command) -and -not (Microsoft.PowerShell.Management\Test-Path -LiteralPath $Command -PathType Leaf)) {
            if ($Via -eq 'Start-Process') { throw [System.InvalidOperationException]::new('This command cannot be run due to the error: The system cannot find the file specified.') }
            throw [System.Management.Automation.CommandNotFoundException]::new("The term '$Command' is not recognized as the name of a cmdlet, function, script file, or operable program.")
        }
        # The setup executable's folder walks are the file layer's (Files.ps1), whatever the
        # machine describes for its other callbacks: called by its name, or by the path that the
        # setup gave its script.
        $walk = @($Arguments) -contains '--remove-tree' -or @($Arguments) -contains '--secure-tree'
        $setup = ($Command -split '[\\/]')[-1] -ieq 'brindlecove-setup.exe' -or $Command -eq $env:BRINDLECOVE_SETUP_EXE
        if ($walk -and $setup) {
            Add-FakeCall $machine $Command $Arguments @{ via = $Via }
            Save-FakeMachine $machine
            return (Invoke-FakeFolderWalk $Arguments)
        }
        $name = Find-FakeProgram $machine $Command
        $program = $machine['programs'][$name]
        # A program may behave by its first argument (install, uninstall): "verbs" -> word -> settings.
        if ($program.ContainsKey('verbs') -and @($Arguments).Count -gt 0) {
            $verb = Find-Key $program['verbs'] ([string]@($Arguments)[0])
            if ($null -ne $verb) {
                $merged = @{}
                foreach ($k in $program.Keys) { if ($k -ne 'verbs') { $merged[$k] = $program[$k] } }
                foreach ($k in $program['verbs'][$verb].Keys) { $merged[$k] = $program['verbs'][$verb][$k] }
                $program = $merged
            }
        }
        $environment = @{}
        if ($program.ContainsKey('recordEnvironment')) {
            foreach ($variable in $program['recordEnvironment']) {
                $environment[$variable] = [Environment]::GetEnvironmentVariable($variable)
            }
        }
        Add-FakeCall $machine $Command $Arguments @{ via = $Via; environment = $environment }
        Invoke-FakeEffects $machine $program $Arguments
        Save-FakeMachine $machine
        $shell = ''
        if ($program.ContainsKey('stdout')) { foreach ($line in $program['stdout']) { $shell += "printf '%s\n' '" + ($line -replace "'", "'\''") + "'; " } }
        if ($program.ContainsKey('stderr')) { foreach ($line in $program['stderr']) { $shell += "printf '%s\n' '" + ($line -replace "'", "'\''") + "' >&2; " } }
        # "exitCode" given as null: a process object that reports no exit code, as 5.1's
        # Start-Process -PassThru hands out when it kept no handle to the process.
        $code = 0
        if ($program.ContainsKey('exitCode')) { $code = $program['exitCode']; if ($null -ne $code) { $code = [int]$code } }
        return @{ Shell = $shell + 'exit ' + [Math]::Min([Math]::Abs([int]$code), 255); ExitCode = $code }
    } finally { Unlock-FakeMachine }
}

function Invoke-FakeSc {
    param([object[]]$Arguments)
    Lock-FakeMachine
    try {
        $machine = Get-FakeMachine
        Add-FakeCall $machine 'sc.exe' $Arguments
        $verb = [string]$Arguments[0]
        $name = [string]$Arguments[1]
        $found = Find-Key $machine['services'] $name
        if ($null -eq $found) {
            Save-FakeMachine $machine
            return @{ Shell = "printf '%s\n' '[SC] OpenService FAILED 1060:' '' 'The specified service does not exist as an installed service.' ''; exit 1"; ExitCode = 1060 }
        }
        $service = $machine['services'][$found]
        switch ($verb) {
            'failure' {
                $settings = @{}
                for ($i = 2; $i + 1 -lt $Arguments.Count; $i += 2) { $settings[([string]$Arguments[$i]).TrimEnd('=')] = [string]$Arguments[$i + 1] }
                $service['failureActions'] = $settings
                $reply = '[SC] ChangeServiceConfig2 SUCCESS'
            }
            'failureflag' {
                $service['failureFlag'] = [int]$Arguments[2]
                $reply = '[SC] ChangeServiceConfig2 SUCCESS'
            }
            'delete' {
                # A service can be scripted to refuse deletion, as one already marked for it does.
                if (($service.ContainsKey('failDelete') -and $service['failDelete']) -or ($service.ContainsKey('markedForDeletion') -and $service['markedForDeletion'])) {
                    Save-FakeMachine $machine
                    return @{ Shell = "printf '%s\n' '[SC] DeleteService FAILED 1072:' '' 'The specified service has been marked for deletion.' ''; exit 1"; ExitCode = 1072 }
                }
                if ($service.ContainsKey('heldOpen') -and [int]$service['heldOpen'] -ne 0) {
                    $service['markedForDeletion'] = $true
                    $key = Find-Key $machine['registry'] ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $found)
                    if ($null -ne $key) { $machine['registry'][$key]['DeleteFlag'] = @{ type = 'DWord'; value = 1 } }
                } else {
                    Remove-FakeService $machine $found
                }
                $reply = '[SC] DeleteService SUCCESS'
            }
            default { throw "FakeWindows: sc.exe $verb is not faked." }
        }
        Save-FakeMachine $machine
        return @{ Shell = "printf '%s\n' '$reply'; exit 0"; ExitCode = 0 }
    } finally { Unlock-FakeMachine }
}

# Native programs are looked up before PowerShell searches for them, so that "& sc.exe ..." and
# "& 'C:\...\agent.exe' ..." reach the fakes; an unknown program fails loudly.
$script:FakeSc = ${function:Invoke-FakeSc}
$script:FakeProgram = ${function:Invoke-FakeProgram}
$ExecutionContext.InvokeCommand.PreCommandLookupAction = {
    param([string]$CommandName, [System.Management.Automation.CommandLookupEventArgs]$EventArgs)
    if ($CommandName -notlike '*.exe') { return }
    $commandName = $CommandName
    $fakeSc = $script:FakeSc
    $fakeProgram = $script:FakeProgram
    # The closure loses this module's scope, so it carries the two functions with it.
    $EventArgs.CommandScriptBlock = {
        if ($commandName -ieq 'sc.exe') {
            $run = & $fakeSc -Arguments $args
        } else {
            $run = & $fakeProgram -Command $commandName -Arguments $args
        }
        & /bin/sh -c $run.Shell
        # Windows exit codes are 32 bits wide; a shell's are not.
        $global:LASTEXITCODE = $run.ExitCode
    }.GetNewClosure()
    $EventArgs.StopSearch = $true
}

function Start-Process {
    [CmdletBinding()]
    param(
        [Parameter(Position = 0, Mandatory = $true)][Alias('PSPath', 'Path')][string]$FilePath,
        [Parameter(Position = 1)][string[]]$ArgumentList,
        [switch]$Wait,
        [switch]$PassThru,
        [switch]$NoNewWindow,
        [string]$WorkingDirectory,
        [string]$WindowStyle,
        [string]$Verb)
    $run = Invoke-FakeProgram -Command $FilePath -Arguments @($ArgumentList) -Via 'Start-Process'
    & /bin/sh -c $run.Shell | Out-Null
    if ($PassThru) {
        return [pscustomobject]@{ Id = 0; ExitCode = $run.ExitCode; HasExited = $true }
    }
}
