# ---------------------------------------------------------------------------------------------
# Removal of every kind, with or without the credentials' purge. Uses the frame, private files,
# services and processes, and tasks.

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
                Stop-ServiceWithin $serviceName (Get-StopSeconds) -EndHungStart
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
