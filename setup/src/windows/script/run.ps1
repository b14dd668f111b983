# ---------------------------------------------------------------------------------------------
# The run's entry: the run's names, the lock, the dispatch to a flow (Invoke-Action), the failure
# path and the log's last line. Uses the frame, private files, the proxy and every flow.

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
            # Chosen before the first download or enrollment.
            Select-Proxy $Request ([string]$installerProfile.agent_url) (Read-State)
            switch ($agent) {
                'telegraf' { Install-Collector $installerProfile }
                'vector' { Install-Collector $installerProfile }
                'alloy' { Install-Alloy $installerProfile }
                default { Install-Delegated $installerProfile }
            }
            Complete-RemovalEntry
        }
        'activate' {
            $state = Read-State
            # The task runs as SYSTEM, whose own proxy is not the one the installation chose.
            Select-Proxy $Request '' $state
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
                # 1618, "another installation is in progress": deployment tools retry it soon,
                # and keep only that code; the log says why.
                $failureExitCode = 1618
                Open-UnlockedLog ([string]$inputData.action)
            }
            throw 'Another setup operation is already running for this agent.'
        }

        # The data directory's path covers the root's: nothing is touched before both pass.
        Assert-NoReparsePoint $dataDir
        # Removing what was never installed leaves the machine as it was.
        $nothingToRemove = $inputData.action -eq 'uninstall' -and -not (Test-Path -LiteralPath $statePath -PathType Leaf) -and
            -not (Test-InstallationRemnants)
        if (-not $nothingToRemove) {
            $rootFound = Test-Path -LiteralPath $rootDataDir -PathType Container
            Protect-Directory $rootDataDir
            Protect-Directory $dataDir
            # What anyone else could still change in folders that were there before (an earlier
            # version protected each folder alone) is the product's before it is read. The runs
            # every minute leave it to the installations and removals, which call the setup back.
            if ($rootFound -and ($inputData.action -eq 'install' -or $inputData.action -eq 'uninstall')) {
                Protect-Tree $rootDataDir
            }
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
