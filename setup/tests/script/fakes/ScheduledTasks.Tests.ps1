# The fake task scheduler, shared with the Wine tests, called by module-qualified name as the
# script calls it.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'Fake scheduled tasks' {
    BeforeEach { Reset-Machine }

    It 'keeps every setting of a registered task and replaces it with -Force' {
        $action = ScheduledTasks\New-ScheduledTaskAction -Execute 'C:\setup.exe' -Argument '--activate vector --quiet'
        $trigger = ScheduledTasks\New-ScheduledTaskTrigger -Once -At ([datetime]'2026-01-01T00:01:00Z') -RepetitionInterval (New-TimeSpan -Minutes 1)
        $principal = ScheduledTasks\New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
        $settings = ScheduledTasks\New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew
        ScheduledTasks\Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action -Trigger $trigger -Principal $principal -Settings $settings | Out-Null
        { ScheduledTasks\Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action } | Should -Throw
        ScheduledTasks\Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null
        $task = (Read-Machine).tasks['Brindlecove-vector-activation']
        $task.actions[0].Argument | Should -Be '--activate vector --quiet'
        $task.triggers[0].RepetitionInterval | Should -Be '00:01:00'
        $task.principal.LogonType | Should -Be 'ServiceAccount'
        $task.settings.ExecutionTimeLimit | Should -Be '00:05:00'
        $task.settings.MultipleInstances | Should -Be 'IgnoreNew'
        ScheduledTasks\Unregister-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Confirm:$false
        ScheduledTasks\Get-ScheduledTask -TaskName 'Brindlecove-vector-activation' -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }
}

Describe 'Task scheduler failures as Windows reports them' {
    BeforeEach { Reset-Machine @{ tasks = @{ present = @{ actions = @() } } } }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'Register-ScheduledTask'; kind = 'CDXML'; case = 'refused by the task scheduler'; expected = 'non-terminating'
            setup = { $m = Read-Machine; $m.taskSchedulerRefuses = $true; Reset-Machine $m }
            call = { ScheduledTasks\Register-ScheduledTask -TaskName 'new' -Action (ScheduledTasks\New-ScheduledTaskAction -Execute 'x.exe') -Force }
            message = 'Access is denied.'; id = 'HRESULT 0x80070005,Register-ScheduledTask' }
        @{ command = 'Register-ScheduledTask'; kind = 'CDXML'; case = 'over an existing task without -Force'; expected = 'non-terminating'
            call = { ScheduledTasks\Register-ScheduledTask -TaskName 'present' -Action (ScheduledTasks\New-ScheduledTaskAction -Execute 'x.exe') }
            message = 'Cannot create a file when that file already exists.'; id = 'HRESULT 0x800700b7,Register-ScheduledTask' }
        @{ command = 'Unregister-ScheduledTask'; kind = 'CDXML'; case = 'for a task that is not there'; expected = 'non-terminating'
            call = { ScheduledTasks\Unregister-ScheduledTask -TaskName 'absent' -Confirm:$false }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Unregister-ScheduledTask' }
        @{ command = 'Unregister-ScheduledTask'; kind = 'CDXML'; case = 'stopped by -ErrorAction Stop'; expected = 'terminating'
            call = { ScheduledTasks\Unregister-ScheduledTask -TaskName 'absent' -Confirm:$false -ErrorAction Stop }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Unregister-ScheduledTask' }
        @{ command = 'Get-ScheduledTask'; kind = 'CDXML'; case = 'for a task that is not there'; expected = 'non-terminating'
            call = { ScheduledTasks\Get-ScheduledTask -TaskName 'absent' }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Get-ScheduledTask' }
    ) {
        if ($null -ne $setup) { & $setup }
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $id -Win32 $win32
    }
}
