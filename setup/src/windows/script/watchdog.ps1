# ---------------------------------------------------------------------------------------------
# Watchdog: the watchdog task's run, which takes no lock and writes a log only when it acts or
# fails (Open-WatchLog, in private files). Uses the frame.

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
