BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $uninstallKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-'
}

Describe 'The removal entry' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'writes the removal copy through the setup executable and replaces the key whole, <name>' -TestCases @(
        @{ name = 'keeping the first installation''s date'; previousDate = @{ type = 'String'; value = '20240102' } }
        @{ name = 'dated today without an earlier date'; previousDate = $null }
        @{ name = 'dated today over a damaged date'; previousDate = @{ type = 'String'; value = '2024-01-02' } }
    ) {
        $key = $uninstallKey + 'vector'
        $previous = @{ Stale = @{ type = 'String'; value = 'left over' }; DisplayVersion = @{ type = 'DWord'; value = 3 } }
        if ($null -ne $previousDate) { $previous['InstallDate'] = $previousDate }
        Set-MachineState $machine @{
            programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 0; stdout = @('Wrote the removal copy.') } }
            registry = @{ $key = $previous }
        }
        # What the program directory holds, hidden files included: 3100 bytes, 4 KiB rounded up.
        $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/vector'
        New-Item -ItemType Directory -Path (Join-Path $programDir '0.51.1') -Force | Out-Null
        [System.IO.File]::WriteAllBytes((Join-Path $programDir '0.51.1/vector.exe'), [byte[]]::new(3000))
        [System.IO.File]::WriteAllBytes((Join-Path $programDir '.hidden'), [byte[]]::new(100))
        $today = @((Get-Date).ToString('yyyyMMdd'))
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action 'Write-Log (''returned '' + (Install-RemovalEntry ''0.51.1'')); Complete-RemovalEntry')
        $today += (Get-Date).ToString('yyyyMMdd')

        $copy = Join-Path $programDir 'setup.exe'
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'Wrote the removal copy.', "returned $copy", 'Setup finished.')
        $state = Get-MachineState $machine
        $state.calls[0].command | Should -Be $machine.SetupExe
        $state.calls[0].arguments | Should -Be @('--console', '--write-uninstaller', $copy)
        $values = $state.registry[$key]
        $uninstall = '"' + $copy + '" --uninstall vector'
        $expected = [ordered]@{
            DisplayName = @('String', 'Vector (Brindlecove)')
            DisplayVersion = @('String', '0.51.1')
            Publisher = @('String', 'Talvenor')
            InstallLocation = @('String', $programDir)
            UninstallString = @('String', $uninstall)
            QuietUninstallString = @('String', ($uninstall + ' --quiet'))
            NoModify = @('DWord', 1)
            NoRepair = @('DWord', 1)
            InstallDate = @('String', 'checked below')
            EstimatedSize = @('DWord', 4)
        }
        @($values.Keys | Sort-Object) | Should -Be @($expected.Keys | Sort-Object)
        foreach ($name in $expected.Keys) {
            $values[$name].type | Should -BeExactly $expected[$name][0] -Because $name
            if ($name -eq 'InstallDate') { continue }
            $values[$name].value | Should -BeExactly $expected[$name][1] -Because $name
        }
        if ($null -ne $previousDate -and $previousDate.value -eq '20240102') { $values.InstallDate.value | Should -BeExactly '20240102' }
        else { $today | Should -Contain $values.InstallDate.value }
    }

    # Deployment tools detect an installation by the version: a run that fails after the entry
    # was written leaves the version that runs, or none.
    It 'names the version only after the run succeeded, keeping <name> when a later step fails' -TestCases @(
        @{ name = 'the version that runs'; previous = @{ type = 'String'; value = '0.50.0' }; expected = '0.50.0' }
        @{ name = 'none without an earlier entry'; previous = $null; expected = $null }
        @{ name = 'none over a damaged version'; previous = @{ type = 'DWord'; value = 3 }; expected = $null }
    ) {
        $key = $uninstallKey + 'vector'
        $registry = @{}
        if ($null -ne $previous) { $registry[$key] = @{ DisplayVersion = $previous } }
        Set-MachineState $machine @{ programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 0; stdout = @('Wrote the removal copy.') } }; registry = $registry }

        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action '$null = Install-RemovalEntry ''0.51.1''; throw ''A later step failed.''')

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -BeExactly 'Setup failed: A later step failed.'
        $values = (Get-MachineState $machine).registry[$key]
        $values.UninstallString.value | Should -BeLike '*--uninstall vector'
        if ($null -eq $expected) { $values.Contains('DisplayVersion') | Should -BeFalse } else { $values.DisplayVersion.value | Should -BeExactly $expected }
    }

    It 'fails without a removal entry when the setup executable fails' {
        Set-MachineState $machine @{ programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 5; stderr = @('cannot write') } } }
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script (Get-SetupScript -Action 'Install-RemovalEntry ''1.40.2'' | Out-Null')

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'cannot write', 'Setup failed: A required operation failed (exit 5).', $failureAdvice)
        (Get-MachineState $machine).registry.Keys | Should -Not -Contain ($uninstallKey + 'telegraf')
    }
}

Describe 'The minute tasks' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'registers both tasks with every setting, replacing a task of the same name' {
        Set-MachineState $machine @{ tasks = @{ 'Brindlecove-vector-activation' = @{ actions = @(@{ kind = 'action'; Execute = 'old.exe' }) } } }
        $action = @'
Install-ActivationTask 'C:\Program Files\Brindlecove\vector\setup.exe'
Install-WatchdogTask 'C:\Program Files\Brindlecove\vector\setup.exe'
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0
        $tasks = (Get-MachineState $machine).tasks
        @($tasks.Keys | Sort-Object) | Should -Be @('Brindlecove-vector-activation', 'Brindlecove-vector-watchdog')
        foreach ($case in @(
                @{ name = 'Brindlecove-vector-activation'; arguments = '--activate vector --quiet' }
                @{ name = 'Brindlecove-vector-watchdog'; arguments = '--watch vector --quiet' })) {
            $task = $tasks[$case.name]
            $task.taskPath | Should -Be '\'
            $task.actions.Count | Should -Be 1
            $task.actions[0].Execute | Should -BeExactly 'C:\Program Files\Brindlecove\vector\setup.exe'
            $task.actions[0].Argument | Should -BeExactly $case.arguments
            $task.triggers.Count | Should -Be 1
            $trigger = $task.triggers[0]
            $trigger.Once | Should -BeTrue
            $trigger.RepetitionInterval | Should -Be '00:01:00'
            # No duration: the trigger repeats without end.
            $trigger.Contains('RepetitionDuration') | Should -BeFalse
            $firstRun = [DateTime]::Parse($trigger.At, $null, 'RoundtripKind') - [DateTime]::Parse($task.registered, $null, 'RoundtripKind')
            $firstRun.TotalSeconds | Should -BeGreaterThan 50
            $firstRun.TotalSeconds | Should -BeLessOrEqual 60
            # By SID: other task tools show a localized account name.
            $task.principal.UserId | Should -Be 'S-1-5-18'
            $task.principal.LogonType | Should -Be 'ServiceAccount'
            $task.principal.RunLevel | Should -Be 'Highest'
            $task.settings.AllowStartIfOnBatteries | Should -BeTrue
            $task.settings.DontStopIfGoingOnBatteries | Should -BeTrue
            $task.settings.ExecutionTimeLimit | Should -Be '00:05:00'
            $task.settings.MultipleInstances | Should -Be 'IgnoreNew'
        }
    }
}

Describe 'Small shared helpers' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'tells services apart, waits for Running, unregisters tasks quietly and returns exit codes' {
        Set-MachineState $machine @{
            services = @{
                running = @{ displayName = 'r'; status = 'Running'; startType = 'Automatic'; processId = 0 }
                pending = @{ displayName = 'p'; status = 'StartPending'; startType = 'Automatic'; processId = 0 }
            }
            tasks = @{ present = @{ actions = @() } }
            programs = @{ 'worker.exe' = @{ exitCode = 1223 } }
        }
        $action = @'
Write-Log ('exists: ' + (Test-ServiceExists 'RUNNING') + ' ' + (Test-ServiceExists 'absent'))
Write-Log ('running: ' + (Wait-ServiceRunning 'running' 5) + ' ' + (Wait-ServiceRunning 'pending' 1) + ' ' + (Wait-ServiceRunning 'absent' 0))
Unregister-TaskQuietly 'present'
Unregister-TaskQuietly 'absent'
Write-Log ('exit: ' + (Invoke-SeparateProcess 'C:\tools\worker.exe' '/S _?=C:\x y'))
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'exists: True False', 'running: True False False', 'exit: 1223', 'Setup finished.')
        $state = Get-MachineState $machine
        $state.tasks.Count | Should -Be 0
        $started = @($state.calls | Where-Object { $_.command -eq 'C:\tools\worker.exe' })
        $started.Count | Should -Be 1
        $started[0].via | Should -Be 'Start-Process'
        $started[0].arguments | Should -Be @('/S _?=C:\x y')
    }
}
