BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
}

AfterAll { Stop-FakeHttp $server }

Describe 'Activation' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'answers every outcome of the configuration probe' {
        $detail = ('x' * 600) + "`r`n" + ('y' * 398) + "`nzz" + ('w' * 500)
        $cases = [ordered]@{
            'render' = @{ status = 503; json = @{ code = 'Config.Render_Error'; detail = $detail } }
            'render-no-detail' = @{ status = 503; json = @{ code = 'config.render_error'; detail = '' } }
            'plain-503' = @{ status = 503; body = 'upstream not ready' }
            'other-code' = @{ status = 503; json = @{ code = 'config.pending'; detail = 'soon' } }
            'blocked' = @{ status = 403; body = 'quarantined' }
            'not-found' = @{ status = 404; body = 'unknown agent' }
            'no-content' = @{ status = 204; body = '' }
            'dropped' = @{ close = $true }
            'slow' = @{ status = 200; body = '[agent]'; delay = 25 }
            'refused' = @{ status = 401; body = 'bad token' }
            'pending' = @{ status = 200; body = '[agent]' }
        }
        $routes = @{}
        foreach ($name in $cases.Keys) { $routes["GET /$name/agent/v1/telegraf/config"] = $cases[$name] }
        Set-HttpScenario $server @{ routes = $routes }
        Set-MachineState $machine @{
            services = @{ 'brindlecove-telegraf' = @{ displayName = 'Telegraf (Brindlecove)'; status = 'Running'; startType = 'Automatic'; processId = 0; startsAs = 'StartPending' } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf' = @{ ImagePath = @{ type = 'ExpandString'; value = '"telegraf.exe"' } } }
            tasks = @{ 'Brindlecove-telegraf-activation' = @{ actions = @() } }
            programs = @{}
        }
        $action = @"
function Invoke-Case([string]`$Name, `$State) {
    Write-Log ('== ' + `$Name)
    try { Activate `$State } catch { Write-Log ('failed: ' + `$_.Exception.Message) }
}
function New-ProbeState([string]`$Name) {
    Add-Secret 'bca_Probe-Token'
    return @{ token = 'bca_Probe-Token'; user_agent = 'Telegraf/1.40.2'; config_url = ('$($server.Url)/' + `$Name + '/agent/v1/telegraf/config') }
}
Invoke-Case 'no-state' `$null
Invoke-Case 'running' (New-ProbeState 'pending')
Stop-Service -Name 'brindlecove-telegraf' -Force
Install-ActivationTask 'C:\setup.exe'
foreach (`$name in 'render', 'render-no-detail', 'plain-503', 'other-code', 'blocked', 'not-found', 'no-content', 'dropped', 'slow', 'refused', 'pending') {
    Invoke-Case `$name (New-ProbeState `$name)
}
Write-Log ('task: ' + @(Get-ScheduledTask -TaskName `$taskName).Count)
Invoke-Checked 'sc.exe' @('delete', 'brindlecove-telegraf')
Invoke-Case 'missing' (New-ProbeState 'pending')
"@
        # Time-outs and the 30-second service limit shortened by the bench.
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $action) @{ BRINDLECOVE_BENCH_TIME_SCALE = '10' }

        $waiting = 'Installed; waiting for configuration (HTTP {0}). Setup will retry each minute.'
        $correction = 'Installed; configuration must be corrected in Brindlecove. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.'
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            '== no-state', 'failed: No installed agent state was found.',
            '== running', 'The service is running. Confirm its heartbeat in Fleet > Agents.',
            '== render', ('Configuration needs attention: ' + ('x' * 600) + '  ' + ('y' * 398)), $correction,
            '== render-no-detail', $correction,
            '== plain-503', ($waiting -f 503),
            '== other-code', ($waiting -f 503),
            '== blocked', 'Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.',
            '== not-found', ($waiting -f 404),
            '== no-content', ($waiting -f 0),
            '== dropped', ($waiting -f 0),
            '== slow', ($waiting -f 0),
            '== refused', 'failed: The saved agent credential was refused. Repair enrollment before starting this agent.',
            '== pending', 'failed: The brindlecove-telegraf service did not reach the running state within 30 seconds.',
            'task: 1',
            '[SC] DeleteService SUCCESS',
            '== missing', 'failed: The installed service is missing. Run the configured installer to repair it.',
            'Setup finished.')
        $requests = Get-HttpRequests $server
        # A dropped connection may be tried again by the HTTP client: each case asked at least once.
        @($requests | ForEach-Object { $_.path.Split('/')[1] } | Select-Object -Unique) | Should -Be @('render', 'render-no-detail', 'plain-503', 'other-code', 'blocked', 'not-found', 'no-content', 'dropped', 'slow', 'refused', 'pending')
        foreach ($request in $requests) {
            $request.method | Should -Be 'GET'
            $request.headers['Authorization'] | Should -BeExactly 'Bearer bca_Probe-Token'
            $request.headers['User-Agent'] | Should -BeExactly 'Telegraf/1.40.2'
        }
        Assert-NoSecretLeak $machine @($result) @('bca_Probe-Token')
    }
}

Describe 'The probe''s error body' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'reads <name> intact' -TestCases @(
        @{ name = 'a body with a Content-Length'; chunked = $false }
        @{ name = 'a chunked body'; chunked = $true }
    ) {
        $detail = 'Unknown input <name> in [[inputs.cpu]] <b>bold</b>'
        Set-HttpScenario $server @{ routes = @{ 'GET /agent/v1/telegraf/config' = @{ status = 503; chunked = $chunked; json = @{ code = 'config.render_error'; detail = $detail } } } }
        Set-MachineState $machine @{
            services = @{ 'brindlecove-telegraf' = @{ displayName = 'Telegraf (Brindlecove)'; status = 'Stopped'; startType = 'Automatic'; processId = 0 } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf' = @{ ImagePath = @{ type = 'ExpandString'; value = '"telegraf.exe"' } } }
        }
        $action = "Activate @{ token = 'bca_Probe-Token'; user_agent = 'Telegraf/1.40.2'; config_url = '$($server.Url)/agent/v1/telegraf/config' }"

        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join ' | ')
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            ('Configuration needs attention: ' + $detail),
            'Installed; configuration must be corrected in Brindlecove. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.',
            'Setup finished.')
    }
}
