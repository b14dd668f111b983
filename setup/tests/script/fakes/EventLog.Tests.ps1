# Fake event log sources.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'Fake event log sources' {
    BeforeEach { Reset-Machine }

    It 'registers event log sources where Windows keeps them' {
        New-EventLog -LogName Application -Source 'brindlecove-telegraf'
        Test-Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' | Should -BeTrue
        { New-EventLog -LogName Application -Source 'brindlecove-telegraf' } | Should -Throw
        Remove-EventLog -Source 'brindlecove-telegraf'
        Test-Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' | Should -BeFalse
    }
}

Describe 'Event log failures as Windows reports them' {
    BeforeEach { Reset-Machine @{ registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\System\taken' = @{} } } }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'New-EventLog'; kind = 'cmdlet'; case = 'for a source registered under another log'; expected = 'terminating'
            call = { New-EventLog -LogName Application -Source 'taken' }
            message = 'The "taken" source is already registered on the "localhost" computer.' }
        @{ command = 'Remove-EventLog'; kind = 'cmdlet'; case = 'for a source that is not there'; expected = 'terminating'
            call = { Remove-EventLog -Source 'absent' }
            message = "The source 'absent' does not exist." }
    ) {
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $null -Win32 $null
    }

    It 'Remove-EventLog (cmdlet) refused by the registry is <expected> for a caller at <preference>, and the source stays' -TestCases @(
        @{ preference = 'Stop'; expected = 'terminating' }
        @{ preference = 'Continue'; expected = 'non-terminating' }
    ) {
        $state = Read-Machine
        $state['eventLogRefuses'] = $true
        Reset-Machine $state
        $call = [scriptblock]::Create('$ErrorActionPreference = ''' + $preference + '''; Remove-EventLog -Source ''taken''')
        Assert-Failure -Call $call -Expected $expected -Message 'Requested registry access is not allowed.' -Id 'NewEventlogException,Remove-EventLog' -Win32 $null
        (Read-Machine).registry.Keys | Should -Contain 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\System\taken'
    }
}
