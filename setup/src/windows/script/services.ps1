# ---------------------------------------------------------------------------------------------
# Services and processes: waits for a service's status, its start and stop within a time, event
# log sources, file steps that security software holds up, programs run as separate processes.
# Uses the frame and private files (Get-ErrorText).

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

# How long a service is given to stop. Vector drains its sinks for up to 60 seconds before it
# exits (its graceful shutdown limit); the others stop within seconds.
function Get-StopSeconds {
    if ($agent -eq 'vector') {
        return 90
    }
    return 30
}

# Whether the service runs, or is on its way to: the state that a failed run puts back.
function Test-ServiceRunning {
    param([string]$Name)
    $service = Get-Service -Name $Name -ErrorAction SilentlyContinue
    return ($null -ne $service -and @('Running', 'StartPending', 'ContinuePending') -contains [string]$service.Status)
}

# Puts a service that this run stopped back in the state it had: a stop that outlasted its
# limit is given up to a minute more to end by itself, then a service that ran is started and
# waited for as activation does, and one that was stopped stays so. It logs what it did or
# could not do, and never fails: the run's own failure is the one to report.
function Restore-ServiceRun {
    param([string]$Name, [bool]$Ran)
    $service = Get-Service -Name $Name -ErrorAction SilentlyContinue
    if ($null -eq $service) {
        return
    }
    if ([string]$service.Status -eq 'StopPending' -and -not (Wait-ServiceStatus $Name 'Stopped' 60)) {
        if ($Ran) {
            Write-Log ('The ' + $Name + ' service is still stopping, so it was not started again. Start it once it has stopped.')
        }
        return
    }
    if (-not $Ran -or [string](Get-Service -Name $Name).Status -ne 'Stopped') {
        return
    }
    try {
        Start-ServiceWithin $Name 30
        Write-Log ('Started the ' + $Name + ' service again.')
    } catch {
        Write-Log ('The ' + $Name + ' service did not start again: ' + (Get-ErrorText $_))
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
