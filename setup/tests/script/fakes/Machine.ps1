# The machine-state document that every fake reads and writes, the helpers that all rooms share,
# and the bench's time scale. Loaded first.
#
# Machine state: commands that change it hold the machine lock from reading to saving.

function Get-FakeMachine {
    $machine = Get-Content -LiteralPath $script:StatePath -Raw | ConvertFrom-Json -AsHashtable
    foreach ($section in 'services', 'registry', 'security', 'tasks', 'processes', 'programs') {
        if (-not $machine.ContainsKey($section) -or $null -eq $machine[$section]) { $machine[$section] = @{} }
    }
    foreach ($section in 'calls', 'mutexes') {
        if (-not $machine.ContainsKey($section) -or $null -eq $machine[$section]) { $machine[$section] = @() }
    }
    if (-not $machine.ContainsKey('nextProcessId')) { $machine['nextProcessId'] = 4000 }
    return $machine
}

function Save-FakeMachine {
    param([hashtable]$Machine)
    Write-FakeMachineText (ConvertTo-Json -InputObject $Machine -Depth 32)
}

function Find-Key {
    # Windows names are case-insensitive; the JSON document keeps the spelling first used.
    param([hashtable]$Table, [string]$Name)
    foreach ($key in $Table.Keys) {
        if ($key -ieq $Name) { return $key }
    }
    return $null
}

function Add-FakeCall {
    param([hashtable]$Machine, [string]$Command, [object[]]$Arguments, [hashtable]$Extra = @{})
    $call = [ordered]@{ command = $Command; arguments = @($Arguments | ForEach-Object { [string]$_ }) }
    foreach ($k in $Extra.Keys) { $call[$k] = $Extra[$k] }
    $Machine['calls'] = @($Machine['calls']) + @($call)
}

# A compiled cmdlet's error obeys the caller's preference, where a module function's obeys the
# module's: with the caller at "Stop" (the script's setting) it ends the caller's statement.
function Write-CmdletError {
    param($Cmdlet, [System.Management.Automation.ErrorRecord]$Record)
    if (-not $Cmdlet.MyInvocation.BoundParameters.ContainsKey('ErrorAction')) {
        switch ([string]$Cmdlet.SessionState.PSVariable.GetValue('ErrorActionPreference')) {
            'Stop' { $Cmdlet.ThrowTerminatingError($Record) }
            'SilentlyContinue' { return }
            'Ignore' { return }
        }
    }
    $Cmdlet.WriteError($Record)
}

# The error preference that a compiled cmdlet would obey in the fake's place: its own
# -ErrorAction, else the caller's.
function Get-CallerErrorPreference {
    param($Cmdlet)
    if ($Cmdlet.MyInvocation.BoundParameters.ContainsKey('ErrorAction')) { return [string]$Cmdlet.MyInvocation.BoundParameters['ErrorAction'] }
    return [string]$Cmdlet.SessionState.PSVariable.GetValue('ErrorActionPreference')
}

# Hands a call to the real cmdlet. Called from inside this module it would obey the module's
# error preference, so it gets the caller's instead, and a stop reaches the caller as that
# cmdlet's own terminating error.
function Invoke-RealCmdlet {
    param($Cmdlet, [string]$Command, [System.Collections.IDictionary]$Parameters)
    $forward = @{}
    foreach ($key in $Parameters.Keys) { $forward[$key] = $Parameters[$key] }
    $preference = Get-CallerErrorPreference $Cmdlet
    if ([string]::IsNullOrEmpty($preference)) { $preference = 'Continue' }
    $forward['ErrorAction'] = $preference
    if ($preference -ne 'Stop') {
        & $Command @forward
        return
    }
    try {
        & $Command @forward
    } catch {
        # Thrown on as it is: the record keeps the real cmdlet's error id.
        throw $_
    }
}

function New-FakeProcess {
    param([hashtable]$Machine, [string]$Name, [string]$Path)
    $id = [int]$Machine['nextProcessId']
    $Machine['nextProcessId'] = $id + 1
    $Machine['processes'][[string]$id] = @{ name = $Name; path = $Path; startTime = (Get-Date).ToUniversalTime().ToString('o') }
    return $id
}

# The process's TLS default as the machine's .NET Framework gives it ("securityProtocol", for
# example "Tls, Tls11" where strong cryptography is not switched on); otherwise PowerShell 7's own.
$script:InitialMachine = Get-FakeMachine
if ($script:InitialMachine.ContainsKey('securityProtocol')) {
    [Net.ServicePointManager]::SecurityProtocol = [Net.SecurityProtocolType][string]$script:InitialMachine['securityProtocol']
}


# ---------------------------------------------------------------------------------------------
# Bench time. BRINDLECOVE_BENCH_TIME_SCALE (set by a test, never by the product) divides the
# script's waits: the wait for the per-agent lock (Lock.ps1), every HTTP time-out (Web.ps1) and
# every pause of Start-Sleep, with which the script counts out its waits for a service, so that
# a service or a server slower than each limit is tried in seconds; and it multiplies the time
# that a Stopwatch measures (Web.ps1), the clock of a download. Without it every time-out
# and pause stays as the script sets it. The fakes' own pauses call the real cmdlet.

$script:TimeScale = 0
if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_BENCH_TIME_SCALE)) {
    $script:TimeScale = [int]$env:BRINDLECOVE_BENCH_TIME_SCALE
    if ($script:TimeScale -lt 1) { throw 'FakeWindows: BRINDLECOVE_BENCH_TIME_SCALE must be a whole number of 1 or more.' }
}

function Get-FakeTimeScale { return [Math]::Max(1, $script:TimeScale) }

function Start-Sleep {
    [CmdletBinding(DefaultParameterSetName = 'Seconds')]
    param(
        [Parameter(ParameterSetName = 'Seconds', Position = 0, Mandatory = $true)][double]$Seconds,
        [Parameter(ParameterSetName = 'Milliseconds', Mandatory = $true)][Alias('ms')][int]$Milliseconds)
    $total = $Milliseconds
    if ($PSCmdlet.ParameterSetName -eq 'Seconds') { $total = [int][Math]::Round($Seconds * 1000) }
    Microsoft.PowerShell.Utility\Start-Sleep -Milliseconds ([int][Math]::Floor($total / (Get-FakeTimeScale)))
}
