# Setup runs side by side on one machine, through the native setup: the per-agent lock lets one
# run of a kind proceed; installations of the same kind wait for it and an activation task run
# fails at once, while runs of different kinds overlap.
# A run is held at a known point by the loopback server keeping its archive download back until
# the test releases it, so what happens meanwhile never depends on how fast anything is: the
# script waits for that answer as long as its download time-out, longer than any wait here.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    . (Join-Path $PSScriptRoot 'E2E.Fixture.ps1')
    $e2e = New-E2EWorld
    $sc = '[SC] ChangeServiceConfig2 SUCCESS'
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    $locked = @('Setup failed: Another setup operation is already running for this agent.',
        'Correct the problem and run the same installer again. Existing enrollment state is retained.')
    $versions = @{ telegraf = '1.40.2'; vector = '0.60.0' }
    $labels = @{ telegraf = 'Telegraf'; vector = 'Vector' }
    $services = @{ telegraf = 'brindlecove-telegraf'; vector = 'vector' }

    function Get-FirstInstallLines([string]$Kind) {
        return @("$($labels[$Kind]) setup for Windows amd64.", "Downloading $Kind $($versions[$Kind])...", 'Verified the archive checksum.',
            'Enrolling this machine...', $sc, $sc, $running, 'Setup finished.')
    }

    # A bounded wait on the runs' progress (never an assertion on how long anything took); when
    # it runs out, the runs are ended and what they printed is the failure.
    function Wait-Until([scriptblock]$Condition, $Started, [int]$TimeoutSeconds = 300) {
        for ($i = 0; $i -lt $TimeoutSeconds * 10; $i++) {
            if (& $Condition) { return }
            Start-Sleep -Milliseconds 100
        }
        $printed = foreach ($s in $Started) {
            if (-not $s.Process.HasExited) { $s.Process.Kill($true) }
            $run = Complete-NativeRun $s
            "exit $($run.ExitCode): $($run.Stdout)$($run.Stderr)"
        }
        throw "The runs did not get there: $($Condition.ToString().Trim()). They printed: $($printed -join ' | ')"
    }

    $waiting = 'Waiting for another setup operation for this agent to finish...'

    # How many runs on the machine have begun to wait for a lock.
    function Get-LockWaitCount($Machine) {
        $state = Get-MachineState $Machine
        if (-not $state.ContainsKey('lockWaits')) { return 0 }
        return @($state.lockWaits).Count
    }

    function Get-ArchiveRequests([string]$Kind) {
        $requests = Get-E2ERequests $e2e 'GET' (Get-E2EArchiveRoute $e2e $Kind).Substring(4)
        return , $requests
    }
}

AfterAll { Remove-E2EWorld $e2e }

Describe 'Setup runs at the same time, through the native setup' {
    BeforeEach {
        Start-E2ECase $e2e
        $release = Join-Path $e2e.Dir ('release-' + [Guid]::NewGuid().ToString('N'))
        $started = [System.Collections.Generic.List[object]]::new()
    }
    AfterEach {
        # Whatever happened, nothing stays held or running.
        New-Item -ItemType File -Path $release -Force | Out-Null
        foreach ($s in $started) { if (-not $s.Process.HasExited) { $s.Process.Kill($true) } }
        Complete-E2ECase $e2e
    }

    It 'runs five installations of one kind one after the other: the first enrolls, the others keep its identity' {
        Set-E2EAnswers $e2e -Override (New-E2EHeldArchive $e2e 'telegraf' $release)
        $machine = New-E2EMachine $e2e

        foreach ($i in 1..5) { $started.Add((Start-E2EProcess $e2e $machine 'telegraf' @('--console'))) }
        # One is held inside its installation, the four others wait for its lock.
        Wait-Until { (Get-ArchiveRequests 'telegraf').Count -ge 1 -and (Get-LockWaitCount $machine) -ge 4 } $started
        @($started | Where-Object { $_.Process.HasExited }) | Should -HaveCount 0

        New-Item -ItemType File -Path $release | Out-Null
        $runs = @($started | ForEach-Object { Wait-E2EProcess $e2e $_ })
        foreach ($run in $runs) {
            $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
            $run.Stderr | Should -BeNullOrEmpty
        }
        $first = @($runs | Where-Object { $_.Lines[0] -ne $waiting })
        $first | Should -HaveCount 1
        $first[0].Lines | Should -Be (Get-FirstInstallLines 'telegraf')
        foreach ($run in @($runs | Where-Object { $_.Lines[0] -eq $waiting })) {
            $run.Lines | Should -Be @($waiting, 'Telegraf setup for Windows amd64.', 'Verified the archive checksum.',
                'Keeping the existing machine identity.', $sc, $sc, $running, 'Setup finished.')
        }
        Assert-E2EInstalled $e2e $machine 'telegraf' 'brindlecove-telegraf'
        (Get-E2ERequests $e2e 'POST' '/agent/v1/telegraf/enroll').Count | Should -Be 1
        (Get-ArchiveRequests 'telegraf').Count | Should -Be 1
        # Every run asked for the same lock, four waited up to five minutes, and no record was lost.
        $state = Get-MachineState $machine
        @($state.mutexes | ForEach-Object { $_.name }) | Should -Be @(1..5 | ForEach-Object { 'Global\Brindlecove-Setup-telegraf' })
        @($state.lockWaits | ForEach-Object { $_.milliseconds }) | Should -Be @(1..4 | ForEach-Object { 300000 })
        @($state.services.Keys) | Should -Be @('brindlecove-telegraf')
    }

    It 'installs Telegraf and Vector at the same time' {
        $held = (New-E2EHeldArchive $e2e 'telegraf' $release) + (New-E2EHeldArchive $e2e 'vector' $release)
        Set-E2EAnswers $e2e -Override $held
        $machine = New-E2EMachine $e2e

        foreach ($kind in 'telegraf', 'vector') { $started.Add((Start-E2EProcess $e2e $machine $kind @('--console'))) }
        # Both are inside their installations, each holding its own kind's lock.
        Wait-Until { (Get-ArchiveRequests 'telegraf').Count -ge 1 -and (Get-ArchiveRequests 'vector').Count -ge 1 } $started
        @($started | Where-Object { $_.Process.HasExited }) | Should -HaveCount 0
        New-Item -ItemType File -Path $release | Out-Null

        $runs = @($started | ForEach-Object { Wait-E2EProcess $e2e $_ })
        foreach ($i in 0, 1) {
            $kind = @('telegraf', 'vector')[$i]
            $runs[$i].ExitCode | Should -Be 0 -Because ($runs[$i].Stdout + $runs[$i].Stderr)
            $runs[$i].Lines | Should -Be (Get-FirstInstallLines $kind)
            Assert-E2EInstalled $e2e $machine $kind $services[$kind]
            (Get-E2ERequests $e2e 'POST' "/agent/v1/$kind/enroll").Count | Should -Be 1
        }
        # Vector's watchdog task is the one task left; the two runs' changes are both there.
        $state = Get-MachineState $machine
        @($state.tasks.Keys) | Should -Be @('Brindlecove-vector-watchdog')
        @($state.services.Keys | Sort-Object) | Should -Be @('brindlecove-telegraf', 'vector')
    }

    It 'fails an activation task run that meets an installation of the same kind, and lets the next run through' {
        # Installed and waiting for its configuration, with the activation task registered.
        Set-E2EAnswers $e2e -ConfigStatus 503
        $machine = New-E2EMachine $e2e
        $first = Invoke-E2E $e2e $machine 'telegraf' '--console'
        $first.ExitCode | Should -Be 0 -Because ($first.Stdout + $first.Stderr)
        $waiting = 'Installed; waiting for configuration (HTTP 503). Setup will retry each minute.'

        # The installer run again, held in its download (its cached archive is gone).
        Remove-Item -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove/telegraf/telegraf-1.40.2-amd64.zip')
        Set-E2EAnswers $e2e -ConfigStatus 503 -Override (New-E2EHeldArchive $e2e 'telegraf' $release)
        $started.Add((Start-E2EProcess $e2e $machine 'telegraf' @('--console')))
        Wait-Until { (Get-ArchiveRequests 'telegraf').Count -ge 2 } $started

        $task = Invoke-E2ETask $e2e $machine 'Brindlecove-telegraf-activation' -Console
        $task.ExitCode | Should -Be 1 -Because ($task.Stdout + $task.Stderr)
        $task.Lines | Should -Be $locked
        $started[0].Process.HasExited | Should -BeFalse

        New-Item -ItemType File -Path $release | Out-Null
        $again = Wait-E2EProcess $e2e $started[0]
        $again.ExitCode | Should -Be 0 -Because ($again.Stdout + $again.Stderr)
        $again.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', 'Verified the archive checksum.',
            'Keeping the existing machine identity.', $sc, $sc, $waiting, 'Setup finished.')
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status | Should -Be 'Stopped'
        $state.tasks.ContainsKey('Brindlecove-telegraf-activation') | Should -BeTrue

        # The next minute's run finds the configuration ready.
        Set-E2EAnswers $e2e
        $next = Invoke-E2ETask $e2e $machine 'Brindlecove-telegraf-activation' -Console
        $next.ExitCode | Should -Be 0 -Because ($next.Stdout + $next.Stderr)
        $next.Lines | Should -Be @('Telegraf setup for Windows amd64.', $running, 'Setup finished.')
        Assert-E2EInstalled $e2e $machine 'telegraf' 'brindlecove-telegraf'
        (Get-E2ERequests $e2e 'POST' '/agent/v1/telegraf/enroll').Count | Should -Be 1
    }
}
