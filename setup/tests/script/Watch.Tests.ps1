BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

Describe 'The watchdog' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It '<name>' -TestCases @(
        @{ name = 'ends a process that has waited in Start Pending for 2:01'; status = 'StartPending'; processId = 4100; age = 121; lines = @('Ended a service start waiting for its configuration; the service manager restarts it.'); killed = $true }
        @{ name = 'leaves a process in Start Pending for 1:59 alone'; status = 'StartPending'; processId = 4100; age = 119; lines = @(); killed = $false }
        @{ name = 'leaves a running service alone'; status = 'Running'; processId = 4100; age = 3600; lines = @(); killed = $false }
        @{ name = 'leaves a stopped service alone'; status = 'Stopped'; processId = 0; age = 3600; lines = @(); killed = $false }
        @{ name = 'takes no process id as nothing to do'; status = 'StartPending'; processId = 0; age = 3600; lines = @(); killed = $false }
        @{ name = 'takes a process that has gone as no error'; status = 'StartPending'; processId = 4999; age = 3600; lines = @(); killed = $false }
        @{ name = 'does nothing without the service'; status = $null; processId = 0; age = 3600; lines = @(); killed = $false }
    ) {
        $state = @{ processes = @{ '4100' = @{ name = 'vector'; path = 'vector.exe'; ageSeconds = $age } } }
        if ($status) { $state.services = @{ vector = @{ displayName = 'Vector (Brindlecove)'; status = $status; startType = 'Automatic'; processId = $processId } } }
        Set-MachineState $machine $state

        $result = Invoke-Setup $machine ([ordered]@{ action = 'watch'; agent = 'vector' })

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be $lines
        $after = Get-MachineState $machine
        $kills = @($after.calls | Where-Object { $_.command -eq 'Stop-Process' })
        if ($killed) {
            $kills.Count | Should -Be 1
            $kills[0].arguments | Should -Be @('4100')
            $kills[0].force | Should -BeTrue
            $after.processes.Keys | Should -Not -Contain '4100'
        } else {
            $kills.Count | Should -Be 0
            $after.processes.Keys | Should -Contain '4100'
        }
        # The watch path takes no lock and creates no directory.
        $after.mutexes | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
    }
}
