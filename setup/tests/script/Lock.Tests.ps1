BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    # A dispatch that reports holding the lock and keeps it until the test releases it.
    $holdAction = @'
[System.IO.File]::WriteAllText($env:BENCH_HELD, 'held')
for ($i = 0; $i -lt 1200 -and -not (Test-Path -LiteralPath $env:BENCH_RELEASE); $i++) { Start-Sleep -Milliseconds 50 }
Write-Log 'released'
'@
    $locked = @('Setup failed: Another setup operation is already running for this agent.',
        'Correct the problem and run the same installer again. Existing enrollment state is retained.')
    $waiting = 'Waiting for another setup operation for this agent to finish...'

    # The waits for the lock that the runs on a machine have begun (name and time-out).
    function Get-LockWaits($Machine) {
        $state = Get-MachineState $Machine
        if (-not $state.ContainsKey('lockWaits')) { return , @() }
        return , @($state.lockWaits)
    }

    # Bounded wait for a run to reach a point; never a timing assertion.
    function Wait-LockWaits($Machine, [int]$Count) {
        for ($i = 0; $i -lt 1200; $i++) {
            if ((Get-LockWaits $Machine).Count -ge $Count) { return $true }
            Start-Sleep -Milliseconds 50
        }
        return $false
    }
}

Describe 'The per-agent lock' {
    BeforeEach {
        $machine = New-TestMachine
        $environment = @{ BENCH_HELD = (Join-Path $machine.Root 'held'); BENCH_RELEASE = (Join-Path $machine.Root 'release') }
    }
    AfterEach {
        New-Item -ItemType File -Path $environment.BENCH_RELEASE -Force | Out-Null
        Remove-TestMachine $machine
    }

    It 'fails an activation of the same kind at once while another kind proceeds' {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $holdAction) $environment
        try {
            Wait-ForFile $environment.BENCH_HELD | Should -BeTrue

            # The minute task never waits: its next run comes anyway.
            $same = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action 'Write-Log ''not reached''')
            $same.ExitCode | Should -Be 1
            $same.Lines | Should -Be $locked
            (Get-LockWaits $machine).Count | Should -Be 0

            $other = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) (Get-SetupScript -Action 'Write-Log ''vector proceeds''')
            $other.ExitCode | Should -Be 0
            $other.Lines | Should -Be @('Vector setup for Windows amd64.', 'vector proceeds', 'Setup finished.')
        } finally {
            New-Item -ItemType File -Path $environment.BENCH_RELEASE -Force | Out-Null
        }
        $held = Complete-SetupProcess $holder
        $held.ExitCode | Should -Be 0
        $held.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'released', 'Setup finished.')

        # Released at the end of the run: the next run of the kind gets it.
        $after = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action 'Write-Log ''next''')
        $after.ExitCode | Should -Be 0
    }

    It 'makes <action> wait for an activation that holds the lock, then proceed' -TestCases @(
        @{ action = 'install'; request = (New-InstallRequest 'telegraf') }
        @{ action = 'uninstall'; request = [ordered]@{ action = 'uninstall'; agent = 'telegraf'; purge = $false } }
    ) {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $holdAction) $environment
        Wait-ForFile $environment.BENCH_HELD | Should -BeTrue
        $waiter = New-SetupProcess $machine $request (Get-SetupScript -Action 'Write-Log ''proceeded''')
        Wait-LockWaits $machine 1 | Should -BeTrue
        $waiter.Process.HasExited | Should -BeFalse

        New-Item -ItemType File -Path $environment.BENCH_RELEASE | Out-Null
        (Complete-SetupProcess $holder).ExitCode | Should -Be 0
        $result = Complete-SetupProcess $waiter

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @($waiting, 'Telegraf setup for Windows amd64.', 'proceeded', 'Setup finished.')
        $waits = Get-LockWaits $machine
        $waits.Count | Should -Be 1
        $waits[0].name | Should -Be 'Global\Brindlecove-Setup-telegraf'
        $waits[0].milliseconds | Should -Be 300000
    }

    # Deployment tools (Intune, Configuration Manager) retry 1618, "another installation is in
    # progress", soon; a plain failure only hours later.
    It 'fails <action> that has waited its whole time with 1618, before anything is created' -TestCases @(
        @{ action = 'install'; request = (New-InstallRequest 'vector') }
        @{ action = 'uninstall'; request = [ordered]@{ action = 'uninstall'; agent = 'vector'; purge = $true } }
    ) {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) (Get-SetupScript -Action $holdAction) $environment
        Wait-ForFile $environment.BENCH_HELD | Should -BeTrue
        Remove-Item -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') -Recurse -Force
        Remove-Item -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlecove') -Recurse -Force

        # Five minutes, on the bench in three seconds.
        $result = Invoke-Setup $machine $request (Get-SetupScript -Action 'Write-Log ''not reached''') -Environment @{ BRINDLECOVE_BENCH_TIME_SCALE = '100' }

        $result.ExitCode | Should -Be (Get-BenchExitCode 1618)
        $result.Lines | Should -Be (@($waiting) + $locked)
        (Get-LockWaits $machine)[0].milliseconds | Should -Be 300000
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlecove') | Should -BeFalse
        $holder.Process.HasExited | Should -BeFalse
        New-Item -ItemType File -Path $environment.BENCH_RELEASE | Out-Null
        (Complete-SetupProcess $holder).ExitCode | Should -Be 0
    }

    # The deployment tool keeps only the code; an administrator finds the reason in setup.log.
    It 'keeps the record of a run that gave up waiting in the data directory an installation made' {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) (Get-SetupScript -Action $holdAction) $environment
        Wait-ForFile $environment.BENCH_HELD | Should -BeTrue
        $logPath = Join-Path $machine.ProgramData 'Brindlecove/vector/setup.log'
        Test-Path -LiteralPath $logPath | Should -BeFalse

        $result = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'vector'; purge = $false }) (Get-SetupScript -Action 'Write-Log ''not reached''') -Environment @{ BRINDLECOVE_BENCH_TIME_SCALE = '100' }

        $result.ExitCode | Should -Be (Get-BenchExitCode 1618)
        $record = @(Get-Content -LiteralPath $logPath)
        $record[0] | Should -Match '^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ uninstall vector, setup 1\.0\.0$'
        $record[1..($record.Count - 1)] | Should -Be (@($waiting) + $locked + @('Exit code 1618.'))
        New-Item -ItemType File -Path $environment.BENCH_RELEASE | Out-Null
        (Complete-SetupProcess $holder).ExitCode | Should -Be 0
    }

    # The activation and watchdog tasks run as SYSTEM; an administrator's run must still see the
    # lock as held, whether the holder's mutex grants administrators access or not (an activation
    # run never waits for the lock).
    It 'fails an administrator''s run at once while <holder> holds it' -TestCases @(
        @{ holder = 'the activation task''s run as SYSTEM'; bare = $false }
        @{ holder = 'a SYSTEM process whose mutex has SYSTEM''s default access'; bare = $true }
    ) {
        $environment['BRINDLECOVE_FAKE_IDENTITY'] = 'SYSTEM'
        if ($bare) {
            $info = [System.Diagnostics.ProcessStartInfo]::new((Get-PwshPath))
            $body = "Import-Module '" + (Join-Path $PSScriptRoot 'FakeWindows.psm1') + "'; " +
                "`$m = New-Object System.Threading.Mutex -ArgumentList `$false, 'Global\Brindlecove-Setup-telegraf'; [void]`$m.WaitOne(0); " + $holdAction.Replace('Write-Log', '$null =')
            foreach ($a in '-NoLogo', '-NoProfile', '-NonInteractive', '-Command', $body) { $info.ArgumentList.Add($a) }
            $info.UseShellExecute = $false
            $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $machine.StatePath
            $info.Environment['BRINDLECOVE_FAKE_LOCK_PREFIX'] = $machine.LockPrefix
            foreach ($key in $environment.Keys) { $info.Environment[$key] = $environment[$key] }
            $process = [System.Diagnostics.Process]::Start($info)
        } else {
            $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $holdAction) $environment
            $process = $holder.Process
        }
        try {
            Wait-ForFile $environment.BENCH_HELD | Should -BeTrue

            $same = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action 'Write-Log ''not reached''')
            $same.ExitCode | Should -Be 1
            $same.Lines | Should -Be @(
                'Setup failed: Another setup operation is already running for this agent.',
                'Correct the problem and run the same installer again. Existing enrollment state is retained.')
        } finally {
            New-Item -ItemType File -Path $environment.BENCH_RELEASE -Force | Out-Null
            $process.WaitForExit(60000) | Out-Null
        }
        $process.ExitCode | Should -Be 0

        $after = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action 'Write-Log ''next''')
        $after.ExitCode | Should -Be 0
        $after.Lines | Should -Contain 'next'
    }

    It 'is released by the system when a run dies holding it' {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) (Get-SetupScript -Action $holdAction) $environment
        Wait-ForFile $environment.BENCH_HELD | Should -BeTrue
        $holder.Process.Kill($true)
        $holder.Process.WaitForExit()

        $next = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) (Get-SetupScript -Action 'Write-Log ''taken over''')
        $next.ExitCode | Should -Be 0
        $next.Lines | Should -Contain 'taken over'
    }
}
