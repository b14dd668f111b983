BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    # A dispatch that reports holding the lock and keeps it until the test releases it.
    $holdAction = @'
[System.IO.File]::WriteAllText($env:BENCH_HELD, 'held')
for ($i = 0; $i -lt 1200 -and -not (Test-Path -LiteralPath $env:BENCH_RELEASE); $i++) { Start-Sleep -Milliseconds 50 }
Write-Log 'released'
'@
}

Describe 'The per-agent lock' {
    BeforeEach {
        $machine = New-TestMachine
        $environment = @{ BENCH_HELD = (Join-Path $machine.Root 'held'); BENCH_RELEASE = (Join-Path $machine.Root 'release') }
    }
    AfterEach { Remove-TestMachine $machine }

    It 'fails a second run of the same kind at once while another kind proceeds' {
        $holder = New-SetupProcess $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $holdAction) $environment
        try {
            Wait-ForFile $environment.BENCH_HELD | Should -BeTrue

            $same = Invoke-Setup $machine (New-InstallRequest 'telegraf')
            $same.ExitCode | Should -Be 1
            $same.Lines | Should -Be @(
                'Setup failed: Another setup operation is already running for this agent.',
                'Correct the problem and run the same installer again. Existing enrollment state is retained.')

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
