# ---------------------------------------------------------------------------------------------
# Scheduled tasks and the removal entry: the removal copy of the setup executable with its
# uninstall entry, and the minute tasks of activation and the watchdog, registered and taken
# away. Uses private files (Invoke-Checked).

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

    $key = Get-RemovalEntryKey
    # Inventory tools report the first installation's date; a re-installation keeps it. The
    # version stays the one that runs until this run has succeeded (Complete-RemovalEntry).
    $installDate = $null
    $runningVersion = $null
    if (Test-Path -LiteralPath $key) {
        $entry = Get-Item -LiteralPath $key
        $installDate = $entry.GetValue('InstallDate')
        $runningVersion = $entry.GetValue('DisplayVersion')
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
        @('Publisher', 'String', 'Talvenor'),
        @('InstallLocation', 'String', $programDir),
        @('UninstallString', 'String', $uninstall),
        @('QuietUninstallString', 'String', ($uninstall + ' --quiet')),
        @('NoModify', 'DWord', 1),
        @('NoRepair', 'DWord', 1),
        @('InstallDate', 'String', $installDate),
        @('EstimatedSize', 'DWord', $size)
    )
    if ($runningVersion -is [string] -and $runningVersion.Length -gt 0) {
        $values += , @('DisplayVersion', 'String', $runningVersion)
    }
    foreach ($value in $values) {
        New-ItemProperty -LiteralPath $key -Name $value[0] -PropertyType $value[1] -Value $value[2] -Force | Out-Null
    }
    $removalEntry.Version = $Version
    return $removalCopy
}

function Get-RemovalEntryKey {
    return ('HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $agent)
}

# The entry names the installed version only once the run has succeeded: deployment tools
# detect an installation by it, and a failed first installation must read as not installed (its
# entry is there all the same, so that what it left can be removed), a failed upgrade as the
# version that still runs.
function Complete-RemovalEntry {
    if ($null -eq $removalEntry.Version) {
        return
    }
    New-ItemProperty -LiteralPath (Get-RemovalEntryKey) -Name 'DisplayVersion' -PropertyType String -Value $removalEntry.Version -Force | Out-Null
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
