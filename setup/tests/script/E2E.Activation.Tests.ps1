# The collectors after installation, through the native setup: the activation task's runs until
# the listener hands out the configuration, and Vector's watchdog task. One installation per
# kind, left waiting for its configuration; every case runs on a copy of it.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    . (Join-Path $PSScriptRoot 'E2E.Fixture.ps1')
    $e2e = New-E2EWorld
    $sc = '[SC] ChangeServiceConfig2 SUCCESS'
    $labels = @{ telegraf = 'Telegraf'; vector = 'Vector' }
    $services = @{ telegraf = 'brindlecove-telegraf'; vector = 'vector' }
    $credentials = @{ telegraf = 'bca_E2eTelegrafToken1'; vector = 'bca_E2eVectorToken1' }

    # Installed in enroll mode while the listener answers 503 without a problem body: the
    # service stays stopped and the activation task is registered.
    $bases = @{}
    $installs = @{}
    Start-E2ECase $e2e
    Set-E2EAnswers $e2e -ConfigStatus 503
    foreach ($kind in 'telegraf', 'vector') {
        $bases[$kind] = New-E2EMachine $e2e
        $installs[$kind] = Invoke-E2E $e2e $bases[$kind] $kind '--console'
    }
    # The cases scan these machines' copies and these runs; the originals stay until the end.
    $e2e.Machines.Clear()
    $e2e.Runs.Clear()
}

AfterAll {
    foreach ($machine in $bases.Values) { Remove-TestMachine $machine }
    Remove-E2EWorld $e2e
}

Describe 'Activation and the watchdog, through the native setup' {
    BeforeEach {
        Start-E2ECase $e2e
        foreach ($run in $installs.Values) { $e2e.Runs.Add($run) }
    }
    AfterEach { Complete-E2ECase $e2e }

    It 'leaves <kind> installed, stopped and waiting for its configuration' -TestCases @(
        @{ kind = 'telegraf'; tasks = @('Brindlecove-telegraf-activation') }
        @{ kind = 'vector'; tasks = @('Brindlecove-vector-activation', 'Brindlecove-vector-watchdog') }
    ) {
        $run = $installs[$kind]
        $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
        $run.Lines | Should -Be @("$($labels[$kind]) setup for Windows amd64.", "Downloading $kind $(if ($kind -eq 'telegraf') { '1.40.2' } else { '0.60.0' })...",
            'Verified the archive checksum.', 'Enrolling this machine...', $sc, $sc,
            'Installed; waiting for configuration (HTTP 503). Setup will retry each minute.', 'Setup finished.')
        $machine = Copy-E2EMachine $e2e $bases[$kind]
        $state = Get-MachineState $machine
        $state.services[$services[$kind]].status | Should -Be 'Stopped'
        @($state.tasks.Keys | Sort-Object) | Should -Be $tasks
        $text = Read-E2EState $machine $kind
        $text | Should -BeExactly ($text | ConvertFrom-Json | ConvertTo-Json -Depth 16 -Compress)
    }

    It 'runs the <kind> activation task once while the listener answers <answer>' -TestCases @(
        foreach ($kind in 'telegraf', 'vector') {
            @{ kind = $kind; answer = '200'; config = @{ status = 200; body = '[agent]' }; exitCode = 0; running = $true
               lines = @('The service is running. Confirm its heartbeat in Fleet > Agents.', 'Setup finished.') }
            @{ kind = $kind; answer = '401'; config = @{ status = 401; json = @{ code = 'auth.invalid' } }; exitCode = 1; running = $false
               lines = @('Setup failed: The saved agent credential was refused. Repair enrollment before starting this agent.',
                   'Correct the problem and run the same installer again. Existing enrollment state is retained.') }
            @{ kind = $kind; answer = '403'; config = @{ status = 403; json = @{ code = 'agent.quarantined' } }; exitCode = 0; running = $false
               lines = @('Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.', 'Setup finished.') }
            @{ kind = $kind; answer = '503 with a render error'; exitCode = 0; running = $false
               config = @{ status = 503; json = @{ code = 'config.render_error'; detail = "unknown field ``outputs.kafka```r`nat line 3" } }
               lines = @('Configuration needs attention: unknown field `outputs.kafka`  at line 3',
                   'Installed; configuration must be corrected in Brindlecove. Open Fleet > Agents > Explain. Setup will retry each minute after the correction.',
                   'Setup finished.') }
        }
    ) {
        $machine = Copy-E2EMachine $e2e $bases[$kind]
        $saved = Read-E2EState $machine $kind
        Set-E2EAnswers $e2e -Override @{ "GET /agent/v1/$kind/config" = $config }

        $run = Invoke-E2ETask $e2e $machine "Brindlecove-$kind-activation" -Console

        $run.ExitCode | Should -Be $exitCode -Because ($run.Stdout + $run.Stderr)
        $run.Lines | Should -Be (@("$($labels[$kind]) setup for Windows amd64.") + $lines)
        $run.Stderr | Should -BeNullOrEmpty
        $state = Get-MachineState $machine
        $activation = $state.tasks.ContainsKey("Brindlecove-$kind-activation")
        if ($running) {
            $state.services[$services[$kind]].status | Should -Be 'Running'
            $activation | Should -BeFalse -Because 'a running service needs no activation'
        } else {
            $state.services[$services[$kind]].status | Should -Be 'Stopped'
            $activation | Should -BeTrue -Because 'the next minute tries again'
        }
        # Vector's watchdog stays whatever the answer; Telegraf never has one.
        $state.tasks.ContainsKey("Brindlecove-$kind-watchdog") | Should -Be ($kind -eq 'vector')
        Read-E2EState $machine $kind | Should -BeExactly $saved
        $probes = Get-E2ERequests $e2e 'GET' "/agent/v1/$kind/config"
        $probes.Count | Should -Be 1
        $probes[0].headers['Authorization'] | Should -BeExactly ('Bearer ' + $credentials[$kind])
        (Get-E2ERequests $e2e 'POST' "/agent/v1/$kind/enroll").Count | Should -Be 0
    }

    It 'runs Vector''s watchdog task on a service that is <case>' -TestCases @(
        @{ case = 'starting for more than two minutes'; status = 'StartPending'; age = 150; ended = $true }
        @{ case = 'starting for less than two minutes'; status = 'StartPending'; age = 90; ended = $false }
        @{ case = 'running for long'; status = 'Running'; age = 3600; ended = $false }
    ) {
        $machine = Copy-E2EMachine $e2e $bases['vector']
        # The service as the service manager shows it: a process of the given age behind it.
        $state = Get-MachineState $machine
        $state.services['vector'].status = $status
        $state.services['vector'].processId = 4321
        $state.processes['4321'] = @{ name = 'vector'; path = 'vector.exe'; ageSeconds = $age }
        Set-MachineState $machine $state

        $run = Invoke-E2ETask $e2e $machine 'Brindlecove-vector-watchdog' -Console

        $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
        $run.Stderr | Should -BeNullOrEmpty
        $after = Get-MachineState $machine
        $kills = @($after.calls | Where-Object { $_.command -eq 'Stop-Process' })
        if ($ended) {
            # No banner and no closing line: the watch path writes only what it did.
            $run.Lines | Should -Be @('Ended a service start waiting for its configuration; the service manager restarts it.')
            $after.services['vector'].status | Should -Be 'Stopped'
            $after.processes.ContainsKey('4321') | Should -BeFalse
            $kills.Count | Should -Be 1
            $kills[0].arguments | Should -Be @('4321')
            $kills[0].force | Should -BeTrue
        } else {
            $run.Lines | Should -HaveCount 0
            $after.services['vector'].status | Should -Be $status
            $after.processes.ContainsKey('4321') | Should -BeTrue
            $kills.Count | Should -Be 0
        }
        # The watch path takes no lock: the tasks and state stay.
        @($after.tasks.Keys | Sort-Object) | Should -Be @('Brindlecove-vector-activation', 'Brindlecove-vector-watchdog')
        @($after.mutexes | Where-Object { $null -ne $_ }).Count | Should -Be @($state.mutexes | Where-Object { $null -ne $_ }).Count
        (Get-HttpRequests $e2e.Server).Count | Should -Be 0
    }
}
