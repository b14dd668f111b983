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

    It 'keeps a record in an installation''s data directory only of a run that acted' {
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/vector'
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        $logPath = Join-Path $dataDir 'setup.log'
        $service = @{ displayName = 'Vector (Brindlecove)'; status = 'StartPending'; startType = 'Automatic'; processId = 4100 }
        Set-MachineState $machine @{ services = @{ vector = $service }; processes = @{ '4100' = @{ name = 'vector'; path = 'vector.exe'; ageSeconds = 60 } } }

        $quiet = Invoke-Setup $machine ([ordered]@{ action = 'watch'; agent = 'vector' })

        $quiet.ExitCode | Should -Be 0
        Test-Path -LiteralPath $logPath | Should -BeFalse
        (Get-MachineState $machine).security.Count | Should -Be 0

        $state = Get-MachineState $machine
        $state.processes['4100'].ageSeconds = 121
        Set-MachineState $machine $state
        $acted = Invoke-Setup $machine ([ordered]@{ action = 'watch'; agent = 'vector' })

        $acted.ExitCode | Should -Be 0
        $acted.Lines | Should -Be @('Ended a service start waiting for its configuration; the service manager restarts it.')
        $lines = [System.IO.File]::ReadAllText($logPath) -split "`r`n"
        $lines | Should -HaveCount 4
        $lines[0] | Should -Match '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z watch vector, setup 1\.0\.0$'
        $lines[1..3] | Should -Be @($acted.Lines[0], 'Exit code 0.', '')
        # Written only once the directories were checked and protected again.
        $security = (Get-MachineState $machine).security
        $security[$dataDir] | Should -Match '^O:BA(G:[A-Z]+)?D:PAI\(A;OICI;FA;;;SY\)\(A;OICI;FA;;;BA\)$'
        $security[(Join-Path $machine.ProgramData 'Brindlecove')] | Should -Not -BeNullOrEmpty
        (Get-MachineState $machine).mutexes | Should -BeNullOrEmpty
    }
}

Describe 'The service that the watchdog looks after' {
    # The setup executable asks the service manager about this name before it starts the script
    # for a watch run: both must name the same service.
    It 'is named in the script as the executable names it' {
        $header = [System.IO.File]::ReadAllText((Join-Path $PSScriptRoot '../../src/driver.hpp'))
        $executable = [regex]::Match($header, 'kVectorServiceName\s*=\s*"([^"]*)"').Groups[1].Value
        $executable | Should -Not -BeNullOrEmpty

        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput([System.IO.File]::ReadAllText((Get-TemplatePath)), [ref]$tokens, [ref]$errors)
        $names = @(foreach ($switch in $ast.FindAll({ param($node) $node -is [System.Management.Automation.Language.SwitchStatementAst] }, $true)) {
                foreach ($clause in $switch.Clauses) {
                    if ($clause.Item1 -is [System.Management.Automation.Language.StringConstantExpressionAst] -and $clause.Item1.Value -ceq 'vector') {
                        foreach ($assignment in $clause.Item2.FindAll({ param($node) $node -is [System.Management.Automation.Language.AssignmentStatementAst] -and $node.Left -is [System.Management.Automation.Language.VariableExpressionAst] -and $node.Left.VariablePath.UserPath -eq 'serviceName' }, $true)) {
                            $assignment.Right.Expression.SafeGetValue()
                        }
                    }
                }
            })
        $names | Should -BeExactly @($executable)
    }
}
