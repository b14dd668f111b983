# ---------------------------------------------------------------------------------------------
# Activation: the activation task's run, which starts the service once the server has its
# configuration. Uses the frame, private files, services, tasks and enrollment.

# Starts the service once the server can hand out its configuration; until then the service
# stays stopped and the activation task tries again every minute.
function Activate {
    param($State)
    if ($null -eq $State) {
        throw 'No installed agent state was found.'
    }
    $service = Get-Service -Name $serviceName -ErrorAction SilentlyContinue
    if ($null -eq $service) {
        throw 'The installed service is missing. Run the configured installer to repair it.'
    }
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    if ([string]$service.Status -eq 'Running') {
        Unregister-TaskQuietly $taskName
        Write-Log $running
        return
    }

    $probe = Get-ConfigStatus ([string](Get-StateValue $State 'config_url')) ([string](Get-StateValue $State 'token')) ([string](Get-StateValue $State 'user_agent'))
    $status = [int]$probe.Status
    if ($status -ne 200) {
        if ($status -eq 401) {
            throw 'The saved agent credential was refused. Repair enrollment before starting this agent.'
        }
        $problem = $null
        if (-not [string]::IsNullOrEmpty($probe.Body)) {
            try {
                $problem = ConvertFrom-Json -InputObject ([string]$probe.Body)
            } catch {
                $problem = $null
            }
        }
        if ($status -eq 503 -and $problem -is [System.Management.Automation.PSCustomObject] -and
            $null -ne $problem.PSObject.Properties['code'] -and [string]$problem.code -eq 'config.render_error') {
            if ($null -ne $problem.PSObject.Properties['detail'] -and -not [string]::IsNullOrEmpty([string]$problem.detail)) {
                $detail = ([string]$problem.detail).Replace("`r", ' ').Replace("`n", ' ')
                if ($detail.Length -gt 1000) {
                    $detail = $detail.Substring(0, 1000)
                }
                Write-Log ('Configuration needs attention: ' + $detail)
            }
            Write-Log 'Installed; configuration must be corrected in Brindlecove. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.'
        } elseif ($status -eq 403) {
            Write-Log 'Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.'
        } else {
            Write-Log ('Installed; waiting for configuration (HTTP ' + $status + '). Setup will retry each minute.')
        }
        return
    }

    Start-ServiceWithin $serviceName 30
    Unregister-TaskQuietly $taskName
    Write-Log $running
}
