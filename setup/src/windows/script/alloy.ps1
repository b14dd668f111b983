# ---------------------------------------------------------------------------------------------
# Grafana Alloy: its own installer owns the service; its enrollment and state are ours. Uses the
# frame, private files, services, tasks, the payload, enrollment and the proxy.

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
        # The installer overwrites the files of a running Alloy: it is stopped first, and put
        # back as it was if the stop or the installer fails.
        $alloyWasRunning = Test-ServiceRunning $serviceName
        try {
            if ($alloyWasRunning) {
                Stop-ServiceWithin $serviceName (Get-StopSeconds) -EndHungStart
            }
            # A GUI program: only a separate process can be waited for.
            $code = Invoke-SeparateProcess $installer '/S'
            if ($code -ne 0) {
                throw ('The Alloy installer failed (exit ' + $code + ').')
            }
        } catch {
            $failure = $_
            Restore-ServiceRun $serviceName $alloyWasRunning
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
