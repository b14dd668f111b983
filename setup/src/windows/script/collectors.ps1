# ---------------------------------------------------------------------------------------------
# Collectors: Telegraf and Vector, as services that this installer owns. Uses the frame, private
# files, services, tasks, the payload, enrollment, the proxy and activation.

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

# Puts the old version back after a failed switch. A new version that this run started (or that
# hangs in its start) is stopped first, so that the old command is what runs next; then the
# command and files go back, and the service returns to the state it had before the run.
function Restore-CollectorSwitch {
    param([hashtable]$Saved, [string]$BootstrapPath, [bool]$Switched)
    if ($Switched) {
        if (Test-ServiceRunning $serviceName) {
            try {
                Stop-ServiceWithin $serviceName (Get-StopSeconds) -EndHungStart
            } catch {
                if ([string](Get-Service -Name $serviceName).Status -ne 'StopPending') {
                    Write-Log ('The new version could not be stopped, so it keeps its command: ' + (Get-ErrorText $_))
                    return
                }
            }
        }
        Restore-CollectorSwitchState $Saved $BootstrapPath
        if ([string](Get-ItemPropertyValue -LiteralPath (Get-ServiceKeyPath) -Name 'ImagePath') -cne $Saved.ImagePath) {
            Write-Log 'The previous service command could not be put back, so the service was not started again.'
            return
        }
        Write-Log 'Restored the previous service command.'
    }
    Restore-ServiceRun $serviceName $Saved.Ran
}

function Install-Collector {
    param($InstallerProfile)
    Wait-ServiceDeletion
    $state = Read-State
    Assert-CollectorOwnership $InstallerProfile $state
    $serviceExisted = Test-ServiceExists $serviceName
    $version = [string]$payloads.$agent.version
    $bootstrapPath = Join-Path $dataDir 'bootstrap.toml'
    $serviceKey = Get-ServiceKeyPath
    # What the switch changes on an existing service, and whether it ran: put back if the run
    # fails, from the staging (which stops the service for a copy onto the file it runs) on.
    $previous = $null
    if ($serviceExisted) {
        $previous = Get-CollectorSwitchState $bootstrapPath
        $previous.Ran = Test-ServiceRunning $serviceName
    }
    $switched = $false
    try {
        # Stage first: everything that can fail before the switch leaves the running agent alone.
        $exe = Get-Payload $agent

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

        if ($agent -eq 'telegraf') {
            $commandLine = '"' + $exe + '" --service-name ' + $serviceName + ' --config "' + $configUrl + '" --config-url-watch-interval 1m --config-url-retry-attempts -1'
        } else {
            $commandLine = '"' + $exe + '" --config "' + $bootstrapPath + '"'
        }

        # The switch: stop, new command and files, start.
        if ($serviceExisted) {
            Stop-ServiceWithin $serviceName (Get-StopSeconds) -EndHungStart
            $switched = $true
        }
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
            if ($null -ne $previous -and $previous.Ran) {
                # A clone's service, which ran before the switch, runs after it.
                Start-ServiceWithin $serviceName 30
                Write-Log 'The service is running. Confirm its heartbeat in Fleet > Agents.'
            } else {
                Write-Log 'Class image configured. The service starts automatically on each clone.'
            }
        } else {
            Activate $state
        }
    } catch {
        $failure = $_
        if ($null -ne $previous) {
            Restore-CollectorSwitch $previous $bootstrapPath $switched
        }
        throw $failure
    }
}
