# The fake registry: values with their kinds, keys as the registry provider hands them out.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'Fake registry' {
    BeforeEach { Reset-Machine }

    It 'keeps values with their types and reads them back' {
        $key = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-alloy'
        New-Item -Path $key -Force | Out-Null
        New-ItemProperty -Path $key -Name NoModify -Value 1 -PropertyType DWord | Out-Null
        Set-ItemProperty -Path $key -Name DisplayName -Value 'Alloy (Brindlecove)'
        Set-ItemProperty -Path $key -Name Arguments -Value @('run', 'x') -Type MultiString
        $item = Get-Item -LiteralPath $key
        $item.GetValueKind('NoModify') | Should -Be 'DWord'
        $item.GetValue('Arguments') | Should -Be @('run', 'x')
        (Get-ItemProperty -Path $key).DisplayName | Should -Be 'Alloy (Brindlecove)'
        Get-ItemPropertyValue -Path $key -Name NoModify | Should -Be 1
        Test-Path -Path $key | Should -BeTrue
        Test-Path -Path (Join-Path $key 'missing') | Should -BeFalse
    }

    It 'replaces an existing key on New-Item -Force and refuses it without' {
        $key = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'
        New-Item -Path $key -Force | Out-Null
        Set-ItemProperty -Path $key -Name Other -Value 'kept?'
        { New-Item -Path $key } | Should -Throw
        New-Item -Path $key -Force | Out-Null
        @((Get-Item -Path $key).Property).Count | Should -Be 0
    }

    It 'removes keys with their subkeys only with -Recurse' {
        New-Item -Path 'HKLM:\SOFTWARE\A\B' -Force | Out-Null
        { Remove-Item -Path 'HKLM:\SOFTWARE\A' } | Should -Throw
        Remove-Item -Path 'HKLM:\SOFTWARE\A' -Recurse
        Test-Path 'HKLM:\SOFTWARE\A\B' | Should -BeFalse
    }

    It 'keeps key security as SDDL' {
        $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\vector'
        New-Item -Path $key -Force | Out-Null
        $acl = Get-Acl -Path $key
        $acl.SetSecurityDescriptorSddlForm('D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)')
        Set-Acl -Path $key -AclObject $acl
        (Read-Machine).security[$key] | Should -Be 'D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)'
    }

    It 'hands out keys read-only, as the registry provider does, and a handle that writes through OpenSubKey' {
        $key = 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf'
        New-Item -Path $key -Force | Out-Null
        $item = Get-Item -LiteralPath $key
        { $item.SetValue('Environment', [string[]]@('A=1'), [Microsoft.Win32.RegistryValueKind]::MultiString) } | Should -Throw '*Cannot write to the registry key.*'
        $writable = $item.OpenSubKey('', $true)
        $writable.SetValue('Environment', [string[]]@('A=1', 'B=2'), [Microsoft.Win32.RegistryValueKind]::MultiString)
        $writable.Close()
        (Read-Machine).registry[$key].Environment.type | Should -Be 'MultiString'
        (Read-Machine).registry[$key].Environment.value | Should -Be @('A=1', 'B=2')
        (Get-Item -LiteralPath $key).GetValue('Environment') | Should -Be @('A=1', 'B=2')
    }

    It 'expands wildcards of Test-Path -Path and takes -LiteralPath as it stands' {
        New-Item -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\System\brindlecove-telegraf' -Force | Out-Null
        Test-Path -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*\brindlecove-telegraf' | Should -BeTrue
        Test-Path -Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*\vector' | Should -BeFalse
        Test-Path -LiteralPath 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*\brindlecove-telegraf' | Should -BeFalse
    }

    It 'fails loudly outside HKLM' {
        { Test-Path 'HKCU:\Software\x' } | Should -Throw '*outside HKLM*'
    }
}

Describe 'Registry failures as Windows reports them' {
    BeforeEach { Reset-Machine @{ registry = @{ 'HKLM:\SOFTWARE\Parent' = @{}; 'HKLM:\SOFTWARE\Parent\Child' = @{} } } }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'New-Item'; kind = 'cmdlet'; case = 'over an existing key without -Force'; expected = 'terminating'
            call = { New-Item -Path 'HKLM:\SOFTWARE\Parent' } }
        @{ command = 'Remove-Item'; kind = 'cmdlet'; case = 'of a key with subkeys without -Recurse'; expected = 'terminating'
            call = { Remove-Item -Path 'HKLM:\SOFTWARE\Parent' } }
        @{ command = 'RegistryKey.SetValue'; kind = '.NET method'; case = 'on a key from Get-Item'; expected = 'terminating'
            call = { (Get-Item -LiteralPath 'HKLM:\SOFTWARE\Parent').SetValue('Name', 'x') }; message = 'Exception calling "SetValue" with "2" argument(s): "Cannot write to the registry key."' }
    ) {
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $null -Win32 $null
        (Read-Machine).registry.Keys | Should -Contain 'HKLM:\SOFTWARE\Parent\Child'
    }
}
