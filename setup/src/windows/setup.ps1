param($inputData)

# Brindlecove Setup installation script. The setup executable replaces the template markers,
# starts Windows PowerShell 5.1 and runs this text as a script block with the request as its
# only argument; the request arrives on standard input, never on a command line.
# Keep this file Windows PowerShell 5.1 code and plain ASCII.

Set-StrictMode -Version Latest
$ErrorActionPreference = 'Stop'
# Only Write-Log reaches the output: the other streams would bypass its redaction (Stop-Service,
# for one, writes "WARNING: Waiting for service ... to stop" lines).
$ProgressPreference = 'SilentlyContinue'
$WarningPreference = 'SilentlyContinue'
$VerbosePreference = 'SilentlyContinue'
$InformationPreference = 'SilentlyContinue'
$DebugPreference = 'SilentlyContinue'
[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding($false)
# TLS 1.2 joins a process default that lacks it (older .NET Framework defaults); a process left
# to the system's choice (SystemDefault, 0, which brings TLS 1.3 on current Windows) keeps it.
$securityProtocol = [Net.ServicePointManager]::SecurityProtocol
if ([int]$securityProtocol -ne 0 -and ($securityProtocol -band [Net.SecurityProtocolType]::Tls12) -eq 0) {
    [Net.ServicePointManager]::SecurityProtocol = $securityProtocol -bor [Net.SecurityProtocolType]::Tls12
}
# The system proxy with the machine's own credentials: an authenticating proxy answers 407 to
# requests without them.
$systemProxy = [System.Net.WebRequest]::GetSystemWebProxy()
$systemProxy.Credentials = [System.Net.CredentialCache]::DefaultNetworkCredentials
[System.Net.WebRequest]::DefaultWebProxy = $systemProxy
$secrets = New-Object 'System.Collections.Generic.List[string]'
# The installation's proxy (see Get-ProxyChoice), once a run has chosen or read it.
$network = @{ Proxy = $null }
$runStarted = [DateTime]::UtcNow

# The run's record on the machine (see Open-Log). Lines wait in Pending until the log may be
# written; a run that defers keeps them there until its end.
$log = @{
    Path = $null
    Deferred = $false
    Action = ''
    Pending = (New-Object 'System.Collections.Generic.List[string]')
    # What is left of the run's time for waiting on a log that another run is writing to.
    WaitLeft = 5000
}
$logLimitBytes = 1048576
# How long an installation or a removal waits for another run of its kind to finish.
$lockWaitMilliseconds = 300000

# The setup's own version: what an agent runner installation records.
$setupVersion = '__VERSION__'

# Token prefixes the Brindlecove server issues. The same values live in the installer tag
# library; a test keeps both in step.
$enrollmentTokenPrefix = 'bce_'
$collectorTokenPrefixes = @('bca_', 'bcc_')
$alloyTokenPrefix = 'bcy_'

$agentKinds = @('telegraf', 'vector', 'elastic-agent', 'brindlecove-agent', 'alloy')

# ---------------------------------------------------------------------------------------------
# Frame

function Add-Secret {
    param([AllowNull()][AllowEmptyString()][string]$Value)
    if (-not [string]::IsNullOrEmpty($Value)) {
        $secrets.Add($Value)
    }
}

function Write-Log {
    param([AllowNull()][AllowEmptyString()][string]$Text)
    $line = [string]$Text
    foreach ($secret in $secrets) {
        if ($secret.Length -gt 0) {
            $line = $line.Replace($secret, '[redacted]')
        }
    }
    # Straight to the console: log lines must never become part of a function's output.
    [Console]::Out.Write($line + "`n")
    [Console]::Out.Flush()
    if ($null -eq $log.Path -or $log.Deferred) {
        $log.Pending.Add($line)
    } else {
        Add-LogText @($line)
    }
}

# Appends lines to setup.log: UTF-8 without byte-order mark, CRLF, so that Notepad reads it.
# A run's record starts with -Rotate: above the limit the file first becomes setup.log.1,
# replacing the older one, so that a record stays in one file. Another run's append holds the
# file for a moment (Vector's watchdog and activation tasks start within seconds of each other,
# and the watchdog takes no lock): that sharing violation, a plain IOException, is tried again
# for a few seconds in all per run. A line that cannot be written after that is left out: the
# log must never fail or hold up a run for long.
function Add-LogText {
    param([string[]]$Lines, [switch]$Rotate)
    $path = $log.Path
    if ($Rotate) {
        try {
            $file = New-Object System.IO.FileInfo($path)
            if ($file.Exists -and $file.Length -gt $logLimitBytes) {
                $older = $path + '.1'
                [System.IO.File]::Delete($older)
                [System.IO.File]::Move($path, $older)
            }
        } catch {
        }
    }
    $text = ($Lines -join "`r`n") + "`r`n"
    $pause = 100
    $deadline = [DateTime]::UtcNow.AddMilliseconds($log.WaitLeft)
    while ($true) {
        try {
            [System.IO.File]::AppendAllText($path, $text, (New-Object System.Text.UTF8Encoding($false)))
            return
        } catch {
            $exception = $_.Exception
            if ($exception -is [System.Management.Automation.MethodInvocationException]) {
                $exception = $exception.InnerException
            }
            if ($null -eq $exception -or $exception.GetType() -ne [System.IO.IOException] -or
                $log.WaitLeft -lt $pause -or [DateTime]::UtcNow -ge $deadline) {
                return
            }
        }
        Start-Sleep -Milliseconds $pause
        $log.WaitLeft -= $pause
    }
}

# The header of a run's record: when it started (UTC), what it does, for which kind, by which
# version of the setup.
function Get-LogHeader {
    return ($runStarted.ToString("yyyy-MM-dd'T'HH:mm:ss'Z'", [System.Globalization.CultureInfo]::InvariantCulture) +
        ' ' + $log.Action + ' ' + $agent + ', setup ' + $setupVersion)
}

# Activation runs every minute while the server is not ready: setup.log.repeat holds the last
# activation outcome that was written and how many identical runs were left out since.
function Get-RepeatPath {
    return ([string]$log.Path + '.repeat')
}

function Read-RepeatRecord {
    try {
        $path = Get-RepeatPath
        if ([System.IO.File]::Exists($path)) {
            $text = [System.IO.File]::ReadAllText($path)
            $split = $text.IndexOf("`n")
            if ($split -gt 0) {
                return @{ Runs = [int]$text.Substring(0, $split); Outcome = $text.Substring($split + 1) }
            }
        }
    } catch {
    }
    return @{ Runs = 0; Outcome = $null }
}

function Get-RepeatLines {
    param([int]$Count)
    if ($Count -eq 1) {
        return @('... repeated 1 time')
    }
    if ($Count -gt 1) {
        return @('... repeated ' + $Count + ' times')
    }
    return @()
}

# Starts the run's record once the data directory is checked and protected. A deferring run
# (activation, the watchdog) writes its record at the end; any other run writes the header and
# the lines so far now, after the count of activation runs that were left out.
function Open-Log {
    param([string]$Action, [bool]$Deferred)
    $log.Path = Join-Path $dataDir 'setup.log'
    $log.Action = $Action
    $log.Deferred = $Deferred
    if ($Deferred) {
        return
    }
    $repeat = Read-RepeatRecord
    try {
        [System.IO.File]::Delete((Get-RepeatPath))
    } catch {
    }
    Add-LogText (@(Get-RepeatLines $repeat.Runs) + @(Get-LogHeader) + @($log.Pending)) -Rotate
    $log.Pending.Clear()
}

# Ends the run's record with the exit code. An activation outcome (its lines and exit code)
# equal to the last one written only adds to the count of left-out runs.
function Close-Log {
    param([int]$ExitCode)
    if ($null -eq $log.Path) {
        return
    }
    $closing = 'Exit code ' + $ExitCode + '.'
    if (-not $log.Deferred) {
        Add-LogText @($closing)
        return
    }
    $lines = @($log.Pending) + @($closing)
    $repeatLines = @()
    if ($log.Action -eq 'activate') {
        $outcome = $lines -join "`n"
        $repeat = Read-RepeatRecord
        $count = 0
        if ($repeat.Outcome -ceq $outcome) {
            $count = $repeat.Runs + 1
        } else {
            $repeatLines = @(Get-RepeatLines $repeat.Runs)
        }
        try {
            [System.IO.File]::WriteAllText((Get-RepeatPath), ([string]$count + "`n" + $outcome), (New-Object System.Text.UTF8Encoding($false)))
        } catch {
        }
        if ($count -gt 0) {
            return
        }
    }
    # The watchdog runs without the lock: the count of left-out activation runs stays with the
    # runs that hold it, which read and write it.
    Add-LogText ($repeatLines + @(Get-LogHeader) + $lines) -Rotate
}

function Assert-NoReparsePoint {
    param([string]$Path)
    $current = $Path
    while (-not [string]::IsNullOrEmpty($current)) {
        # DirectoryInfo reads the element itself without following it, hidden or not; -1 means
        # it does not exist.
        $attributes = [int](New-Object System.IO.DirectoryInfo($current)).Attributes
        if ($attributes -ne -1 -and ($attributes -band [int][System.IO.FileAttributes]::ReparsePoint) -ne 0) {
            throw 'Setup paths must not contain junctions or symbolic links.'
        }
        $parent = [System.IO.Path]::GetDirectoryName($current)
        if ([string]::IsNullOrEmpty($parent) -or $parent -eq $current) {
            break
        }
        $current = $parent
    }
}

function Protect-Directory {
    param([string]$Path)
    Assert-NoReparsePoint $Path
    New-Item -ItemType Directory -Path $Path -Force | Out-Null
    $acl = Get-Acl -LiteralPath $Path
    $acl.SetSecurityDescriptorSddlForm('O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)', 'Owner, Access')
    Set-Acl -LiteralPath $Path -AclObject $acl
}

# Puts the replacement in the target's place with ReplaceFile, which keeps the old text under
# the backup name until the new one has the target's name: Move-Item -Force deletes the target
# first, and a power cut between the two would leave no file. ReplaceFile is reached through
# FileInfo's method, an instance member that a test bench can extend to fail as Windows fails;
# the script itself has no switch for it. A failure is reported with the old text back at the
# target, wherever ReplaceFile had left it, and no backup; the replacement is the caller's.
function Invoke-FileReplace {
    param([string]$Replacement, [string]$Target, [string]$Backup)
    try {
        $null = (New-Object System.IO.FileInfo($Replacement)).Replace($Target, $Backup)
    } catch {
        $failure = $_
        # 1177: the target already carries the backup name.
        if (-not [System.IO.File]::Exists($Target) -and [System.IO.File]::Exists($Backup)) {
            try {
                [System.IO.File]::Move($Backup, $Target)
            } catch {
            }
        }
        throw $failure
    }
    try {
        [System.IO.File]::Delete($Backup)
    } catch {
    }
}

function Write-Private {
    param([string]$Path, [AllowEmptyString()][string]$Text)
    $temporary = $Path + '.' + [Guid]::NewGuid().ToString('N') + '.new'
    try {
        $bytes = (New-Object System.Text.UTF8Encoding($false)).GetBytes($Text)
        $stream = [System.IO.File]::Open($temporary, [System.IO.FileMode]::CreateNew, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $stream.Write($bytes, 0, $bytes.Length)
            # NTFS journals the rename, not the data: on the disk before the name changes, so
            # that a power cut cannot leave the name on a file of zeros.
            $stream.Flush($true)
        } finally {
            $stream.Dispose()
        }
        if ([System.IO.File]::Exists($Path)) {
            Invoke-FileStep $Path { Invoke-FileReplace $temporary $Path ($temporary + '.old') }
        } else {
            [System.IO.File]::Move($temporary, $Path)
        }
    } finally {
        if (Test-Path -LiteralPath $temporary) {
            Remove-Item -LiteralPath $temporary -Force -ErrorAction SilentlyContinue
        }
    }
}

function Invoke-Checked {
    # -Output: a list that also receives the output lines, for a caller that reads a refusal.
    param([string]$Program, [AllowEmptyCollection()][string[]]$Arguments = @(), [System.Collections.Generic.List[string]]$Output)
    # Windows PowerShell 5.1 turns every standard-error line of a native program into an error
    # record, which would end the run under "Stop" even when the program succeeds; PowerShell 7
    # does not. The exit code alone decides, so errors only "continue" for this call.
    $previousPreference = $ErrorActionPreference
    $ErrorActionPreference = 'Continue'
    # PowerShell 7 can also raise on a non-zero exit code; that is judged below instead.
    $PSNativeCommandUseErrorActionPreference = $false
    try {
        $global:LASTEXITCODE = 0
        & $Program @Arguments 2>&1 | ForEach-Object {
            Write-Log ([string]$_)
            if ($null -ne $Output) {
                $Output.Add([string]$_)
            }
        }
        $exitCode = $LASTEXITCODE
    } finally {
        $ErrorActionPreference = $previousPreference
    }
    if ($exitCode -ne 0) {
        throw ('A required operation failed (exit ' + $exitCode + ').')
    }
}

# JSON parsed by a .NET method rather than ConvertFrom-Json: module logging records every
# command's parameters, and these texts carry credentials. Nothing for text that is not JSON
# (Windows PowerShell 5.1's parse error would quote the text).
function ConvertFrom-JsonText {
    param([AllowEmptyString()][string]$Text)
    $parseError = $null
    try {
        $parsed = [Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson($Text, [ref]$parseError)
    } catch {
        return $null
    }
    if ($null -ne $parseError) {
        return $null
    }
    # Unrolled, a top-level array of one object would pass for that object.
    return , $parsed
}

# The saved state as a hashtable, or nothing without a state file.
function Read-State {
    if (-not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
        return
    }
    $parsed = ConvertFrom-JsonText ([System.IO.File]::ReadAllText($statePath))
    if ($parsed -isnot [System.Management.Automation.PSCustomObject]) {
        throw 'The saved installation state is damaged. Remove the installation with credential purge and install again.'
    }
    $state = @{}
    foreach ($property in $parsed.PSObject.Properties) {
        $state[$property.Name] = $property.Value
    }
    if ($state.ContainsKey('token')) {
        Add-Secret ([string]$state['token'])
    }
    return $state
}

# A member that a flow needs from the saved state.
function Get-StateValue {
    param([System.Collections.IDictionary]$State, [string]$Name)
    if (-not $State.Contains($Name)) {
        throw ('The saved installation state has no ' + $Name + ' member. Remove the installation with credential purge and install again.')
    }
    return $State[$Name]
}

function Save-State {
    param([System.Collections.IDictionary]$Record)
    Write-Private $statePath (ConvertTo-Json -InputObject $Record -Depth 8 -Compress)
}

# The message of a failure. Some platform errors carry their text only on an inner exception
# (a damaged ZIP archive, for one); an empty message would leave the user with nothing.
function Get-ErrorText {
    param($ErrorRecord)
    $exception = $ErrorRecord.Exception
    while ($null -ne $exception) {
        if (-not [string]::IsNullOrEmpty($exception.Message)) {
            return $exception.Message
        }
        $exception = $exception.InnerException
    }
    $text = [string]$ErrorRecord
    if (-not [string]::IsNullOrEmpty($text)) {
        return $text
    }
    return $ErrorRecord.Exception.GetType().FullName
}

# Waits up to the given time for the per-agent lock; a run that died holding it hands it over.
function Request-Lock {
    param($Lock, [int]$Milliseconds)
    try {
        return $Lock.WaitOne($Milliseconds)
    } catch [System.Threading.AbandonedMutexException] {
        return $true
    }
}

# The watchdog keeps a record only of a run that acted or failed, and only in a data directory
# that an installation made: it creates no directory, and writes none that it has not checked
# and protected.
function Open-WatchLog {
    if (@($log.Pending).Count -eq 0) {
        return
    }
    try {
        if (Test-Path -LiteralPath $dataDir -PathType Container) {
            Assert-NoReparsePoint $dataDir
            Protect-Directory $rootDataDir
            Protect-Directory $dataDir
            Open-Log 'watch' $true
        }
    } catch {
    }
}

# ---------------------------------------------------------------------------------------------
# Shared helpers

function Test-ServiceExists {
    param([string]$Name)
    return ($null -ne (Get-Service -Name $Name -ErrorAction SilentlyContinue))
}

# True once the service reports the status, false when the time runs out first. A service that
# is gone counts as stopped. The time is counted both in the pauses taken and on the clock, and
# runs out with whichever is spent first.
function Wait-ServiceStatus {
    param([string]$Name, [string]$Status, [int]$Seconds)
    $deadline = [DateTime]::UtcNow.AddSeconds($Seconds)
    $pause = 500
    $slept = 0
    while ($true) {
        $service = Get-Service -Name $Name -ErrorAction SilentlyContinue
        if ($null -ne $service -and [string]$service.Status -eq $Status) {
            return $true
        }
        if ($null -eq $service -and $Status -eq 'Stopped') {
            return $true
        }
        if ($slept -ge $Seconds * 1000 -or [DateTime]::UtcNow -ge $deadline) {
            return $false
        }
        Start-Sleep -Milliseconds $pause
        $slept += $pause
    }
}

# A source name is unique across all event logs, whichever log it was registered under.
function Test-EventLogSource {
    param([string]$Name)
    return (Test-Path -Path ('HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*\' + $Name))
}

function Wait-ServiceRunning {
    param([string]$Name, [int]$Seconds)
    return (Wait-ServiceStatus $Name 'Running' $Seconds)
}

# The Win32 error code inside a failed service request, or 0.
function Get-Win32ErrorCode {
    param([System.Exception]$Exception)
    while ($null -ne $Exception) {
        if ($Exception -is [System.ComponentModel.Win32Exception]) {
            return $Exception.NativeErrorCode
        }
        $Exception = $Exception.InnerException
    }
    return 0
}

# The Win32 error code of a failed file step, or 0: an IOException carries it in the low word
# of its HRESULT (0x8007xxxx), access denied comes as UnauthorizedAccessException.
function Get-FileErrorCode {
    param([System.Exception]$Exception)
    while ($null -ne $Exception) {
        if ($Exception -is [System.UnauthorizedAccessException]) {
            return 5
        }
        if ($Exception -is [System.ComponentModel.Win32Exception]) {
            return $Exception.NativeErrorCode
        }
        if ($Exception -is [System.IO.IOException] -and ($Exception.HResult -band 0xFFFF0000) -eq 0x80070000) {
            return ($Exception.HResult -band 0xFFFF)
        }
        $Exception = $Exception.InnerException
    }
    return 0
}

# A file that the security software took away or a policy refuses ends the run at once, by name.
function Assert-FileNotBlocked {
    param([int]$Code, [string]$Path)
    if ($Code -eq 225) {
        throw ('The file ' + $Path + ' was quarantined by the security software. Have it released and excluded there, then run the setup again.')
    }
    if ($Code -eq 4551 -or $Code -eq 1260) {
        throw ('The file ' + $Path + ' is blocked by an application control policy. Allow it in the policy, then run the setup again.')
    }
}

# Runs a copy, move, replace or delete of the path. Endpoint security opens every new
# executable for a moment; a step that meets its handle (sharing 32, lock 33, access denied 5)
# is tried again, backing off, for up to 10 seconds, counted both in the pauses taken and on
# the clock.
function Invoke-FileStep {
    param([string]$Path, [scriptblock]$Step)
    $limit = 10000
    $deadline = [DateTime]::UtcNow.AddMilliseconds($limit)
    $pause = 100
    $slept = 0
    while ($true) {
        try {
            & $Step
            return
        } catch {
            $code = Get-FileErrorCode $_.Exception
            Assert-FileNotBlocked $code $Path
            if ($code -ne 5 -and $code -ne 32 -and $code -ne 33) {
                throw
            }
            if ($slept -ge $limit -or [DateTime]::UtcNow -ge $deadline) {
                throw ('The file ' + $Path + ' stayed in use by another program (security software, for one) for 10 seconds: ' + (Get-ErrorText $_))
            }
        }
        Start-Sleep -Milliseconds $pause
        $slept += $pause
        $pause = [Math]::Min($pause * 2, 2000)
    }
}

# Asks the service manager to start the service and returns at once. Start-Service and
# Restart-Service would wait for as long as the service stays Start Pending, so that no limit
# of the caller could ever apply.
function Request-ServiceStart {
    param([string]$Name)
    $service = Get-Service -Name $Name
    # A start that meets the security software's handle on the program file is tried again.
    Invoke-FileStep (Get-ServiceProgram $Name) {
        try {
            $service.Start()
        } catch {
            # 1056: already starting or running, which is what was asked for.
            if ((Get-Win32ErrorCode $_.Exception) -ne 1056) {
                throw
            }
        }
    }
}

# The program file of a service's command line, or its name where the command cannot be read.
function Get-ServiceProgram {
    param([string]$Name)
    try {
        $command = [string](Get-ItemPropertyValue -LiteralPath ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $Name) -Name 'ImagePath')
    } catch {
        return $Name
    }
    if ($command -match '^"([^"]+)"') {
        return $Matches[1]
    }
    return $command
}

function Start-ServiceWithin {
    param([string]$Name, [int]$Seconds)
    Request-ServiceStart $Name
    if (-not (Wait-ServiceStatus $Name 'Running' $Seconds)) {
        throw ('The ' + $Name + ' service did not reach the running state within ' + $Seconds + ' seconds.')
    }
}

# Stops the service and waits for it at most the given time; Stop-Service would wait for as
# long as it stays Stop Pending. A service hanging in Start Pending accepts no stop (1061):
# with -EndHungStart its process, as the service manager reports it, is ended instead, as the
# watchdog does.
function Stop-ServiceWithin {
    param([string]$Name, [int]$Seconds, [switch]$EndHungStart)
    $service = Get-Service -Name $Name
    if ([string]$service.Status -ne 'Stopped') {
        try {
            $service.Stop()
        } catch {
            $failure = $_
            $code = Get-Win32ErrorCode $failure.Exception
            if ($code -eq 1061) {
                $entry = Get-CimInstance -ClassName Win32_Service -Filter ("Name='" + $Name + "'")
                if ($null -ne $entry -and [string]$entry.State -eq 'Start Pending' -and $EndHungStart -and [int]$entry.ProcessId -ne 0) {
                    try {
                        Stop-Process -Id ([int]$entry.ProcessId) -Force
                    } catch [Microsoft.PowerShell.Commands.ProcessCommandException] {
                        # It ended by itself meanwhile.
                    }
                    Write-Log ('Ended the ' + $Name + ' service process, which was hanging in its start.')
                } elseif ($null -eq $entry -or [string]$entry.State -ne 'Stop Pending') {
                    throw $failure
                }
            } elseif ($code -ne 1062) {
                # 1062: it stopped meanwhile.
                throw $failure
            }
        }
    }
    if (-not (Wait-ServiceStatus $Name 'Stopped' $Seconds)) {
        throw ('The ' + $Name + ' service did not stop within ' + $Seconds + ' seconds.')
    }
}

# A task that is already gone is what the caller wants.
function Unregister-TaskQuietly {
    param([string]$Name)
    try {
        ScheduledTasks\Unregister-ScheduledTask -TaskName $Name -Confirm:$false -ErrorAction Stop
    } catch {
        # Any other failure leaves a task that would run on: it is not what the caller wants.
        if ($_.CategoryInfo.Category -ne [System.Management.Automation.ErrorCategory]::ObjectNotFound) {
            throw
        }
    }
}

# Runs a program as a separate process with one argument string and returns its exit code.
# Windows PowerShell's process object can come back without one (no handle kept to the
# process): that is a failure, never a 0.
function Invoke-SeparateProcess {
    param([string]$Program, [string]$ArgumentString)
    $process = Start-Process -FilePath $Program -ArgumentList $ArgumentString -Wait -PassThru
    $code = $process.ExitCode
    if ($null -eq $code) {
        throw ('The program ' + [System.IO.Path]::GetFileName($Program) + ' ended without an exit code.')
    }
    return [int]$code
}

# Writes the removal copy of the setup executable and the Windows uninstall entry; returns the
# removal copy's path.
function Install-RemovalEntry {
    param([string]$Version)
    $setupExe = $env:BRINDLECOVE_SETUP_EXE
    if ([string]::IsNullOrEmpty($setupExe)) {
        throw 'The path of the setup executable is not known.'
    }
    $removalCopy = Join-Path $programDir 'setup.exe'
    # --console: a failure's text reaches the log, and no box waits where nobody can see it.
    Invoke-Checked $setupExe @('--console', '--write-uninstaller', $removalCopy)

    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $agent
    # Inventory tools report the first installation's date; a re-installation keeps it.
    $installDate = $null
    if (Test-Path -LiteralPath $key) {
        $installDate = (Get-Item -LiteralPath $key).GetValue('InstallDate')
    }
    if ($installDate -isnot [string] -or $installDate -notmatch '^[0-9]{8}\z') {
        $installDate = [DateTime]::Now.ToString('yyyyMMdd', [System.Globalization.CultureInfo]::InvariantCulture)
    }
    # The program directory's size in KiB, rounded up, as Settings shows it.
    $bytes = 0
    foreach ($file in @(Get-ChildItem -LiteralPath $programDir -Recurse -File -Force)) {
        $bytes += $file.Length
    }
    $size = [int][Math]::Min([Math]::Ceiling($bytes / 1024), [int]::MaxValue)
    # -Force on an existing key replaces it with an empty one, so no stale value survives.
    New-Item -Path $key -Force | Out-Null
    $uninstall = '"' + $removalCopy + '" --uninstall ' + $agent
    $values = @(
        @('DisplayName', 'String', ($label + ' (Brindlecove)')),
        @('DisplayVersion', 'String', $Version),
        @('Publisher', 'String', 'Talvenor'),
        @('InstallLocation', 'String', $programDir),
        @('UninstallString', 'String', $uninstall),
        @('QuietUninstallString', 'String', ($uninstall + ' --quiet')),
        @('NoModify', 'DWord', 1),
        @('NoRepair', 'DWord', 1),
        @('InstallDate', 'String', $installDate),
        @('EstimatedSize', 'DWord', $size)
    )
    foreach ($value in $values) {
        New-ItemProperty -LiteralPath $key -Name $value[0] -PropertyType $value[1] -Value $value[2] -Force | Out-Null
    }
    return $removalCopy
}

# A task that runs the removal copy as SYSTEM every minute, first one minute from now.
function Register-MinuteTask {
    param([string]$Name, [string]$Program, [string]$ArgumentString)
    # The ScheduledTasks commands are CDXML functions: the script's error preference does not
    # reach them, so each call stops on its own error. Called by their module-qualified names, so
    # that no module earlier on the module path answers instead.
    $action = ScheduledTasks\New-ScheduledTaskAction -Execute $Program -Argument $ArgumentString -ErrorAction Stop
    # Without a repetition duration Windows repeats the trigger indefinitely; TimeSpan.MaxValue
    # is refused by current task schedulers.
    $trigger = ScheduledTasks\New-ScheduledTaskTrigger -Once -At ((Get-Date).AddMinutes(1)) -RepetitionInterval (New-TimeSpan -Minutes 1) -ErrorAction Stop
    # LocalSystem by SID: other task tools show the account name localized.
    $principal = ScheduledTasks\New-ScheduledTaskPrincipal -UserId 'S-1-5-18' -LogonType ServiceAccount -RunLevel Highest -ErrorAction Stop
    # The defaults would skip the task on battery power.
    $settings = ScheduledTasks\New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew -ErrorAction Stop
    ScheduledTasks\Register-ScheduledTask -TaskName $Name -TaskPath '\' -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force -ErrorAction Stop | Out-Null
}

function Install-ActivationTask {
    param([string]$RemovalCopy)
    Register-MinuteTask $taskName $RemovalCopy ('--activate ' + $agent + ' --quiet')
}

function Install-WatchdogTask {
    param([string]$RemovalCopy)
    Register-MinuteTask $watchdogName $RemovalCopy ('--watch ' + $agent + ' --quiet')
}

# ---------------------------------------------------------------------------------------------
# Payloads

function Test-Digest {
    param([AllowNull()]$Algorithm, [AllowNull()]$Digest)
    if ($Algorithm -isnot [string] -or $Digest -isnot [string]) {
        return $false
    }
    switch ($Algorithm) {
        'SHA256' { return ($Digest -cmatch '^[0-9A-Fa-f]{64}\z') }
        'SHA512' { return ($Digest -cmatch '^[0-9A-Fa-f]{128}\z') }
    }
    return $false
}

function Copy-Directory {
    param([string]$Source, [string]$Destination)
    foreach ($item in @(Get-ChildItem -LiteralPath $Source -Recurse -Force)) {
        $relative = $item.FullName.Substring($Source.Length).TrimStart([char]'\', [char]'/')
        $target = Join-Path $Destination $relative
        if ($item.PSIsContainer) {
            New-Item -ItemType Directory -Path $target -Force | Out-Null
        } else {
            Invoke-FileStep $target { Copy-Item -LiteralPath $item.FullName -Destination $target -Force }
        }
    }
}

# A file's digest in hexadecimal, through .NET: Get-FileHash is a module function that a module
# earlier on the module path could answer for. SHA256.Create and SHA512.Create give the
# FIPS-validated implementation where the system requires one (the *Managed classes refuse).
function Get-FileDigest {
    param([string]$Path, [string]$Algorithm)
    switch ($Algorithm) {
        'SHA256' { $hasher = [System.Security.Cryptography.SHA256]::Create() }
        'SHA512' { $hasher = [System.Security.Cryptography.SHA512]::Create() }
        default { throw ('Unknown digest algorithm ' + $Algorithm + '.') }
    }
    try {
        try {
            $stream = [System.IO.File]::Open($Path, [System.IO.FileMode]::Open, [System.IO.FileAccess]::Read, [System.IO.FileShare]::Read)
        } catch {
            $reason = $_.Exception
            if ($reason -is [System.Management.Automation.MethodInvocationException] -and $null -ne $reason.InnerException) {
                $reason = $reason.InnerException
            }
            throw ("The file '" + $Path + "' cannot be read: " + $reason.Message)
        }
        try {
            return [System.BitConverter]::ToString($hasher.ComputeHash($stream)).Replace('-', '')
        } finally {
            $stream.Dispose()
        }
    } finally {
        $hasher.Dispose()
    }
}

# Extracts a ZIP archive into a new folder through .NET: Expand-Archive is a module function that
# a module earlier on the module path could answer for, and 5.1's is slow on thousands of
# entries. powershell.exe keeps .NET Framework's limit on paths, 259 characters for a file and
# 247 for a folder; every entry is checked against it and against the folder's bounds before the
# first one is written, so that a refused archive leaves nothing behind.
function Expand-ZipArchive {
    param([string]$Archive, [string]$Destination)
    Add-Type -AssemblyName System.IO.Compression.FileSystem
    $separator = [System.IO.Path]::DirectorySeparatorChar
    $root = [System.IO.Path]::GetFullPath($Destination).TrimEnd([char]'\', [char]'/')
    try {
        $zip = [System.IO.Compression.ZipFile]::OpenRead($Archive)
    } catch {
        $reason = $_.Exception
        if ($reason -is [System.Management.Automation.MethodInvocationException] -and $null -ne $reason.InnerException) {
            $reason = $reason.InnerException
        }
        throw $reason
    }
    try {
        $plan = New-Object 'System.Collections.Generic.List[object]'
        foreach ($entry in $zip.Entries) {
            $name = $entry.FullName
            $relative = $name.Replace([char]'\', [char]'/').Replace([char]'/', $separator).TrimEnd($separator)
            # Counted segment by segment before any path is resolved: Windows PowerShell's path
            # functions refuse a long path before they would tell where it leads.
            $depth = 0
            $outside = ($relative -eq '' -or [System.IO.Path]::IsPathRooted($relative) -or $relative.Contains(':'))
            foreach ($segment in $relative.Split($separator)) {
                if ($segment -eq '..') {
                    $depth--
                } elseif ($segment -ne '' -and $segment -ne '.') {
                    $depth++
                }
                if ($depth -lt 0) {
                    $outside = $true
                }
            }
            if ($outside) {
                throw ('The archive entry ' + $name + ' points outside its folder.')
            }
            $target = $root + $separator + $relative
            $isFolder = ($entry.Name -eq '')
            $folder = $target
            if (-not $isFolder) {
                $folder = $target.Substring(0, $target.LastIndexOf($separator))
            }
            if ($folder.Length -gt 247) {
                throw ('The archive entry ' + $name + ' needs a folder path of ' + $folder.Length + ' characters; Windows PowerShell allows 247.')
            }
            if ($target.Length -gt 259) {
                throw ('The archive entry ' + $name + ' needs a path of ' + $target.Length + ' characters; Windows PowerShell allows 259.')
            }
            $full = [System.IO.Path]::GetFullPath($target)
            if (-not $full.StartsWith($root + $separator, [System.StringComparison]::OrdinalIgnoreCase)) {
                throw ('The archive entry ' + $name + ' points outside its folder.')
            }
            $plan.Add(@{ Entry = $entry; Path = $full; Folder = $folder; IsFolder = $isFolder })
        }
        $made = New-Object 'System.Collections.Generic.HashSet[string]' ([System.StringComparer]::OrdinalIgnoreCase)
        New-Item -ItemType Directory -Path $root -Force | Out-Null
        foreach ($item in $plan) {
            if ($made.Add($item.Folder)) {
                New-Item -ItemType Directory -Path $item.Folder -Force | Out-Null
            }
            if (-not $item.IsFolder) {
                [System.IO.Compression.ZipFileExtensions]::ExtractToFile($item.Entry, $item.Path, $true)
            }
        }
    } finally {
        $zip.Dispose()
    }
}

# ---------------------------------------------------------------------------------------------
# Downloads

# The exception behind a .NET call's error: PowerShell wraps it ("Exception calling ...").
function Get-CallFailure {
    param([System.Exception]$Exception)
    if ($Exception -is [System.Management.Automation.MethodInvocationException] -and $null -ne $Exception.InnerException) {
        return $Exception.InnerException
    }
    return $Exception
}

# Whole megabytes: the space needed rounded up, the space free rounded down.
function Format-Megabytes {
    param([long]$Bytes, [switch]$Up)
    if ($Up) {
        return ([string][long][Math]::Ceiling($Bytes / 1048576) + ' MB')
    }
    return ([string][long][Math]::Floor($Bytes / 1048576) + ' MB')
}

# Free bytes on the volume with the given root ("C:\"), or $null where Windows does not say: a
# check that cannot be made does not hold up the installation.
function Get-FreeSpace {
    param([string]$Root)
    $device = $Root.TrimEnd('\')
    try {
        $disk = @(Get-CimInstance -ClassName Win32_LogicalDisk -Filter ("DeviceID='" + $device.Replace('\', '\\').Replace("'", "\'") + "'"))
    } catch {
        return $null
    }
    if (@($disk).Count -ne 1 -or $null -eq $disk[0].FreeSpace) {
        return $null
    }
    return [long]$disk[0].FreeSpace
}

# Before the first byte of an archive is written: room on the data volume for the archive and
# its extraction, and on the program volume for the version folder. The vendors' archives unpack
# to about three times their size, and the version folder holds about as much again.
function Assert-PayloadRoom {
    param([long]$ArchiveBytes, [string]$Title)
    $unpacked = 3 * $ArchiveBytes
    $needs = [ordered]@{}
    foreach ($need in @(@($dataDir, ($ArchiveBytes + $unpacked)), @($programDir, $unpacked))) {
        $root = [System.IO.Path]::GetPathRoot([System.IO.Path]::GetFullPath([string]$need[0]))
        $key = $root.ToUpperInvariant()
        if ($needs.Contains($key)) {
            $needs[$key].Bytes += [long]$need[1]
        } else {
            $needs[$key] = @{ Root = $root; Bytes = [long]$need[1] }
        }
    }
    foreach ($volume in $needs.Values) {
        $free = Get-FreeSpace $volume.Root
        if ($null -ne $free -and $free -lt $volume.Bytes) {
            throw ('Not enough free space on ' + $volume.Root + ' to download and install ' + $Title + ': ' +
                (Format-Megabytes $volume.Bytes -Up) + ' needed, ' + (Format-Megabytes $free) + ' free.')
        }
    }
}

# A line at each further tenth of an archive of some size; a restarted download does not repeat
# the tenths already shown.
function Write-DownloadProgress {
    param([hashtable]$Transfer)
    $total = $Transfer.Total
    if ($total -lt 10 * 1048576) {
        return
    }
    while ($Transfer.Shown -lt 10 -and $Transfer.Received * 10 -ge $total * ($Transfer.Shown + 1)) {
        $Transfer.Shown++
        Write-Log ('Downloaded ' + [string][long][Math]::Floor($total * $Transfer.Shown / 10 / 1048576) + ' of ' +
            [string][long][Math]::Floor($total / 1048576) + ' MB')
    }
}

# One request for the rest of an archive: from the bytes already in the file when the server
# honours the range, else from the start. True once the archive is complete; false with the
# cause in Transfer.Fault when the link failed and another attempt may succeed; any other
# failure (an HTTP error, a full disk, no room) is thrown.
function Receive-ArchivePart {
    param([string]$Url, [string]$Path, [string]$Title, [hashtable]$Transfer, [DateTime]$Deadline)
    $request = [System.Net.WebRequest]::Create($Url)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The payload catalog URL is not an HTTP URL.'
    }
    $remaining = [int][Math]::Max(1000, ($Deadline - [DateTime]::UtcNow).TotalMilliseconds)
    $request.Method = 'GET'
    $request.UserAgent = 'Brindlecove-Setup/' + $setupVersion
    $request.Timeout = $remaining
    # A link silent for a minute is dead: the next attempt takes over.
    $request.ReadWriteTimeout = [Math]::Min($remaining, 60000)
    if ($Transfer.Received -gt 0) {
        $request.AddRange([long]$Transfer.Received)
    }
    try {
        $response = $request.GetResponse()
    } catch {
        $failure = Get-CallFailure $_.Exception
        $webError = $failure
        while ($null -ne $webError -and $webError -isnot [System.Net.WebException]) {
            $webError = $webError.InnerException
        }
        if ($null -ne $webError -and $null -ne $webError.Response) {
            $status = [int]$webError.Response.StatusCode
            $webError.Response.Close()
            # A server error may pass; a range beyond what the server has means starting over.
            if ($status -ge 500 -or ($status -eq 416 -and $Transfer.Received -gt 0)) {
                if ($status -eq 416) {
                    $Transfer.Received = [long]0
                }
                $Transfer.Fault = $webError
                return $false
            }
            throw $webError
        }
        if (Test-NoResponse $failure) {
            $Transfer.Fault = $failure
            return $false
        }
        throw $failure
    }
    try {
        $start = [long]0
        $total = [long]$response.ContentLength
        if ([int]$response.StatusCode -eq 206) {
            $range = [string]$response.Headers['Content-Range']
            if ($range -notmatch '^bytes (\d+)-(\d+)/(\d+|\*)$' -or [long]$Matches[1] -ne $Transfer.Received) {
                $Transfer.Received = [long]0
                $Transfer.Fault = New-Object System.IO.InvalidDataException('The server sent another part of the archive than the one asked for.')
                return $false
            }
            $start = $Transfer.Received
            if ($Matches[3] -ne '*') {
                $total = [long]$Matches[3]
            } elseif ($total -ge 0) {
                $total = $start + $total
            }
        }
        $Transfer.Received = $start
        $Transfer.Total = $total
        if (-not $Transfer.RoomChecked) {
            # Without a length (a chunked answer) there is nothing to check against.
            if ($total -ge 0) {
                Assert-PayloadRoom $total $Title
            }
            $Transfer.RoomChecked = $true
        }
        $stream = $response.GetResponseStream()
        $file = [System.IO.File]::Open($Path, [System.IO.FileMode]::OpenOrCreate, [System.IO.FileAccess]::Write, [System.IO.FileShare]::None)
        try {
            $file.SetLength($start)
            $file.Position = $start
            $buffer = New-Object byte[] 65536
            while ($true) {
                if ([DateTime]::UtcNow -ge $Deadline) {
                    throw ('The download of ' + $Title + ' did not finish within 10 minutes.')
                }
                try {
                    $count = $stream.Read($buffer, 0, $buffer.Length)
                } catch {
                    $Transfer.Fault = Get-CallFailure $_.Exception
                    $file.Flush()
                    return $false
                }
                if ($count -le 0) {
                    break
                }
                $file.Write($buffer, 0, $count)
                $Transfer.Received += $count
                Write-DownloadProgress $Transfer
            }
            $file.Flush()
        } finally {
            $file.Dispose()
        }
        if ($total -ge 0 -and $Transfer.Received -lt $total) {
            $Transfer.Fault = New-Object System.IO.IOException(('The connection closed after ' + $Transfer.Received + ' of ' + $total + ' bytes.'))
            return $false
        }
        return $true
    } finally {
        $response.Close()
    }
}

# Downloads an archive into the file: up to three attempts, each resuming where the last broke
# off, with short pauses between them, all within ten minutes.
function Receive-Archive {
    param([string]$Url, [string]$Path, [string]$Title)
    $attempts = 3
    $deadline = [DateTime]::UtcNow.AddSeconds(600)
    $transfer = @{ Received = [long]0; Total = [long]-1; Shown = 0; RoomChecked = $false; Fault = $null }
    for ($attempt = 1; $true; $attempt++) {
        $transfer.Fault = $null
        try {
            if (Receive-ArchivePart $Url $Path $Title $transfer $deadline) {
                return
            }
        } catch {
            throw (Get-CallFailure $_.Exception)
        }
        $reason = Get-ErrorText (New-Object System.Management.Automation.ErrorRecord($transfer.Fault, 'DownloadFailed', 'ConnectionError', $null))
        if ($attempt -ge $attempts -or [DateTime]::UtcNow -ge $deadline) {
            $count = [string]$attempt + ' attempts'
            if ($attempt -eq 1) {
                $count = '1 attempt'
            }
            throw ('The download of ' + $Title + ' failed after ' + $count + ': ' + $reason)
        }
        Write-Log ('Download attempt ' + $attempt + ' of ' + $attempts + ' failed: ' + $reason)
        # Counted in pauses as well as on the clock, ending with whichever is spent first.
        $pause = 2000 * $attempt
        $slept = 0
        while ($slept -lt $pause -and [DateTime]::UtcNow -lt $deadline) {
            Start-Sleep -Milliseconds 500
            $slept += 500
        }
    }
}

function Get-Payload {
    param([string]$Kind)

    $arch = '__ARCH__'
    if ($Kind -eq 'vector' -or $Kind -eq 'alloy') {
        if ('__ARCH__' -eq 'arm64') {
            Write-Log ($label + ' uses its upstream x64 build through Windows 11 emulation.')
        }
        $arch = 'amd64'
    }
    $kindEntry = $payloads.$Kind
    $version = [string]$kindEntry.version
    $entry = $kindEntry.$arch
    $algorithm = $entry.algorithm
    $expected = $entry.hash
    # An unverified or malformed catalog digest must never let an archive through.
    if (-not (Test-Digest $algorithm $expected)) {
        throw ('The payload catalog has no valid checksum for ' + $Kind + ' ' + $version + ' (' + $arch + ').')
    }

    $archivePath = Join-Path $dataDir ($Kind + '-' + $version + '-' + $arch + '.zip')
    $cached = $false
    if (Test-Path -LiteralPath $archivePath -PathType Leaf) {
        $cached = ((Get-FileDigest $archivePath $algorithm) -eq $expected)
    }
    if (-not $cached) {
        Write-Log ('Downloading ' + $Kind + ' ' + $version + '...')
        $partialPath = $archivePath + '.partial'
        # What an earlier run left unfinished is not trusted.
        if (Test-Path -LiteralPath $partialPath) {
            Remove-Item -LiteralPath $partialPath -Force
        }
        try {
            Receive-Archive ([string]$entry.url) $partialPath ($Kind + ' ' + $version)
            $actual = Get-FileDigest $partialPath $algorithm
            if ($actual -ne $expected) {
                throw 'The downloaded archive failed checksum verification.'
            }
            Move-Item -LiteralPath $partialPath -Destination $archivePath -Force
        } finally {
            if (Test-Path -LiteralPath $partialPath) {
                Remove-Item -LiteralPath $partialPath -Force -ErrorAction SilentlyContinue
            }
        }
    }
    Write-Log 'Verified the archive checksum.'

    $versionDir = Join-Path $programDir $version
    if ($Kind -eq 'alloy') {
        $exeName = 'alloy-installer-windows-amd64.exe'
    } else {
        $exeName = $Kind + '.exe'
    }
    $stagingDir = Join-Path $dataDir 'extract'
    if (Test-Path -LiteralPath $stagingDir) {
        Remove-Item -LiteralPath $stagingDir -Recurse -Force
    }
    Expand-ZipArchive $archivePath $stagingDir

    if ($Kind -eq 'elastic-agent') {
        # The launcher sits at the top of the distribution folder; the versioned copy deeper
        # below its data folder does not count.
        $found = @(Get-ChildItem -LiteralPath $stagingDir -Directory -Force |
            ForEach-Object { Join-Path $_.FullName $exeName } |
            Where-Object { Test-Path -LiteralPath $_ -PathType Leaf })
    } else {
        $found = @(Get-ChildItem -LiteralPath $stagingDir -Recurse -File -Force |
            Where-Object { $_.Name -eq $exeName } |
            ForEach-Object { $_.FullName })
    }
    if (@($found).Count -ne 1) {
        throw 'The upstream archive does not contain exactly one agent executable.'
    }
    $match = [string]$found[0]
    $sourceDir = [System.IO.Path]::GetDirectoryName($match)

    New-Item -ItemType Directory -Path $versionDir -Force | Out-Null
    $target = Join-Path $versionDir $exeName
    if ($Kind -eq 'elastic-agent') {
        Copy-Directory $sourceDir $versionDir
    } else {
        $replace = $true
        if (Test-Path -LiteralPath $target -PathType Leaf) {
            $replace = ((Get-FileDigest $target 'SHA256') -ne (Get-FileDigest $match 'SHA256'))
        }
        if ($replace) {
            # A new version folder is staged while the running agent goes on; only the very file
            # that its service runs has to wait for the service's stop.
            if ($Kind -ne 'alloy' -and (Test-ServiceExists $serviceName) -and
                (Get-ServiceProgram $serviceName) -eq $target) {
                Stop-ServiceWithin $serviceName 30
            }
            Invoke-FileStep $target { Copy-Item -LiteralPath $match -Destination $target -Force }
        }
        foreach ($notice in @(Get-ChildItem -LiteralPath $stagingDir -Recurse -File -Force |
                Where-Object { $_.Name -match '^(LICENSE|NOTICE|COPYING)' })) {
            $noticeTarget = Join-Path $versionDir $notice.Name
            Invoke-FileStep $noticeTarget { Copy-Item -LiteralPath $notice.FullName -Destination $noticeTarget -Force }
        }
    }
    Invoke-FileStep $stagingDir { Remove-Item -LiteralPath $stagingDir -Recurse -Force }
    return $target
}

# ---------------------------------------------------------------------------------------------
# Server agent API

function Get-AgentBase {
    param([string]$AgentUrl)
    return $AgentUrl.TrimEnd('/')
}

function Test-TokenForm {
    param([AllowNull()]$Token, [string[]]$Prefixes)
    if ($Token -isnot [string]) {
        return $false
    }
    foreach ($prefix in $Prefixes) {
        if ($Token.Length -gt $prefix.Length -and
            $Token.StartsWith($prefix, [System.StringComparison]::OrdinalIgnoreCase) -and
            $Token.Substring($prefix.Length) -cmatch '^[A-Za-z0-9_-]+\z') {
            return $true
        }
    }
    return $false
}

function Test-InstanceId {
    param([AllowNull()]$InstanceId)
    return ($InstanceId -is [string] -and $InstanceId.Length -gt 0 -and $InstanceId -notmatch "[`r`n]")
}

# A response's body as UTF-8 text, whatever charset the answer names or leaves out.
function Read-ResponseText {
    param([System.Net.WebResponse]$Response)
    $reader = New-Object System.IO.StreamReader($Response.GetResponseStream(), (New-Object System.Text.UTF8Encoding($false)))
    try {
        return $reader.ReadToEnd()
    } finally {
        $reader.Dispose()
    }
}

function Invoke-EnrollRequest {
    param([string]$Kind, $InstallerProfile, [System.Collections.IDictionary]$Body)
    $uri = (Get-AgentBase ([string]$InstallerProfile.agent_url)) + '/agent/v1/' + $Kind + '/enroll'
    # HttpWebRequest rather than Invoke-WebRequest: the token goes to a method of the request,
    # not to a command's parameters, which module logging records; and the request takes the
    # installation's proxy in either PowerShell edition (PowerShell 7's command has its own).
    $request = [System.Net.WebRequest]::Create($uri)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The agent URL is not an HTTP URL.'
    }
    $request.Method = 'POST'
    $request.Timeout = 60000
    $request.ReadWriteTimeout = 60000
    $request.UserAgent = 'Brindlecove-Setup/' + $setupVersion
    $request.Accept = 'application/json'
    $request.ContentType = 'application/json'
    $request.Headers.Add('Authorization', 'Bearer ' + [string]$InstallerProfile.enrollment_token)
    # Sent as bytes so that both PowerShell editions put UTF-8 on the wire.
    $bytes = [System.Text.Encoding]::UTF8.GetBytes((ConvertTo-Json -InputObject $Body -Compress))
    $request.ContentLength = $bytes.Length
    try {
        $outgoing = $request.GetRequestStream()
        try {
            $outgoing.Write($bytes, 0, $bytes.Length)
        } finally {
            $outgoing.Dispose()
        }
        $reply = $request.GetResponse()
        try {
            $text = Read-ResponseText $reply
        } finally {
            $reply.Close()
        }
    } catch {
        throw (Get-CallFailure $_.Exception)
    }
    $response = ConvertFrom-JsonText $text
    if ($response -isnot [System.Management.Automation.PSCustomObject]) {
        throw 'Invalid enrollment response.'
    }
    return $response
}

# Enrolls a Telegraf or Vector collector; returns the checked response.
function Invoke-CollectorEnroll {
    param([string]$Kind, $InstallerProfile, [string]$Version)
    $body = [ordered]@{
        hostname = [System.Net.Dns]::GetHostName()
        os = 'windows'
        arch = '__CPU_ARCH__'
    }
    $body[$Kind + '_version'] = $Version
    $response = Invoke-EnrollRequest $Kind $InstallerProfile $body
    $token = $response.token
    $instanceId = $response.instance_id
    if (-not (Test-TokenForm $token $collectorTokenPrefixes) -or -not (Test-InstanceId $instanceId)) {
        throw 'Invalid enrollment response.'
    }
    Add-Secret $token
    return $response
}

# Enrolls Grafana Alloy; returns the checked response.
function Invoke-AlloyEnroll {
    param($InstallerProfile, [string]$Version)
    $body = [ordered]@{
        hostname = [System.Net.Dns]::GetHostName()
        os = 'windows'
        arch = '__CPU_ARCH__'
        alloy_version = $Version
    }
    $response = Invoke-EnrollRequest 'alloy' $InstallerProfile $body
    $token = $response.token
    $instanceId = $response.instance_id
    $bootstrap = $response.bootstrap
    $flags = $response.flags
    $valid = (Test-TokenForm $token @($alloyTokenPrefix)) -and (Test-InstanceId $instanceId) -and
        ($bootstrap -is [string]) -and ([string]$bootstrap).Length -gt 0 -and ($flags -is [array])
    if ($valid) {
        foreach ($flag in $flags) {
            # Explicit ASCII ranges and a case-sensitive match: a culture-aware case-insensitive
            # match lets letters such as U+212A KELVIN SIGN pass for "k".
            if ($flag -isnot [string] -or $flag -cnotmatch '^--[A-Za-z][A-Za-z0-9.-]*(=[A-Za-z0-9._-]+)?\z') {
                $valid = $false
            }
        }
    }
    if (-not $valid) {
        throw 'Invalid enrollment response.'
    }
    Add-Secret $token
    return $response
}

# True for an exception that means the server gave no answer: a network failure or a time-out.
function Test-NoResponse {
    param([System.Exception]$Exception)
    while ($null -ne $Exception) {
        if ($Exception -is [System.Net.WebException] -or
            $Exception -is [System.Net.Sockets.SocketException] -or
            $Exception -is [System.TimeoutException] -or
            $Exception -is [System.OperationCanceledException] -or
            $Exception.GetType().FullName -eq 'System.Net.Http.HttpRequestException') {
            return $true
        }
        $Exception = $Exception.InnerException
    }
    return $false
}

# Probes the configuration endpoint. Returns the HTTP status (0 when there was no response or
# a success other than 200) and the body of an error response, if any. Any other failure (an
# invalid saved URL, a fault in the script) fails the run.
function Get-ConfigStatus {
    param([string]$ConfigUrl, [string]$Token, [string]$UserAgent)
    # HttpWebRequest rather than Invoke-WebRequest: Windows PowerShell 5.1 gives an error's body
    # only when it has a Content-Length, and with every text between < and > removed; the body
    # is read here from the response itself, whatever its transfer encoding. The token goes to
    # a method of the request, not to a command's parameters.
    $request = [System.Net.WebRequest]::Create($ConfigUrl)
    if ($request -isnot [System.Net.HttpWebRequest]) {
        throw 'The saved configuration URL is not an HTTP URL.'
    }
    $request.Method = 'GET'
    $request.Timeout = 20000
    $request.ReadWriteTimeout = 20000
    $request.UserAgent = $UserAgent
    $request.Headers.Add('Authorization', 'Bearer ' + $Token)
    try {
        $response = $request.GetResponse()
    } catch {
        $webError = $_.Exception
        while ($null -ne $webError -and $webError -isnot [System.Net.WebException]) {
            $webError = $webError.InnerException
        }
        if ($null -eq $webError -or $null -eq $webError.Response) {
            if (Test-NoResponse $_.Exception) {
                return @{ Status = 0; Body = $null }
            }
            throw
        }
        $response = $webError.Response
        try {
            # A body that breaks off is no body; the status stands.
            $body = $null
            try {
                $body = Read-ResponseText $response
            } catch {
                $body = $null
            }
            return @{ Status = [int]$response.StatusCode; Body = $body }
        } finally {
            $response.Close()
        }
    }
    try {
        if ([int]$response.StatusCode -eq 200) {
            return @{ Status = 200; Body = $null }
        }
        return @{ Status = 0; Body = $null }
    } finally {
        $response.Close()
    }
}

# ---------------------------------------------------------------------------------------------
# Proxy: one choice per installation, saved in the state, used by every later run

# The installation's proxy as the state keeps it: the request's (the command line's, else the
# machine's WinHTTP setting), else the running account's own proxy for the server, else none.
function Get-ProxyChoice {
    param($Request, [string]$AgentUrl)
    $given = $Request.PSObject.Properties['proxy']
    if ($null -ne $given) {
        $bypass = @()
        if ($null -ne $given.Value.PSObject.Properties['bypass']) {
            $bypass = @($given.Value.bypass | ForEach-Object { [string]$_ })
        }
        return [ordered]@{ source = [string]$given.Value.source; url = [string]$given.Value.url; bypass = [string[]]$bypass }
    }
    $server = New-Object System.Uri($AgentUrl)
    $accountProxy = [System.Net.WebRequest]::GetSystemWebProxy()
    if ($null -ne $accountProxy -and -not $accountProxy.IsBypassed($server)) {
        $through = $accountProxy.GetProxy($server)
        if ($null -ne $through -and $through -ne $server -and ($through.Scheme -eq 'http' -or $through.Scheme -eq 'https')) {
            # Scheme, host and port only: the agents get no user name or password.
            return [ordered]@{ source = 'system'; url = ($through.Scheme + '://' + $through.Host + ':' + $through.Port); bypass = [string[]]@() }
        }
    }
    return [ordered]@{ source = 'none'; url = ''; bypass = [string[]]@() }
}

# The saved choice as a hashtable; nothing for a state from before the choice was saved.
function Get-SavedProxy {
    param($State)
    if ($null -eq $State -or -not $State.Contains('proxy') -or $null -eq $State['proxy']) {
        return
    }
    $saved = $State['proxy']
    if ($saved -is [System.Collections.IDictionary]) {
        return $saved
    }
    $bypass = @()
    if ($null -ne $saved.PSObject.Properties['bypass']) {
        $bypass = @($saved.bypass | ForEach-Object { [string]$_ })
    }
    return [ordered]@{ source = [string]$saved.source; url = [string]$saved.url; bypass = [string[]]$bypass }
}

# Keeps the installation's choice in the state, written only when it changed.
function Save-ProxyChoice {
    param([System.Collections.IDictionary]$State, [System.Collections.IDictionary]$Choice)
    $saved = Get-SavedProxy $State
    if ($null -ne $saved -and [string]$saved['source'] -ceq [string]$Choice['source'] -and
        [string]$saved['url'] -ceq [string]$Choice['url'] -and
        (@($saved['bypass']) -join ';') -ceq (@($Choice['bypass']) -join ';')) {
        return
    }
    $State['proxy'] = $Choice
    Save-State $State
}

# The script's own requests go through the choice, with the machine's credentials: an
# authenticating proxy answers 407 to requests without them. The account's own proxy stays the
# system's object, which knows its configuration script and its bypass list.
function Use-Proxy {
    param([System.Collections.IDictionary]$Choice)
    $url = [string]$Choice['url']
    if ([string]$Choice['source'] -eq 'system') {
        $proxy = [System.Net.WebRequest]::GetSystemWebProxy()
    } elseif ([string]::IsNullOrEmpty($url)) {
        # A proxy without an address: every request goes direct.
        $proxy = New-Object System.Net.WebProxy
    } else {
        $proxy = New-Object System.Net.WebProxy($url)
        $patterns = New-Object 'System.Collections.Generic.List[string]'
        foreach ($entry in @($Choice['bypass'])) {
            if ([string]$entry -eq '<local>') {
                $proxy.BypassProxyOnLocal = $true
            } elseif (-not [string]::IsNullOrEmpty([string]$entry)) {
                # Matched against "scheme://host" or "scheme://host:port".
                $patterns.Add('^[a-z]+://' + [regex]::Escape([string]$entry).Replace('\*', '.*') + '(:[0-9]+)?$')
            }
        }
        $proxy.BypassList = $patterns.ToArray()
    }
    $proxy.Credentials = [System.Net.CredentialCache]::DefaultNetworkCredentials
    [System.Net.WebRequest]::DefaultWebProxy = $proxy
    if (-not [string]::IsNullOrEmpty($url)) {
        Write-Log ('Connecting through the proxy ' + $url + ' (' + [string]$Choice['source'] + ').')
    } elseif ([string]$Choice['source'] -eq 'option') {
        Write-Log 'Connecting directly, without a proxy, as the command line asks.'
    }
}

# The choice in the form the agents take: the proxy URL, and the bypass list as NO_PROXY
# entries (host names, addresses and domain suffixes). What they cannot express goes through
# the proxy, and the log says so.
function Get-AgentProxy {
    param([System.Collections.IDictionary]$Choice)
    $entries = New-Object 'System.Collections.Generic.List[string]'
    $url = [string]$Choice['url']
    if (-not [string]::IsNullOrEmpty($url)) {
        foreach ($entry in @($Choice['bypass'])) {
            $text = [string]$entry
            if ($text.StartsWith('*.')) {
                $text = $text.Substring(1)
            }
            if ($text -cmatch '^\.?[A-Za-z0-9-]+(\.[A-Za-z0-9-]+)*(:[0-9]+)?\z' -or $text -cmatch '^\[[0-9A-Fa-f:.]+\](:[0-9]+)?\z') {
                $entries.Add($text)
            } elseif (-not [string]::IsNullOrEmpty($text)) {
                Write-Log ('The proxy bypass entry ' + [string]$entry + ' has no equivalent for the agent; its requests there go through the proxy.')
            }
        }
    }
    return @{ Url = $url; NoProxy = ($entries.ToArray() -join ',') }
}

# A service's environment: the lines of the named variables replaced by the given ones,
# unrelated lines kept; nothing is written where there was nothing and nothing comes. The key
# that Get-Item hands out is read-only; a second handle to it may write. The value goes through
# the key's own method: a command's parameters would reach module logging, and Telegraf's lines
# hold its credential.
function Set-ServiceEnvironment {
    param([string]$Names, [string[]]$NewLines)
    $key = Get-Item -LiteralPath (Get-ServiceKeyPath)
    $writable = $key.OpenSubKey('', $true)
    try {
        $lines = New-Object 'System.Collections.Generic.List[string]'
        $existing = $writable.GetValue('Environment')
        if ($null -ne $existing) {
            foreach ($line in @($existing)) {
                if ([string]$line -notmatch ('^(' + $Names + ')=')) {
                    $lines.Add([string]$line)
                }
            }
        }
        foreach ($line in @($NewLines)) {
            $lines.Add($line)
        }
        if ($null -ne $existing -or @($lines).Count -gt 0) {
            $writable.SetValue('Environment', [string[]]$lines.ToArray(), [Microsoft.Win32.RegistryValueKind]::MultiString)
        }
    } finally {
        $writable.Close()
        $key.Close()
    }
}

# A collector's proxy in its service environment, in Go's and Rust's usual variables.
function Set-ServiceProxyEnvironment {
    param([System.Collections.IDictionary]$AgentProxy)
    $lines = @()
    if (-not [string]::IsNullOrEmpty($AgentProxy.Url)) {
        $lines += 'HTTPS_PROXY=' + $AgentProxy.Url
        $lines += 'HTTP_PROXY=' + $AgentProxy.Url
        if (-not [string]::IsNullOrEmpty($AgentProxy.NoProxy)) {
            $lines += 'NO_PROXY=' + $AgentProxy.NoProxy
        }
    }
    Set-ServiceEnvironment 'HTTPS_PROXY|HTTP_PROXY|NO_PROXY' $lines
}

# Alloy's remotecfg block reads no proxy from the environment unless told: the proxy goes into
# the block itself, earlier proxy lines out. Other blocks are the server's to configure.
function Set-AlloyRemoteProxy {
    param([string]$Text, [System.Collections.IDictionary]$AgentProxy)
    $lines = New-Object 'System.Collections.Generic.List[string]'
    $found = $false
    $depth = 0
    foreach ($line in ($Text -split "`n")) {
        if ($depth -eq 0 -and -not $found -and $line -cmatch '^(\s*)remotecfg\s*\{\s*\r?$') {
            $found = $true
            $depth = 1
            $lines.Add($line)
            $indent = $Matches[1] + '  '
            if (-not [string]::IsNullOrEmpty($AgentProxy.Url)) {
                $lines.Add($indent + 'proxy_url = "' + $AgentProxy.Url + '"')
                if (-not [string]::IsNullOrEmpty($AgentProxy.NoProxy)) {
                    $lines.Add($indent + 'no_proxy = "' + $AgentProxy.NoProxy + '"')
                }
            }
            continue
        }
        if ($depth -gt 0) {
            if ($depth -eq 1 -and $line -cmatch '^\s*(proxy_url|no_proxy|proxy_from_environment)\s*=') {
                continue
            }
            # Braces inside strings do not count.
            $code = $line -creplace '"([^"\\]|\\.)*"', '""'
            $depth += @([regex]::Matches($code, '\{')).Count - @([regex]::Matches($code, '\}')).Count
            if ($depth -lt 0) {
                $depth = 0
            }
        }
        $lines.Add($line)
    }
    if (-not $found) {
        Write-Log 'The Alloy bootstrap has no remotecfg block; Alloy is given no proxy.'
    }
    return ($lines.ToArray() -join "`n")
}

# ---------------------------------------------------------------------------------------------
# Collectors: Telegraf and Vector, as services that this installer owns

function Get-ServiceKeyPath {
    return ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $serviceName)
}

function Assert-CollectorOwnership {
    param($InstallerProfile, $State)
    if ($null -ne $State) {
        if ([string](Get-StateValue $State 'agent_url') -ne [string]$InstallerProfile.agent_url -or
            [string](Get-StateValue $State 'mode') -ne [string]$InstallerProfile.mode) {
            throw 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.'
        }
    }
    if (Test-ServiceExists $serviceName) {
        if ($null -eq $State) {
            throw ('The ' + $serviceName + ' service already exists and is not owned by this installer. Migrate or remove that installation first.')
        }
        $imagePath = [string](Get-ItemPropertyValue -LiteralPath (Get-ServiceKeyPath) -Name 'ImagePath')
        $owned = '"' + $programDir + [System.IO.Path]::DirectorySeparatorChar
        if (-not $imagePath.StartsWith($owned, [System.StringComparison]::OrdinalIgnoreCase)) {
            throw 'The existing service does not run an agent owned by this installer.'
        }
    }
    if ($agent -eq 'telegraf' -and (Test-ServiceExists 'telegraf')) {
        throw 'Another Telegraf service exists. Migrate or remove it before installing an additional collector.'
    }
}

# The identity of a first installation, saved before the service is touched so that a retry
# never spends the enrollment token again.
function New-CollectorState {
    param($InstallerProfile, [string]$Version)
    $base = Get-AgentBase ([string]$InstallerProfile.agent_url)
    if ([string]$InstallerProfile.mode -eq 'class') {
        # The class credential is shared by every clone; the service manager expands the
        # computer name at each start.
        $token = [string]$InstallerProfile.enrollment_token
        $instanceId = ''
        $configUrl = $base + '/agent/v1/telegraf/config?host=%COMPUTERNAME%'
    } else {
        Write-Log 'Enrolling this machine...'
        $response = Invoke-CollectorEnroll $agent $InstallerProfile $Version
        $token = [string]$response.token
        $instanceId = [string]$response.instance_id
        $configUrl = $base + '/agent/v1/' + $agent + '/config'
    }
    if ($agent -eq 'telegraf') {
        $userAgent = 'Telegraf/' + $Version
    } else {
        $userAgent = 'Vector/' + $Version + ' (x86_64-pc-windows-msvc)'
    }
    $state = @{
        token = $token
        instance_id = $instanceId
        config_url = $configUrl
        agent_url = [string]$InstallerProfile.agent_url
        mode = [string]$InstallerProfile.mode
        user_agent = $userAgent
        proxy = $network.Proxy
    }
    Add-Secret $token
    Save-State $state
    return $state
}

# Vector reads its configuration source from this file; the token lives only here.
function Write-VectorBootstrap {
    param([string]$Path, [string]$ConfigUrl, [string]$Token)
    $lines = @(
        '[provider]',
        'type = "http"',
        ('url = "' + $ConfigUrl + '"'),
        'poll_interval_secs = 60',
        '',
        '[provider.request.headers]',
        ('Authorization = "Bearer ' + $Token + '"')
    )
    Write-Private $Path (($lines -join "`n") + "`n")
}

# Telegraf's credential and instance id: unrelated lines stay, ours are replaced.
function Set-TelegrafEnvironment {
    param([string]$Token, [string]$InstanceId)
    $lines = @('TELEGRAF_CONTROLLER_TOKEN=' + $Token)
    if (-not [string]::IsNullOrEmpty($InstanceId)) {
        $lines += 'BRINDLECOVE_INSTANCE_ID=' + $InstanceId
    }
    Set-ServiceEnvironment 'TELEGRAF_CONTROLLER_TOKEN|BRINDLECOVE_INSTANCE_ID' $lines
}

# What the switch changes on an existing service, kept to be put back if it fails: the command
# line, Vector's bootstrap file and Telegraf's environment (the last two hold the credential and
# stay in memory only).
function Get-CollectorSwitchState {
    param([string]$BootstrapPath)
    $saved = @{
        ImagePath = [string](Get-ItemPropertyValue -LiteralPath (Get-ServiceKeyPath) -Name 'ImagePath')
        Environment = $null
        Bootstrap = $null
    }
    if ($agent -eq 'telegraf') {
        $key = Get-Item -LiteralPath (Get-ServiceKeyPath)
        try {
            $saved.Environment = $key.GetValue('Environment')
        } finally {
            $key.Close()
        }
    } elseif (Test-Path -LiteralPath $BootstrapPath -PathType Leaf) {
        $saved.Bootstrap = [System.IO.File]::ReadAllText($BootstrapPath)
    }
    return $saved
}

# Puts back what the switch changed, each part on its own: what could not be changed in the
# first place is still as it was.
function Restore-CollectorSwitchState {
    param([hashtable]$Saved, [string]$BootstrapPath)
    try {
        Set-ItemProperty -LiteralPath (Get-ServiceKeyPath) -Name 'ImagePath' -Value $Saved.ImagePath -Type ExpandString
    } catch {
    }
    if ($null -ne $Saved.Environment) {
        try {
            $key = Get-Item -LiteralPath (Get-ServiceKeyPath)
            $writable = $key.OpenSubKey('', $true)
            try {
                $writable.SetValue('Environment', [string[]]@($Saved.Environment), [Microsoft.Win32.RegistryValueKind]::MultiString)
            } finally {
                $writable.Close()
                $key.Close()
            }
        } catch {
        }
    }
    if ($null -ne $Saved.Bootstrap) {
        try {
            Write-Private $BootstrapPath $Saved.Bootstrap
        } catch {
        }
    }
}

# A removal deletes the service, but while any program (the Services console, a monitoring
# tool) holds a handle to it, Windows only marks it for deletion (DeleteFlag in its key) and
# refuses a new service of that name (1072). Waits up to 60 seconds for it to go.
function Wait-ServiceDeletion {
    $key = Get-ServiceKeyPath
    $marked = { (Test-Path -LiteralPath $key) -and $null -ne (Get-Item -LiteralPath $key).GetValue('DeleteFlag') }
    if (-not (Test-ServiceExists $serviceName) -or -not (& $marked)) {
        return
    }
    Write-Log ('Waiting for the ' + $serviceName + ' service of the earlier installation to be deleted...')
    $limit = 60000
    $deadline = [DateTime]::UtcNow.AddMilliseconds($limit)
    $pause = 500
    $slept = 0
    while ((Test-ServiceExists $serviceName) -and (& $marked)) {
        if ($slept -ge $limit -or [DateTime]::UtcNow -ge $deadline) {
            throw ('The ' + $serviceName + ' service of the earlier installation is still marked for deletion: a program holds it open. Close the Services console and any monitoring tool that shows services, then run the setup again.')
        }
        Start-Sleep -Milliseconds $pause
        $slept += $pause
    }
}

function Install-Collector {
    param($InstallerProfile)
    Wait-ServiceDeletion
    $state = Read-State
    Assert-CollectorOwnership $InstallerProfile $state
    $serviceExisted = Test-ServiceExists $serviceName
    $wasRunning = $serviceExisted -and [string](Get-Service -Name $serviceName).Status -eq 'Running'

    # Stage first: everything that can fail before the switch leaves the running agent alone.
    # Only a copy onto the very file it runs stops it early; a failure then starts it again.
    $version = [string]$payloads.$agent.version
    try {
        $exe = Get-Payload $agent
    } catch {
        $failure = $_
        if ($wasRunning) {
            try {
                Request-ServiceStart $serviceName
            } catch {
            }
        }
        throw $failure
    }

    if ($null -eq $state) {
        $state = New-CollectorState $InstallerProfile $version
    } else {
        Write-Log 'Keeping the existing machine identity.'
        Save-ProxyChoice $state $network.Proxy
    }
    $token = [string](Get-StateValue $state 'token')
    $instanceId = [string](Get-StateValue $state 'instance_id')
    $configUrl = [string](Get-StateValue $state 'config_url')
    $null = Get-StateValue $state 'user_agent'

    $bootstrapPath = Join-Path $dataDir 'bootstrap.toml'
    if ($agent -eq 'telegraf') {
        $commandLine = '"' + $exe + '" --service-name ' + $serviceName + ' --config "' + $configUrl + '" --config-url-watch-interval 1m --config-url-retry-attempts -1'
    } else {
        $commandLine = '"' + $exe + '" --config "' + $bootstrapPath + '"'
    }

    # The switch: stop, new command and files, start; its rollback sits with it.
    $serviceKey = Get-ServiceKeyPath
    $previous = $null
    if ($serviceExisted) {
        $previous = Get-CollectorSwitchState $bootstrapPath
        Stop-ServiceWithin $serviceName 30
    }
    try {
        if ($agent -eq 'vector') {
            Write-VectorBootstrap $bootstrapPath $configUrl $token
        }
        if ($serviceExisted) {
            # Expanded at each start, so that class mode's %COMPUTERNAME% names each clone.
            Set-ItemProperty -LiteralPath $serviceKey -Name 'ImagePath' -Value $commandLine -Type ExpandString
            Set-Service -Name $serviceName -StartupType Automatic
        } else {
            New-Service -Name $serviceName -DisplayName ($label + ' (Brindlecove)') -BinaryPathName $commandLine -StartupType Automatic | Out-Null
        }
        # Registry values carry no access list of their own: the key is closed before any
        # credential enters it.
        $acl = Get-Acl -LiteralPath $serviceKey
        $acl.SetSecurityDescriptorSddlForm('D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)', 'Access')
        Set-Acl -LiteralPath $serviceKey -AclObject $acl

        if ($agent -eq 'telegraf') {
            Set-TelegrafEnvironment $token $instanceId
            if (-not (Test-EventLogSource $serviceName)) {
                New-EventLog -LogName Application -Source $serviceName
            }
        }
        Set-ServiceProxyEnvironment (Get-AgentProxy $network.Proxy)

        # Restart after 10, 30, then every 60 seconds; the count resets after a day. The flag
        # applies the actions to an error exit as well as to a crash.
        Invoke-Checked 'sc.exe' @('failure', $serviceName, 'reset=', '86400', 'actions=', 'restart/10000/restart/30000/restart/60000')
        Invoke-Checked 'sc.exe' @('failureflag', $serviceName, '1')

        $removalCopy = Install-RemovalEntry $version
        Install-ActivationTask $removalCopy
        if ($agent -eq 'vector') {
            Install-WatchdogTask $removalCopy
        }

        if ([string](Get-StateValue $state 'mode') -eq 'class') {
            # The image's machine must not register itself: only its clones start the service.
            Unregister-TaskQuietly $taskName
            Write-Log 'Class image configured. The service starts automatically on each clone.'
        } else {
            Activate $state
        }
    } catch {
        $failure = $_
        if ($null -ne $previous) {
            Restore-CollectorSwitchState $previous $bootstrapPath
            try {
                Request-ServiceStart $serviceName
            } catch {
            }
            Write-Log 'Restored the previous service command.'
        }
        throw $failure
    }
}

# ---------------------------------------------------------------------------------------------
# Grafana Alloy

function Save-AlloyState {
    param([string]$AgentUrl, [string]$InstanceId, [AllowEmptyCollection()][object[]]$Flags, [string]$Version)
    $record = [ordered]@{
        agent_url = $AgentUrl
        mode = 'enroll'
        instance_id = $InstanceId
        flags = [string[]]@($Flags)
        proxy = $network.Proxy
    }
    if (-not [string]::IsNullOrEmpty($Version)) {
        $record['version'] = $Version
    }
    Save-State $record
}

function Install-Alloy {
    param($InstallerProfile)
    $agentUrl = [string]$InstallerProfile.agent_url
    $state = Read-State
    if ($null -ne $state -and [string](Get-StateValue $state 'agent_url') -ne $agentUrl) {
        throw 'This installation belongs to a different server. Remove it with credential purge before moving it.'
    }
    if ($null -eq $state -and (Test-ServiceExists $serviceName)) {
        throw 'The Alloy service already exists and is not owned by this installer. Migrate or remove that installation first.'
    }
    $version = [string]$payloads.alloy.version
    $bootstrapPath = Join-Path $dataDir 'brindlecove.alloy'

    if ($null -eq $state) {
        Write-Log 'Enrolling this machine...'
        $response = Invoke-AlloyEnroll $InstallerProfile $version
        Write-Private $bootstrapPath ([string]$response.bootstrap)
        $instanceId = [string]$response.instance_id
        $flags = @($response.flags)
        # Saved before anything else can fail, so that a retry does not enroll again.
        Save-AlloyState $agentUrl $instanceId $flags ''
        $installedVersion = ''
    } else {
        if (-not (Test-Path -LiteralPath $bootstrapPath -PathType Leaf)) {
            throw 'The saved Alloy bootstrap is missing. Remove the installation with credential purge and install again.'
        }
        Write-Log 'Keeping the existing machine identity.'
        $instanceId = [string](Get-StateValue $state 'instance_id')
        $flags = @(Get-StateValue $state 'flags')
        $installedVersion = ''
        if ($state.ContainsKey('version')) {
            $installedVersion = [string]$state['version']
        }
        Save-ProxyChoice $state $network.Proxy
    }
    # Every run hands Alloy the installation's proxy, so that a changed choice reaches it.
    $bootstrapText = [System.IO.File]::ReadAllText($bootstrapPath)
    $withProxy = Set-AlloyRemoteProxy $bootstrapText (Get-AgentProxy $network.Proxy)
    if ($withProxy -cne $bootstrapText) {
        Write-Private $bootstrapPath $withProxy
    }

    # The upstream installer keeps the arguments it finds, so they are in place before it runs.
    $key = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'
    if (-not (Test-Path -LiteralPath $key)) {
        New-Item -Path $key -Force | Out-Null
    }
    $alloyExe = Join-Path (Join-Path (Join-Path $env:ProgramFiles 'GrafanaLabs') 'Alloy') 'alloy-windows-amd64.exe'
    New-ItemProperty -LiteralPath $key -Name '(default)' -PropertyType String -Value $alloyExe -Force | Out-Null
    $arguments = @('run', $bootstrapPath, ('--storage.path=' + (Join-Path $dataDir 'data'))) + @($flags | ForEach-Object { [string]$_ })
    New-ItemProperty -LiteralPath $key -Name 'Arguments' -PropertyType MultiString -Value ([string[]]$arguments) -Force | Out-Null

    if (-not (Test-ServiceExists $serviceName) -or $installedVersion -ne $version) {
        $installer = Get-Payload 'alloy'
        Write-Log ('Installing Alloy ' + $version + '...')
        # The installer overwrites the files of a running Alloy: it is stopped first, and started
        # again if the installer fails.
        $alloyWasRunning = (Test-ServiceExists $serviceName) -and [string](Get-Service -Name $serviceName).Status -ne 'Stopped'
        if ($alloyWasRunning) {
            Stop-ServiceWithin $serviceName 30
        }
        try {
            # A GUI program: only a separate process can be waited for.
            $code = Invoke-SeparateProcess $installer '/S'
            if ($code -ne 0) {
                throw ('The Alloy installer failed (exit ' + $code + ').')
            }
        } catch {
            $failure = $_
            if ($alloyWasRunning -and (Test-ServiceExists $serviceName)) {
                try {
                    Request-ServiceStart $serviceName
                } catch {
                }
            }
            throw $failure
        }
        Save-AlloyState $agentUrl $instanceId $flags $version
    }
    if (-not (Test-ServiceExists $serviceName)) {
        throw 'The Alloy installer did not create its service.'
    }

    Invoke-Checked 'sc.exe' @('failure', $serviceName, 'reset=', '86400', 'actions=', 'restart/10000/restart/30000/restart/60000')
    Invoke-Checked 'sc.exe' @('failureflag', $serviceName, '1')
    $null = Install-RemovalEntry $version

    Stop-ServiceWithin $serviceName 30
    Start-ServiceWithin $serviceName 30
    Write-Log 'The service is running. Confirm its heartbeat in Fleet > Agents.'
}

# ---------------------------------------------------------------------------------------------
# Elastic Agent and the agent runner: their own installers own the service and the identity

function Install-Delegated {
    param($InstallerProfile)
    $agentUrl = [string]$InstallerProfile.agent_url
    $state = Read-State
    if ($null -ne $state -and [string](Get-StateValue $state 'agent_url') -ne $agentUrl) {
        throw 'This agent is already installed for another server.'
    }
    $serviceFound = Test-ServiceExists $serviceName
    if ($null -ne $state -and $serviceFound) {
        Write-Log 'The agent is already installed. Keeping its identity; upgrades use its existing management path.'
        return
    }
    if ($serviceFound) {
        throw 'An existing agent service must be migrated before this installer can manage it.'
    }

    if ($agent -eq 'brindlecove-agent') {
        $setupExe = $env:BRINDLECOVE_SETUP_EXE
        if ([string]::IsNullOrEmpty($setupExe)) {
            throw 'The path of the setup executable is not known.'
        }
        $runner = Join-Path $programDir 'brindlecove-agent.exe'
        Invoke-Checked $setupExe @('--console', '--extract-runner', $runner)
        # The token travels only in the runner's environment, never on its command line.
        $env:BRINDLECOVE_ENROLLMENT_TOKEN = [string]$InstallerProfile.enrollment_token
        try {
            Invoke-Checked $runner @('install', '--server-url', $agentUrl)
        } finally {
            try {
                Remove-Item -LiteralPath 'Env:\BRINDLECOVE_ENROLLMENT_TOKEN' -ErrorAction Stop
            } catch {
            }
        }
        $version = $setupVersion
    } else {
        $installer = Get-Payload 'elastic-agent'
        # Elastic Agent takes the token only as an argument; this command line is never logged.
        $arguments = @('install', '--non-interactive', '--url', $agentUrl, '--enrollment-token', [string]$InstallerProfile.enrollment_token)
        $agentProxy = Get-AgentProxy $network.Proxy
        if (-not [string]::IsNullOrEmpty($agentProxy.Url)) {
            $arguments += @('--proxy-url', $agentProxy.Url)
            if (-not [string]::IsNullOrEmpty($agentProxy.NoProxy)) {
                Write-Log 'Elastic Agent takes no proxy bypass list; it sends every request through the proxy.'
            }
        }
        if ($agentUrl.StartsWith('http://', [System.StringComparison]::Ordinal)) {
            $arguments += '--insecure'
        }
        Invoke-Checked $installer $arguments
        $version = [string]$payloads.'elastic-agent'.version
    }

    Save-State ([ordered]@{ agent_url = $agentUrl; mode = 'enroll'; proxy = $network.Proxy })
    $null = Install-RemovalEntry $version
    Write-Log 'Installed. Confirm enrollment and health in Fleet > Agents.'
}

# ---------------------------------------------------------------------------------------------
# Activation

# Starts the service once the server can hand out its configuration; until then the service
# stays stopped and the activation task tries again every minute.
function Activate {
    param($State)
    if ($null -eq $State) {
        throw 'No installed agent state was found.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -eq $service) {
        throw 'The installed service is missing. Run the configured installer to repair it.'
    }
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    if ([string]$service.Status -eq 'Running') {
        Unregister-TaskQuietly $taskName
        Write-Log $running
        return
    }

    $probe = Get-ConfigStatus ([string](Get-StateValue $State 'config_url')) ([string](Get-StateValue $State 'token')) ([string](Get-StateValue $State 'user_agent'))
    $status = [int]$probe.Status
    if ($status -ne 200) {
        if ($status -eq 401) {
            throw 'The saved agent credential was refused. Repair enrollment before starting this agent.'
        }
        $problem = $null
        if (-not [string]::IsNullOrEmpty($probe.Body)) {
            try {
                $problem = ConvertFrom-Json -InputObject ([string]$probe.Body)
            } catch {
                $problem = $null
            }
        }
        if ($status -eq 503 -and $problem -is [System.Management.Automation.PSCustomObject] -and
            $null -ne $problem.PSObject.Properties['code'] -and [string]$problem.code -eq 'config.render_error') {
            if ($null -ne $problem.PSObject.Properties['detail'] -and -not [string]::IsNullOrEmpty([string]$problem.detail)) {
                $detail = ([string]$problem.detail).Replace("`r", ' ').Replace("`n", ' ')
                if ($detail.Length -gt 1000) {
                    $detail = $detail.Substring(0, 1000)
                }
                Write-Log ('Configuration needs attention: ' + $detail)
            }
            Write-Log 'Installed; configuration must be corrected in Brindlecove. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.'
        } elseif ($status -eq 403) {
            Write-Log 'Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.'
        } else {
            Write-Log ('Installed; waiting for configuration (HTTP ' + $status + '). Setup will retry each minute.')
        }
        return
    }

    Start-ServiceWithin $serviceName 30
    Unregister-TaskQuietly $taskName
    Write-Log $running
}

# ---------------------------------------------------------------------------------------------
# Watchdog

# Ends a service process that has hung in Start Pending for more than two minutes, so that the
# service manager counts a failure and restarts it through the failure actions.
function Watch-Service {
    $service = Get-CimInstance -ClassName Win32_Service -Filter ("Name='" + $serviceName + "'")
    if ($null -eq $service -or [string]$service.State -ne 'Start Pending' -or [int]$service.ProcessId -eq 0) {
        return
    }
    $process = Get-Process -Id ([int]$service.ProcessId) -ErrorAction SilentlyContinue
    if ($null -eq $process) {
        return
    }
    if (((Get-Date) - $process.StartTime).TotalMinutes -le 2) {
        return
    }
    try {
        Stop-Process -Id $process.Id -Force
    } catch [Microsoft.PowerShell.Commands.ProcessCommandException] {
        # It ended by itself meanwhile.
        return
    }
    Write-Log 'Ended a service start waiting for its configuration; the service manager restarts it.'
}

# ---------------------------------------------------------------------------------------------
# Removal

# Elastic Agent under a policy with Agent tamper protection refuses its uninstall without the
# uninstall token, which only Fleet holds; every rerun would meet the same refusal.
function Remove-ElasticAgent {
    param([string]$InstalledCopy)
    $output = New-Object 'System.Collections.Generic.List[string]'
    try {
        Invoke-Checked $InstalledCopy @('uninstall', '--force') -Output $output
    } catch {
        $failure = $_
        if (@($output | Where-Object { $_ -match 'tamper|uninstall[- ]token' }).Count -gt 0) {
            throw 'Elastic Agent is tamper-protected and refused its removal. Release it through its agent policy in Fleet (turn off Agent tamper protection), or uninstall it with its uninstall token (elastic-agent.exe uninstall --uninstall-token <token>), then run this removal again.'
        }
        throw $failure
    }
}

function Remove-Agent {
    param([bool]$Purge)
    $state = Read-State
    if ($null -eq $state) {
        throw 'No installation owned by Brindlecove Setup was found.'
    }
    # Elastic Agent goes first: while it refuses, nothing of ours is taken away half-way.
    if ($agent -ne 'elastic-agent') {
        Unregister-TaskQuietly $taskName
        Unregister-TaskQuietly $watchdogName
    }

    # An uninstaller that is no longer there has nothing left to remove; a rerun after a later
    # failure must still be able to finish.
    switch ($agent) {
        'elastic-agent' {
            $installedCopy = Join-Path (Join-Path (Join-Path $env:ProgramFiles 'Elastic') 'Agent') 'elastic-agent.exe'
            if (Test-Path -LiteralPath $installedCopy -PathType Leaf) {
                Remove-ElasticAgent $installedCopy
            }
        }
        'alloy' {
            $alloyDir = Join-Path (Join-Path $env:ProgramFiles 'GrafanaLabs') 'Alloy'
            $uninstaller = Join-Path $alloyDir 'uninstall.exe'
            if (Test-Path -LiteralPath $uninstaller -PathType Leaf) {
                # "_?=" runs it in place, so that its end can be waited for.
                $code = Invoke-SeparateProcess $uninstaller ('/S _?=' + $alloyDir)
                if ($code -ne 0) {
                    throw ('The Alloy uninstaller failed (exit ' + $code + ').')
                }
                try {
                    Remove-Item -LiteralPath $alloyDir -Recurse -Force -ErrorAction Stop
                } catch {
                }
            }
        }
        'brindlecove-agent' {
            $runner = Join-Path $programDir 'brindlecove-agent.exe'
            if (Test-Path -LiteralPath $runner -PathType Leaf) {
                $arguments = @('uninstall')
                if ($Purge) {
                    $arguments += '--purge'
                }
                Invoke-Checked $runner $arguments
                # Its purge takes the data directory with the state file, which a rerun of a
                # removal that fails further on needs: the state stays until the last step.
                if ($Purge -and -not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
                    Protect-Directory $dataDir
                    Save-State $state
                }
            }
        }
        default {
            if (Test-ServiceExists $serviceName) {
                Stop-ServiceWithin $serviceName 30 -EndHungStart
                Invoke-Checked 'sc.exe' @('delete', $serviceName)
            }
        }
    }
    if ($agent -eq 'elastic-agent') {
        Unregister-TaskQuietly $taskName
        Unregister-TaskQuietly $watchdogName
    }

    # The removal copy is the program that is running this removal; it stays.
    foreach ($item in @(Get-ChildItem -LiteralPath $programDir -Force)) {
        if (-not $item.PSIsContainer -and $item.Name -eq 'setup.exe') {
            continue
        }
        Invoke-FileStep $item.FullName { Remove-Item -LiteralPath $item.FullName -Recurse -Force }
    }
    if ($agent -eq 'telegraf' -and (Test-EventLogSource $serviceName)) {
        Remove-EventLog -Source $serviceName
    }
    # The state file goes last of the data: a purge that fails half-way leaves what a rerun
    # needs to find the installation.
    if ($Purge -and (Test-Path -LiteralPath $dataDir)) {
        foreach ($item in @(Get-ChildItem -LiteralPath $dataDir -Force)) {
            if ($item.Name -ne 'installation.json') {
                Remove-Item -LiteralPath $item.FullName -Recurse -Force
            }
        }
        Remove-Item -LiteralPath $dataDir -Recurse -Force
    }
    # The removal entry goes last: deployment tools and Settings read it as "installed", so a
    # removal that failed before this point can be found and run again.
    $entryKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $agent
    if (Test-Path -LiteralPath $entryKey) {
        Remove-Item -LiteralPath $entryKey -Recurse -Force
    }
    Write-Log 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
    if (-not $Purge) {
        Write-Log 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
    }
}

# ---------------------------------------------------------------------------------------------
# Run

# The per-agent lock, opened or created; nothing when it exists but refuses this account. The
# tasks run as SYSTEM, whose default access would not let an administrator's run open a mutex
# that a task's run created, so both accounts get full access. A mutex that refuses access all
# the same was made by a run of another account, which holds it.
function Open-SetupLock {
    param([string]$Name)
    $security = New-Object System.Security.AccessControl.MutexSecurity
    $security.SetSecurityDescriptorSddlForm('D:(A;;0x1F0001;;;SY)(A;;0x1F0001;;;BA)')
    $created = $false
    try {
        return (New-Object -TypeName System.Threading.Mutex -ArgumentList $false, $Name, ([ref]$created), $security)
    } catch {
        $exception = $_.Exception
        while ($null -ne $exception) {
            if ($exception -is [System.UnauthorizedAccessException]) {
                return
            }
            $exception = $exception.InnerException
        }
        throw
    }
}

function Invoke-Action {
    param($Request)
    switch ([string]$Request.action) {
        'install' {
            $installerProfile = $Request.profile
            Add-Secret ([string]$installerProfile.enrollment_token)
            # Chosen before the first download or enrollment; every later run reads it back.
            $network.Proxy = Get-ProxyChoice $Request ([string]$installerProfile.agent_url)
            Use-Proxy $network.Proxy
            switch ($agent) {
                'telegraf' { Install-Collector $installerProfile }
                'vector' { Install-Collector $installerProfile }
                'alloy' { Install-Alloy $installerProfile }
                default { Install-Delegated $installerProfile }
            }
        }
        'activate' {
            $state = Read-State
            # The task runs as SYSTEM, whose own proxy is not the one the installation chose.
            $saved = Get-SavedProxy $state
            if ($null -ne $saved) {
                $network.Proxy = $saved
                Use-Proxy $saved
            }
            Activate $state
        }
        'uninstall' { Remove-Agent ([bool]$Request.purge) }
        default { throw 'Unknown setup operation.' }
    }
}

$exitCode = 1
# The failure path's exit code; a step may name a more precise one.
$failureExitCode = 1
$lock = $null
$lockTaken = $false
$lockWaited = $false
$watching = $false
try {
    $agent = $inputData.agent
    if ($agent -isnot [string] -or $agentKinds -cnotcontains $agent) {
        throw 'Unknown agent kind.'
    }
    switch ($agent) {
        'telegraf' { $label = 'Telegraf'; $serviceName = 'brindlecove-telegraf' }
        'vector' { $label = 'Vector'; $serviceName = 'vector' }
        'elastic-agent' { $label = 'Elastic Agent'; $serviceName = 'Elastic Agent' }
        'brindlecove-agent' { $label = 'Brindlecove Agent'; $serviceName = 'brindlecove-agent' }
        'alloy' { $label = 'Alloy'; $serviceName = 'Alloy' }
    }
    $taskName = 'Brindlecove-' + $agent + '-activation'
    $watchdogName = 'Brindlecove-' + $agent + '-watchdog'
    if ([string]::IsNullOrEmpty($env:ProgramFiles) -or [string]::IsNullOrEmpty($env:ProgramData)) {
        throw 'The ProgramFiles and ProgramData folders are not known.'
    }
    $programDir = Join-Path (Join-Path $env:ProgramFiles 'Brindlecove') $agent
    $rootDataDir = Join-Path $env:ProgramData 'Brindlecove'
    $dataDir = Join-Path $rootDataDir $agent
    $statePath = Join-Path $dataDir 'installation.json'

    if ($inputData.action -eq 'watch') {
        # The watchdog runs every minute: no catalog, no lock, no directories, no banner.
        $watching = $true
        Watch-Service
    } else {
        $payloads = ConvertFrom-Json -InputObject '__PAYLOADS__'

        $lock = Open-SetupLock ('Global\Brindlecove-Setup-' + $agent)
        if ($null -ne $lock) {
            $lockTaken = Request-Lock $lock 0
            # A deployment tool's installation or removal that meets the minute task waits for
            # it; the tasks themselves never wait, the next minute's run comes anyway.
            if (-not $lockTaken -and ($inputData.action -eq 'install' -or $inputData.action -eq 'uninstall')) {
                Write-Log 'Waiting for another setup operation for this agent to finish...'
                $lockWaited = $true
                $lockTaken = Request-Lock $lock $lockWaitMilliseconds
            }
        }
        if (-not $lockTaken) {
            if ($lockWaited) {
                # 1618, "another installation is in progress": deployment tools retry it soon.
                $failureExitCode = 1618
            }
            throw 'Another setup operation is already running for this agent.'
        }

        # The data directory's path covers the root's: nothing is touched before both pass.
        Assert-NoReparsePoint $dataDir
        # Removing what was never installed leaves the machine as it was.
        $nothingToRemove = $inputData.action -eq 'uninstall' -and -not (Test-Path -LiteralPath $statePath -PathType Leaf)
        if (-not $nothingToRemove) {
            Protect-Directory $rootDataDir
            Protect-Directory $dataDir
            Open-Log ([string]$inputData.action) ($inputData.action -eq 'activate')
            New-Item -ItemType Directory -Path $programDir -Force | Out-Null
        }

        Write-Log ($label + ' setup for Windows __ARCH__.')
        $null = Invoke-Action $inputData
        Write-Log 'Setup finished.'
    }
    $exitCode = 0
} catch {
    Write-Log ('Setup failed: ' + (Get-ErrorText $_))
    Write-Log 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $exitCode = $failureExitCode
} finally {
    if ($watching) {
        Open-WatchLog
    }
    Close-Log $exitCode
    if ($null -ne $lock) {
        if ($lockTaken) {
            $lock.ReleaseMutex()
        }
        $lock.Dispose()
    }
}
exit $exitCode
