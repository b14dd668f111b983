# ---------------------------------------------------------------------------------------------
# Elastic Agent and the agent runner: their own installers own the service and the identity.
# Uses the frame, private files, services, tasks, the payload and the proxy.

# The agent runner's service as the runner in this setup's program folder creates it: its own
# program there, started with its service argument, as LocalSystem. Found without a saved state,
# it was left by an installation that stopped after the runner had created it; it is this
# setup's to repair or remove.
function Test-OwnRunnerService {
    $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-agent'
    if (-not (Test-ServiceExists 'brindlecove-agent') -or -not (Test-Path -LiteralPath $key)) {
        return $false
    }
    $service = Get-Item -LiteralPath $key
    try {
        $kind = [string]$service.GetValueKind('ImagePath')
    } catch {
        return $false
    }
    $command = [string]$service.GetValue('ImagePath', $null, 'DoNotExpandEnvironmentNames')
    $expected = '"' + (Join-Path $programDir 'brindlecove-agent.exe') + '" service'
    return ($kind -eq 'ExpandString' -and $command -eq $expected -and [string]$service.GetValue('ObjectName') -eq 'LocalSystem')
}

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
        if ($agent -ne 'brindlecove-agent' -or -not (Test-OwnRunnerService)) {
            throw 'An existing agent service must be migrated before this installer can manage it.'
        }
        # The runner reconfigures a service that it finds.
        Write-Log 'Repairing the agent service that an earlier installation left.'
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
