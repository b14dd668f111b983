# The fake Windows layer itself, exercised in one PowerShell process: what the later flows
# will lean on must behave like Windows where it matters and fail loudly where it is not faked.
BeforeAll {
    $machineFile = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-machine-' + [Guid]::NewGuid().ToString('N') + '.json')
    $env:BRINDLECOVE_FAKE_MACHINE = $machineFile
    function Reset-Machine([hashtable]$State = @{}) {
        [System.IO.File]::WriteAllText($machineFile, (ConvertTo-Json $State -Depth 16))
    }
    function Read-Machine { Get-Content -LiteralPath $machineFile -Raw | ConvertFrom-Json -AsHashtable }
    Reset-Machine
    Import-Module (Join-Path $PSScriptRoot 'FakeWindows.psm1') -Force
}

AfterAll {
    Remove-Module FakeWindows -ErrorAction SilentlyContinue
    $ExecutionContext.InvokeCommand.PreCommandLookupAction = $null
    Remove-Item -LiteralPath $machineFile, ($machineFile + '.hklm'), ($machineFile + '.lock') -Recurse -Force -ErrorAction SilentlyContinue
}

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

Describe 'Fake services, processes and programs' {
    BeforeEach { Reset-Machine }

    It 'creates a service with its key and reports it through Win32_Service' {
        New-Service -Name 'brindlecove-telegraf' -BinaryPathName '"C:\t.exe" --config x' -DisplayName 'Telegraf (Brindlecove)' -StartupType Automatic | Out-Null
        $state = Read-Machine
        $state.registry['HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf'].ImagePath.type | Should -Be 'ExpandString'
        Start-Service -Name 'brindlecove-telegraf'
        $service = Get-CimInstance -ClassName Win32_Service -Filter "Name='brindlecove-telegraf'"
        $service.State | Should -Be 'Running'
        $service.ProcessId | Should -BeGreaterThan 0
        (Get-Process -Id $service.ProcessId).StartTime | Should -BeOfType [datetime]
        Stop-Service -Name 'brindlecove-telegraf' -Force
        (Get-Service -Name 'brindlecove-telegraf').Status | Should -Be 'Stopped'
        Get-Service -Name 'absent' -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }

    It 'records sc.exe failure actions and deletes services' {
        New-Service -Name 'vector' -BinaryPathName 'v.exe' | Out-Null
        $output = & sc.exe failure vector reset= 86400 actions= restart/10000/restart/30000/restart/60000
        $LASTEXITCODE | Should -Be 0
        $output | Should -Be '[SC] ChangeServiceConfig2 SUCCESS'
        (Read-Machine).services['vector'].failureActions.actions | Should -Be 'restart/10000/restart/30000/restart/60000'
        & sc.exe delete vector | Out-Null
        (Read-Machine).services.Count | Should -Be 0
        & sc.exe failureflag vector 1 | Out-Null
        $LASTEXITCODE | Should -Be 1060
    }

    It 'runs described programs with their effects and fails on unknown or missing ones' {
        $folder = $machineFile + '.programs'
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
        $installer = Join-Path $folder 'alloy-installer-windows-amd64.exe'
        $written = Join-Path $folder 'written/uninstall.exe'
        Set-Content -LiteralPath $installer -Value 'MZ'
        Set-Content -LiteralPath (Join-Path $folder 'unknown.exe') -Value 'MZ'
        $effects = @{
            services = @{ Alloy = @{ displayName = 'Alloy'; status = 'Running'; startType = 'Automatic'; processId = 0 } }
            files = @{ $written = 'MZ uninstaller' }
            writeAfter = @{ '--out' = 'MZ copy' }
        }
        Reset-Machine @{ programs = @{ 'alloy-installer-windows-amd64.exe' = @{ exitCode = 1603; effects = $effects } } }

        $process = Start-Process -FilePath $installer -ArgumentList '/S' -Wait -PassThru
        $process.ExitCode | Should -Be 1603
        (Get-Service -Name Alloy).Status | Should -Be 'Running'
        Get-Content -LiteralPath $written -Raw | Should -Be 'MZ uninstaller'
        (Read-Machine).calls[0].arguments | Should -Be @('/S')
        & $installer --out (Join-Path $folder 'copy.exe') | Out-Null
        Get-Content -LiteralPath (Join-Path $folder 'copy.exe') -Raw | Should -Be 'MZ copy'
        { & (Join-Path $folder 'unknown.exe') 'a' } | Should -Throw '*no fake is described*'
        { & (Join-Path $folder 'missing.exe') 'a' } | Should -Throw '*is not recognized*'
        { Start-Process -FilePath (Join-Path $folder 'missing.exe') -Wait -PassThru } | Should -Throw '*cannot find the file*'
        Remove-Item -LiteralPath $folder -Recurse -Force
    }

    It 'deletes what a described uninstaller removes' {
        $folder = $machineFile + '.vendor'
        New-Item -ItemType Directory -Path (Join-Path $folder 'bin') -Force | Out-Null
        Set-Content -LiteralPath (Join-Path $folder 'uninstall.exe') -Value 'MZ'
        Set-Content -LiteralPath (Join-Path $folder 'bin/agent.exe') -Value 'MZ'
        $effects = @{ removeServices = @('Alloy'); removePaths = @((Join-Path $folder 'bin')); removeRegistry = @('HKLM:\SOFTWARE\GrafanaLabs\Alloy') }
        Reset-Machine @{
            programs = @{ 'uninstall.exe' = @{ effects = $effects } }
            services = @{ Alloy = @{ displayName = 'Alloy'; status = 'Stopped'; startType = 'Automatic'; processId = 0 } }
            registry = @{ 'HKLM:\SOFTWARE\GrafanaLabs\Alloy' = @{}; 'HKLM:\SOFTWARE\GrafanaLabs\Alloy\Sub' = @{}; 'HKLM:\SOFTWARE\GrafanaLabs\Alloyed' = @{} }
        }
        & (Join-Path $folder 'uninstall.exe') | Out-Null
        $LASTEXITCODE | Should -Be 0
        $machine = Read-Machine
        $machine.services.Count | Should -Be 0
        @($machine.registry.Keys) | Should -Be @('HKLM:\SOFTWARE\GrafanaLabs\Alloyed')
        Test-Path -LiteralPath (Join-Path $folder 'bin') | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $folder 'uninstall.exe') | Should -BeTrue
        Remove-Item -LiteralPath $folder -Recurse -Force
    }
}

Describe 'Fake file moves' {
    BeforeEach { Reset-Machine }

    It 'deletes an existing target before it moves, and refuses it without -Force' {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-move-' + [Guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $dir | Out-Null
        try {
            $source = Join-Path $dir 'a.new'
            $target = Join-Path $dir 'a.json'
            Set-Content -LiteralPath $source -Value 'new'
            Set-Content -LiteralPath $target -Value 'old'
            { Move-Item -LiteralPath $source -Destination $target -ErrorAction Stop } | Should -Throw 'Cannot create a file when that file already exists.'
            Move-Item -LiteralPath $source -Destination $target -Force
            Get-Content -LiteralPath $target | Should -Be 'new'
            Test-Path -LiteralPath $source | Should -BeFalse
        } finally {
            Remove-Item -LiteralPath $dir -Recurse -Force
        }
    }
}

Describe 'Fake tasks and event log sources' {
    BeforeEach { Reset-Machine }

    It 'keeps every setting of a registered task and replaces it with -Force' {
        $action = New-ScheduledTaskAction -Execute 'C:\setup.exe' -Argument '--activate vector --quiet'
        $trigger = New-ScheduledTaskTrigger -Once -At ([datetime]'2026-01-01T00:01:00Z') -RepetitionInterval (New-TimeSpan -Minutes 1)
        $principal = New-ScheduledTaskPrincipal -UserId 'SYSTEM' -LogonType ServiceAccount -RunLevel Highest
        $settings = New-ScheduledTaskSettingsSet -AllowStartIfOnBatteries -DontStopIfGoingOnBatteries -ExecutionTimeLimit (New-TimeSpan -Minutes 5) -MultipleInstances IgnoreNew
        Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action -Trigger $trigger -Principal $principal -Settings $settings | Out-Null
        { Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action } | Should -Throw
        Register-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Action $action -Trigger $trigger -Principal $principal -Settings $settings -Force | Out-Null
        $task = (Read-Machine).tasks['Brindlecove-vector-activation']
        $task.actions[0].Argument | Should -Be '--activate vector --quiet'
        $task.triggers[0].RepetitionInterval | Should -Be '00:01:00'
        $task.principal.LogonType | Should -Be 'ServiceAccount'
        $task.settings.ExecutionTimeLimit | Should -Be '00:05:00'
        $task.settings.MultipleInstances | Should -Be 'IgnoreNew'
        Unregister-ScheduledTask -TaskName 'Brindlecove-vector-activation' -Confirm:$false
        Get-ScheduledTask -TaskName 'Brindlecove-vector-activation' -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
    }

    It 'registers event log sources where Windows keeps them' {
        New-EventLog -LogName Application -Source 'brindlecove-telegraf'
        Test-Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' | Should -BeTrue
        { New-EventLog -LogName Application -Source 'brindlecove-telegraf' } | Should -Throw
        Remove-EventLog -Source 'brindlecove-telegraf'
        Test-Path 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' | Should -BeFalse
    }
}

Describe 'One machine shared by processes running side by side' {
    BeforeEach { Reset-Machine }

    It 'keeps every change of writers that run at once, and outlives a holder that is killed' {
        $layer = Join-Path $PSScriptRoot 'FakeWindows.psm1'
        $gate = $machineFile + '.go'
        $start = {
            param([string]$Body)
            $pwsh = $env:BRINDLECOVE_PWSH
            if ([string]::IsNullOrEmpty($pwsh)) { $pwsh = (Get-Command pwsh -CommandType Application | Select-Object -First 1).Source }
            $info = [System.Diagnostics.ProcessStartInfo]::new($pwsh)
            foreach ($a in '-NoLogo', '-NoProfile', '-NonInteractive', '-Command', "Import-Module '$layer'; $Body") { $info.ArgumentList.Add($a) }
            $info.UseShellExecute = $false
            $info.RedirectStandardError = $true
            $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $machineFile
            [System.Diagnostics.Process]::Start($info)
        }
        # Three writers released together, each adding keys, tasks and calls.
        $writers = foreach ($n in 1..3) {
            & $start ("while (-not (Test-Path -LiteralPath '$gate')) { Start-Sleep -Milliseconds 10 }; " +
                "foreach (`$i in 1..6) { New-Item -Path ('HKLM:\SOFTWARE\W$n\K' + `$i) -Force | Out-Null; " +
                "Register-ScheduledTask -TaskName ('T$n-' + `$i) -Action (New-ScheduledTaskAction -Execute x.exe) | Out-Null }")
        }
        New-Item -ItemType File -Path $gate | Out-Null
        foreach ($w in $writers) {
            $w.WaitForExit(120000) | Should -BeTrue
            $w.ExitCode | Should -Be 0 -Because $w.StandardError.ReadToEnd()
        }
        $machine = Read-Machine
        @($machine.registry.Keys | Where-Object { $_ -like 'HKLM:\SOFTWARE\W?\K*' }) | Should -HaveCount 18
        @($machine.tasks.Keys) | Should -HaveCount 18
        @($machine.calls | Where-Object { $_.command -eq 'Register-ScheduledTask' }) | Should -HaveCount 18

        # A process that dies inside a change leaves the machine usable, as Windows would.
        $held = $machineFile + '.held'
        $holder = & $start ("Lock-FakeMachine; [System.IO.File]::WriteAllText('$held', 'x'); Start-Sleep -Seconds 300")
        try {
            for ($i = 0; $i -lt 1200 -and -not (Test-Path -LiteralPath $held); $i++) { Start-Sleep -Milliseconds 50 }
            Test-Path -LiteralPath $held | Should -BeTrue
        } finally {
            # The whole tree: pwsh may be a launcher whose child holds the lock.
            $holder.Kill($true)
            $holder.WaitForExit()
        }
        New-Item -Path 'HKLM:\SOFTWARE\AfterTheKill' -Force | Out-Null
        Test-Path 'HKLM:\SOFTWARE\AfterTheKill' | Should -BeTrue
        Remove-Item -LiteralPath $gate, $held -Force
    }
}

# The table in README.md, command by command: how each fake fails when called as the script
# calls it (its own scope, errors set to stop), and with what text and error id.
Describe 'Failures as Windows reports them' {
    BeforeAll {
        # Terminating or not, and the first error record, for a call made from a scope at "Stop".
        # The message is the first one along the exception's chain, as the script shows it.
        # The global preference stays at its default, as in the process that runs the script
        # (the runner of this suite sets "Stop" there).
        function Get-Outcome([scriptblock]$Call) {
            $global = $global:ErrorActionPreference
            $global:ErrorActionPreference = 'Continue'
            try {
                $records = @(& { $ErrorActionPreference = 'Stop'; & $Call } 2>&1 | Where-Object { $_ -is [System.Management.Automation.ErrorRecord] })
                if ($records.Count -eq 0) { return @{ Kind = 'none'; Message = ''; Id = '' } }
                $record = $records[0]
                $kind = 'non-terminating'
            } catch {
                $record = $_
                $kind = 'terminating'
            } finally {
                $global:ErrorActionPreference = $global
            }
            $message = ''
            for ($e = $record.Exception; $null -ne $e -and $message -eq ''; $e = $e.InnerException) { $message = [string]$e.Message }
            return @{ Kind = $kind; Message = $message; Id = $record.FullyQualifiedErrorId; Exception = $record.Exception }
        }
        $archive = $machineFile + '.damaged.zip'
        [System.IO.File]::WriteAllBytes($archive, [byte[]](80, 75, 3, 4, 1, 2, 3))
        $locked = $machineFile + '.locked'
        [System.IO.File]::WriteAllText($locked, 'x')
    }
    AfterAll { Remove-Item -LiteralPath $archive, $locked, ($machineFile + '.out') -Recurse -Force -ErrorAction SilentlyContinue }
    BeforeEach {
        Reset-Machine @{
            services = @{
                idle = @{ displayName = 'Idle'; status = 'Stopped'; startType = 'Automatic'; processId = 0; failStart = $true }
                hung = @{ displayName = 'Hung'; status = 'StartPending'; startType = 'Automatic'; processId = 4100 }
                busy = @{ displayName = 'Busy'; status = 'Running'; startType = 'Automatic'; processId = 4101 }
            }
            processes = @{ '4100' = @{ name = 'hung'; path = 'hung.exe'; startTime = '2026-01-01T00:00:00Z' } }
            tasks = @{ present = @{ actions = @() } }
            unreadableFiles = @($locked)
        }
    }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'Register-ScheduledTask'; kind = 'CDXML'; case = 'refused by the task scheduler'; expected = 'non-terminating'
            setup = { $m = Read-Machine; $m.taskSchedulerRefuses = $true; Reset-Machine $m }
            call = { Register-ScheduledTask -TaskName 'new' -Action (New-ScheduledTaskAction -Execute 'x.exe') -Force }
            message = 'Access is denied.'; id = 'HRESULT 0x80070005,Register-ScheduledTask' }
        @{ command = 'Register-ScheduledTask'; kind = 'CDXML'; case = 'over an existing task without -Force'; expected = 'non-terminating'
            call = { Register-ScheduledTask -TaskName 'present' -Action (New-ScheduledTaskAction -Execute 'x.exe') }
            message = 'Cannot create a file when that file already exists.'; id = 'HRESULT 0x800700b7,Register-ScheduledTask' }
        @{ command = 'Unregister-ScheduledTask'; kind = 'CDXML'; case = 'for a task that is not there'; expected = 'non-terminating'
            call = { Unregister-ScheduledTask -TaskName 'absent' -Confirm:$false }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Unregister-ScheduledTask' }
        @{ command = 'Unregister-ScheduledTask'; kind = 'CDXML'; case = 'stopped by -ErrorAction Stop'; expected = 'terminating'
            call = { Unregister-ScheduledTask -TaskName 'absent' -Confirm:$false -ErrorAction Stop }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Unregister-ScheduledTask' }
        @{ command = 'Get-ScheduledTask'; kind = 'CDXML'; case = 'for a task that is not there'; expected = 'non-terminating'
            call = { Get-ScheduledTask -TaskName 'absent' }
            message = "No MSFT_ScheduledTask objects found with property 'TaskName' equal to 'absent'.  Verify the value of the property and retry."; id = 'CmdletizationQuery_NotFound_TaskName,Get-ScheduledTask' }
        @{ command = 'Expand-Archive'; kind = 'script module function'; case = 'of a damaged archive'; expected = 'non-terminating'
            call = { Expand-Archive -LiteralPath $archive -DestinationPath ($machineFile + '.out') -Force }; message = $null; id = $null }
        @{ command = 'Get-FileHash'; kind = '5.1 script function'; case = 'of a file that another process holds'; expected = 'non-terminating'
            call = { Get-FileHash -LiteralPath $locked -Algorithm SHA256 }
            message = "Get-FileHash : The file '{locked}' cannot be read: Exception calling `"OpenRead`" with `"1`" argument(s): `"The process cannot access the file '{locked}' because it is being used by another process.`""; id = 'FileReadError,Get-FileHash' }
        @{ command = 'Get-Service'; kind = 'cmdlet'; case = 'for a service that is not there'; expected = 'terminating'
            call = { Get-Service -Name 'absent' }
            message = "Cannot find any service with service name 'absent'."; id = 'NoServiceFoundForGivenName,Microsoft.PowerShell.Commands.GetServiceCommand,Get-Service' }
        @{ command = 'Start-Service'; kind = 'cmdlet'; case = 'of a service that fails to start'; expected = 'terminating'
            call = { Start-Service -Name 'idle' }
            message = "Service 'Idle (idle)' cannot be started due to the following error: Cannot start service idle on computer '.'."; id = $null }
        @{ command = 'Stop-Service'; kind = 'cmdlet'; case = 'of a service in Start Pending (1061)'; expected = 'terminating'
            call = { Stop-Service -Name 'hung' -Force }
            message = "Service 'Hung (hung)' cannot be stopped due to the following error: Cannot stop hung service on computer '.'."; id = $null }
        @{ command = 'ServiceController.Stop()'; kind = '.NET method'; case = 'of a service in Start Pending (1061)'; expected = 'terminating'
            call = { (Get-Service -Name 'hung').Stop() }
            message = "Exception calling `"Stop`" with `"0`" argument(s): `"Cannot stop hung service on computer '.'.`""; id = $null; win32 = 1061 }
        @{ command = 'ServiceController.Start()'; kind = '.NET method'; case = 'of a running service (1056)'; expected = 'terminating'
            call = { (Get-Service -Name 'busy').Start() }
            message = "Exception calling `"Start`" with `"0`" argument(s): `"Cannot start service busy on computer '.'.`""; id = $null; win32 = 1056 }
        @{ command = 'Stop-Process'; kind = 'cmdlet'; case = 'of a process that is not there'; expected = 'terminating'
            call = { Stop-Process -Id 4999 -Force }
            message = 'Cannot find a process with the process identifier 4999.'; id = $null }
    ) {
        if ($null -ne $setup) { & $setup }
        $outcome = Get-Outcome $call
        $outcome.Kind | Should -Be $expected
        if ($null -ne $message) { $outcome.Message | Should -BeExactly $message.Replace('{locked}', $locked) } else { $outcome.Message | Should -Not -BeNullOrEmpty }
        if ($null -ne $id) { $outcome.Id | Should -BeExactly $id }
        if ($null -ne $win32) {
            $codes = @()
            for ($e = $outcome.Exception; $null -ne $e; $e = $e.InnerException) { if ($e -is [System.ComponentModel.Win32Exception]) { $codes += $e.NativeErrorCode } }
            $codes | Should -Be @($win32)
        }
    }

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

    It 'asks the service manager without waiting through ServiceController, and refuses a stop while pending' {
        $m = Read-Machine
        $m.services.busy.stopsAs = 'StopPending'
        $m.services.idle.failStart = $false
        $m.services.idle.startsAs = 'StartPending'
        Reset-Machine $m
        (Get-Service -Name 'idle').Start()
        (Get-Service -Name 'busy').Stop()
        $state = Read-Machine
        $state.services.idle.status | Should -Be 'StartPending'
        $state.services.idle.processId | Should -BeGreaterThan 0
        $state.services.busy.status | Should -Be 'StopPending'
        { (Get-Service -Name 'busy').Stop() } | Should -Throw '*Cannot stop busy service*'
        (Get-CimInstance -ClassName Win32_Service -Filter "Name='idle'").State | Should -Be 'Start Pending'
    }

    It '<cmdlet> waits while the service stays <pending>, until the layer ends the run that would wait for ever' -TestCases @(
        @{ cmdlet = 'Start-Service'; pending = 'StartPending'; service = @{ status = 'Stopped'; startsAs = 'StartPending' }; verb = 'start' }
        @{ cmdlet = 'Stop-Service'; pending = 'StopPending'; service = @{ status = 'Running'; stopsAs = 'StopPending' }; verb = 'stop' }
        @{ cmdlet = 'Restart-Service'; pending = 'StartPending'; service = @{ status = 'Running'; startsAs = 'StartPending' }; verb = 'start' }
    ) {
        $entry = @{ displayName = 'Slow'; startType = 'Automatic'; processId = 0 }
        foreach ($key in $service.Keys) { $entry[$key] = $service[$key] }
        Reset-Machine @{ services = @{ slow = $entry } }
        $info = [System.Diagnostics.ProcessStartInfo]::new((Get-Command pwsh -CommandType Application | Select-Object -First 1).Source)
        if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_PWSH)) { $info.FileName = $env:BRINDLECOVE_PWSH }
        $body = "Import-Module '$(Join-Path $PSScriptRoot 'FakeWindows.psm1')'; `$WarningPreference = 'Continue'; $cmdlet -Name slow -Force:`$false 3>&1 | ForEach-Object { [Console]::Out.WriteLine([string]`$_) }; 'returned'"
        if ($cmdlet -eq 'Start-Service') { $body = $body.Replace(' -Force:$false', '') }
        foreach ($a in '-NoLogo', '-NoProfile', '-NonInteractive', '-Command', $body) { $info.ArgumentList.Add($a) }
        $info.UseShellExecute = $false
        $info.RedirectStandardOutput = $true
        $info.RedirectStandardError = $true
        $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $machineFile
        $info.Environment['BRINDLECOVE_FAKE_PENDING_LIMIT'] = '3'
        $process = [System.Diagnostics.Process]::Start($info)
        $stdout = $process.StandardOutput.ReadToEndAsync()
        $stderr = $process.StandardError.ReadToEndAsync()
        $process.WaitForExit(120000) | Should -BeTrue
        $process.ExitCode | Should -Be 124
        $lines = @($stdout.Result -split "`n" | Where-Object { $_ })
        $lines | Should -Not -Contain 'returned'
        $lines[0] | Should -Be "Waiting for service 'Slow (slow)' to $verb..."
        $stderr.Result | Should -BeLike "*FakeWindows: $verb of service 'slow' waits for ever while it stays $pending*"
        (Read-Machine).services.slow.status | Should -Be $pending
    }
}
