# Brindlecove Setup installation script, joined by the build from the parts that parts.txt in
# setup/src/windows/script lists. This first part, the frame, owns the preferences, names and
# limits, the secrets and the run's log; it uses no other part, and every other part uses it.
param($inputData)

# The setup executable replaces the template markers, starts Windows PowerShell 5.1 and runs
# this text as a script block with the request as its only argument; the request arrives on
# standard input, never on a command line.
# Keep every part Windows PowerShell 5.1 code and plain ASCII.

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
# The installation's proxy (see Select-Proxy), once a run has chosen or read it.
$network = @{ Proxy = $null }
# The version that the removal entry names once the run has succeeded (see Complete-RemovalEntry).
$removalEntry = @{ Version = $null }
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
# Secrets and the run's log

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
