# The fake named mutex: access lists as Windows checks them.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'Mutex failures as Windows reports them' {
    BeforeEach { Reset-Machine }

    It 'opens a mutex for an administrator only where SYSTEM''s run gave administrators full access' {
        $name = 'Global\Brindlecove-Setup-table' + [Guid]::NewGuid().ToString('N')
        $security = New-Object System.Security.AccessControl.MutexSecurity
        $security.SetSecurityDescriptorSddlForm('D:(A;;0x1F0001;;;SY)(A;;0x1F0001;;;BA)')
        $env:BRINDLECOVE_FAKE_IDENTITY = 'SYSTEM'
        try {
            $default = New-Object System.Threading.Mutex -ArgumentList $false, ($name + '-default')
            $created = $false
            $explicit = New-Object System.Threading.Mutex -ArgumentList $false, ($name + '-explicit'), ([ref]$created), $security
            $created | Should -BeTrue
        } finally { $env:BRINDLECOVE_FAKE_IDENTITY = $null }
        try {
            $outcome = Get-Outcome { New-Object System.Threading.Mutex -ArgumentList $false, ($name + '-default') }
            $outcome.Kind | Should -Be 'terminating'
            $outcome.Message | Should -BeExactly "Exception calling `".ctor`" with `"2`" argument(s): `"Access to the path '$name-default' is denied.`""
            $outcome.Id | Should -BeLike 'ConstructorInvokedThrowException,Microsoft.PowerShell.Commands.NewObjectCommand*'
            $outcome.Exception.InnerException | Should -BeOfType [System.UnauthorizedAccessException]
            $again = $true
            $opened = New-Object System.Threading.Mutex -ArgumentList $false, ($name + '-explicit'), ([ref]$again), $security
            $again | Should -BeFalse
            $opened.Dispose()
            (Read-Machine).mutexSecurity[$name + '-default'] | Should -Be 'D:(A;;GA;;;SY)(A;;GRGX;;;BA)'
        } finally {
            $default.Dispose()
            $explicit.Dispose()
        }
    }

}
