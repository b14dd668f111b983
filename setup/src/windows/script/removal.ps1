# ---------------------------------------------------------------------------------------------
# Removal of every kind, with or without the credentials' purge, also of what a removal or an
# installation that stopped half-way left without its saved state. Uses the frame, private
# files, folders, services and processes, tasks and delegated (Test-OwnRunnerService).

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

# The removal entry that this setup wrote for the kind: its name and its program folder.
function Test-OwnRemovalEntry {
    $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $agent
    if (-not (Test-Path -LiteralPath $key)) {
        return $false
    }
    return ([string](Get-Item -LiteralPath $key).GetValue('InstallLocation') -eq $programDir)
}

# The kind's service, where it is certainly this setup's without a saved state: the agent
# runner's own in the program folder, or a collector's whose program lies in the program folder.
# Elastic Agent and Alloy run from their vendors' folders, where another installation may have
# put them.
function Test-OwnService {
    switch ($agent) {
        'brindlecove-agent' { return (Test-OwnRunnerService) }
        'telegraf' { }
        'vector' { }
        default { return $false }
    }
    if (-not (Test-ServiceExists $serviceName)) {
        return $false
    }
    $program = Get-ServiceProgram $serviceName
    return $program.StartsWith($programDir + [System.IO.Path]::DirectorySeparatorChar, [System.StringComparison]::OrdinalIgnoreCase)
}

# What a removal without its saved state may still find of this setup's: a removal that stopped
# after its state had gone, or an installation that stopped before it saved one.
function Test-InstallationRemnants {
    return ((Test-OwnRemovalEntry) -or (Test-OwnService))
}

# Removes what the setup installed. Without a saved state it takes away only what is certainly
# its own (its service, tasks, program folder, removal entry and, with purge, data folder), so
# that every removal that stopped half-way can be finished by running it again.
function Remove-Agent {
    param([bool]$Purge)
    $state = Read-State
    if ($null -eq $state) {
        if (-not (Test-InstallationRemnants)) {
            throw 'No installation owned by Brindlecove Setup was found.'
        }
        Write-Log 'The saved installation state is gone; removing what this setup left on the machine.'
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
            if ($null -ne $state -and (Test-Path -LiteralPath $installedCopy -PathType Leaf)) {
                Remove-ElasticAgent $installedCopy
            }
        }
        'alloy' {
            $alloyDir = Join-Path (Join-Path $env:ProgramFiles 'GrafanaLabs') 'Alloy'
            $uninstaller = Join-Path $alloyDir 'uninstall.exe'
            if ($null -ne $state -and (Test-Path -LiteralPath $uninstaller -PathType Leaf)) {
                # "_?=" runs it in place, so that its end can be waited for.
                $code = Invoke-SeparateProcess $uninstaller ('/S _?=' + $alloyDir)
                if ($code -ne 0) {
                    throw ('The Alloy uninstaller failed (exit ' + $code + ').')
                }
                try {
                    Remove-Tree $alloyDir
                } catch {
                }
            }
        }
        'brindlecove-agent' {
            # The runner in the program folder is this setup's, saved state or not.
            $runner = Join-Path $programDir 'brindlecove-agent.exe'
            if (Test-Path -LiteralPath $runner -PathType Leaf) {
                $arguments = @('uninstall')
                if ($Purge) {
                    $arguments += '--purge'
                }
                Invoke-Checked $runner $arguments
                # Its purge takes the data directory with the state file, which a rerun of a
                # removal that fails further on needs: the state stays until the last step.
                if ($Purge -and $null -ne $state -and -not (Test-Path -LiteralPath $statePath -PathType Leaf)) {
                    Protect-Directory $dataDir
                    Save-State $state
                }
            }
        }
        default {
            if ((Test-ServiceExists $serviceName) -and ($null -ne $state -or (Test-OwnService))) {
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
    Remove-Tree $programDir -Keep @('setup.exe')
    if ($agent -eq 'telegraf' -and (Test-EventLogSource $serviceName)) {
        Remove-EventLog -Source $serviceName
    }
    # The state file goes last of the data, after the removal entry: a purge that fails
    # half-way leaves what a rerun needs to find the installation, and no entry is ever left
    # without its state.
    if ($Purge) {
        Remove-Tree $dataDir -Keep @('installation.json')
    }
    # The removal entry goes after everything else that Settings and deployment tools would
    # still have to remove: they read it as "installed", so a removal that failed before this
    # point can be found and run again.
    $entryKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $agent
    if (Test-Path -LiteralPath $entryKey) {
        Remove-Item -LiteralPath $entryKey -Recurse -Force
    }
    # The walk holds the data folder from its start: a folder that something holds (a console in
    # it, for one) fails it before the state file is touched.
    if ($Purge) {
        Remove-Tree $dataDir
    }
    Write-Log 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
    if (-not $Purge -and $null -ne $state) {
        Write-Log 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
    }
}
