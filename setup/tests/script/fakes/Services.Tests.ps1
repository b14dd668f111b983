# The fake service manager, processes and programs: they wait and fail as Windows does.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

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

    It 'leaves a service deleted while a program holds it marked for deletion until the holder lets go' {
        Reset-Machine @{
            services = @{ held = @{ displayName = 'Held'; status = 'Stopped'; startType = 'Automatic'; processId = 0; heldOpen = 2 } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\held' = @{ ImagePath = @{ type = 'ExpandString'; value = 'C:\held.exe' } } }
        }
        & sc.exe delete held | Out-Null
        $LASTEXITCODE | Should -Be 0
        (Read-Machine).registry['HKLM:\SYSTEM\CurrentControlSet\Services\held'].DeleteFlag.value | Should -Be 1
        & sc.exe delete held | Out-Null
        $LASTEXITCODE | Should -Be 1072
        @(Get-Service -Name held).Count | Should -Be 1
        @(Get-Service -Name held).Count | Should -Be 1
        Get-Service -Name held -ErrorAction SilentlyContinue | Should -BeNullOrEmpty
        (Read-Machine).registry.Keys | Should -Not -Contain 'HKLM:\SYSTEM\CurrentControlSet\Services\held'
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

Describe 'Service and process failures as Windows reports them' {
    BeforeEach {
        Reset-Machine @{
            services = @{
                idle = @{ displayName = 'Idle'; status = 'Stopped'; startType = 'Automatic'; processId = 0; failStart = $true }
                hung = @{ displayName = 'Hung'; status = 'StartPending'; startType = 'Automatic'; processId = 4100 }
                busy = @{ displayName = 'Busy'; status = 'Running'; startType = 'Automatic'; processId = 4101 }
                gone = @{ displayName = 'Gone'; status = 'Stopped'; startType = 'Automatic'; processId = 0; markedForDeletion = $true; heldOpen = -1 }
                scanned = @{ displayName = 'Scanned'; status = 'Stopped'; startType = 'Automatic'; processId = 0 }
            }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\scanned' = @{ ImagePath = @{ type = 'ExpandString'; value = '"C:\agent\scanned.exe" run' } } }
            heldFiles = @{ 'C:\agent\scanned.exe' = @{ code = 225; times = 1 } }
            processes = @{ '4100' = @{ name = 'hung'; path = 'hung.exe'; startTime = '2026-01-01T00:00:00Z' } }
        }
    }

    It '<command> (<kind>) <case>' -TestCases @(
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
        @{ command = 'New-Service'; kind = 'cmdlet'; case = 'of a name marked for deletion (1072)'; expected = 'terminating'
            call = { New-Service -Name 'gone' -BinaryPathName 'C:\gone.exe' -DisplayName 'Gone' }
            message = "Service 'gone (Gone)' cannot be created due to the following error: The specified service has been marked for deletion"; id = $null; win32 = 1072 }
        @{ command = 'ServiceController.Start()'; kind = '.NET method'; case = 'of a service marked for deletion (1072)'; expected = 'terminating'
            call = { (Get-Service -Name 'gone').Start() }
            message = "Exception calling `"Start`" with `"0`" argument(s): `"Cannot start service gone on computer '.'.`""; id = $null; win32 = 1072 }
        @{ command = 'ServiceController.Start()'; kind = '.NET method'; case = 'of a service whose program file was quarantined (225)'; expected = 'terminating'
            call = { (Get-Service -Name 'scanned').Start() }
            message = "Exception calling `"Start`" with `"0`" argument(s): `"Cannot start service scanned on computer '.'.`""; id = $null; win32 = 225 }
        @{ command = 'Stop-Process'; kind = 'cmdlet'; case = 'of a process that is not there'; expected = 'terminating'
            call = { Stop-Process -Id 4999 -Force }
            message = 'Cannot find a process with the process identifier 4999.'; id = $null }
    ) {
        if ($null -ne $setup) { & $setup }
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $id -Win32 $win32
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

    It 'ends a Stop Pending after its looks, and starts a program that hangs in its start as Start Pending' {
        $m = Read-Machine
        $m.services.busy.stopsAs = 'StopPending'
        $m.services.busy.stopLooks = 2
        $m.programs = @{ 'C:\agent\scanned.exe' = @{ startsAs = 'StartPending' } }
        $m.Remove('heldFiles')
        Reset-Machine $m
        (Get-Service -Name 'busy').Stop()
        @(1, 2 | ForEach-Object { [string](Get-Service -Name 'busy').Status }) | Should -Be @('StopPending', 'StopPending')
        (Get-CimInstance -ClassName Win32_Service -Filter "Name='busy'").State | Should -Be 'Stopped'
        (Read-Machine).processes.Keys | Should -Not -Contain '4101'
        # Every stop takes its time anew; a running service refuses a second start (1056).
        (Get-Service -Name 'busy').Start()
        { (Get-Service -Name 'busy').Start() } | Should -Throw '*Cannot start service busy*'
        (Get-Service -Name 'busy').Stop()
        [string](Get-Service -Name 'busy').Status | Should -Be 'StopPending'
        (Get-Service -Name 'scanned').Start()
        $state = Read-Machine
        $state.services.scanned.status | Should -Be 'StartPending'
        $state.processes[[string]$state.services.scanned.processId].path | Should -Be '"C:\agent\scanned.exe" run'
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
        $body = "Import-Module '$($fakeLayer)'; `$WarningPreference = 'Continue'; $cmdlet -Name slow -Force:`$false 3>&1 | ForEach-Object { [Console]::Out.WriteLine([string]`$_) }; 'returned'"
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
