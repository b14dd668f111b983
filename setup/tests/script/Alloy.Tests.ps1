BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $archiveDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcarchives-' + [Guid]::NewGuid().ToString('N'))
    $standIn = New-StandInCatalog $server $archiveDir
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $enrollmentToken = 'bce_AlloyEnrollSecret42'
    $alloyToken = 'bcy_AlloyAgentSecret-7'
    $bootstrap = "remotecfg {`n  url = `"https://fleet.example/alloy`"`n}`n"
    $flags = @('--stability.level=public-preview', '--disable-reporting')
    $alloyKey = 'HKLM:\SOFTWARE\GrafanaLabs\Alloy'
    $uninstallKey = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-alloy'
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'

    function Set-EnrollAnswer {
        param([hashtable]$Json, [int]$Status = 200)
        $routes = $standIn.Routes.Clone()
        $routes['POST /agent/v1/alloy/enroll'] = @{ status = $Status; json = $Json }
        Set-HttpScenario $server @{ routes = $routes }
    }
    function New-AlloyAnswer { @{ token = $alloyToken; instance_id = 'alloy-instance-1'; bootstrap = $bootstrap; flags = $flags } }
    function Invoke-AlloyInstall {
        param($Machine, [string]$Catalog = $standIn.Catalog, [hashtable]$Environment = @{})
        $request = New-InstallRequest 'alloy' -AgentUrl ($server.Url + '/') -Token $enrollmentToken
        return (Invoke-Setup $Machine $request (Get-SetupScript -Catalog $Catalog) $Environment)
    }
    function Get-Requests([string]$Method) { $all = Get-HttpRequests $server; @($all | Where-Object { $_.method -eq $Method }) }
    function Get-Calls($Machine, [string]$Command) { @((Get-MachineState $Machine).calls | Where-Object { $_.command -like $Command }) }
    function Read-AlloyState($Machine) {
        $path = Join-Path $Machine.ProgramData 'Brindlecove/alloy/installation.json'
        if (-not (Test-Path -LiteralPath $path)) { return $null }
        return [System.IO.File]::ReadAllText($path)
    }
    function Assert-Clean($Machine, $Result) {
        Assert-NoSecretLeak $Machine $Result @($enrollmentToken, $alloyToken)
    }
}

AfterAll {
    Stop-FakeHttp $server
    Remove-Item -LiteralPath $archiveDir -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Installing Alloy' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/alloy'
        $bootstrapPath = Join-Path $dataDir 'brindlecove.alloy'
    }
    AfterEach { Remove-TestMachine $machine }

    It 'enrolls and installs, keeps the identity on the same version, and upgrades to a newer one' {
        # A value of the key that the installer does not own stays.
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine); registry = @{ $alloyKey = @{ Unrelated = @{ type = 'String'; value = 'kept' } } } }
        Set-EnrollAnswer (New-AlloyAnswer)

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @(
            'Alloy setup for Windows amd64.',
            'Enrolling this machine...',
            'Downloading alloy 1.21.3...',
            'Verified the archive checksum.',
            'Installing Alloy 1.21.3...',
            '[SC] ChangeServiceConfig2 SUCCESS',
            '[SC] ChangeServiceConfig2 SUCCESS',
            $running,
            'Setup finished.')
        $enroll = @(Get-Requests 'POST')
        $enroll.Count | Should -Be 1
        (ConvertFrom-Json $enroll[0].body).alloy_version | Should -Be '1.21.3'
        # The agent token joins no file: the state holds the identity without it.
        Read-AlloyState $machine | Should -BeExactly ('{"agent_url":"' + $server.Url + '/","mode":"enroll","instance_id":"alloy-instance-1","flags":["--stability.level=public-preview","--disable-reporting"],"proxy":{"source":"none","url":"","bypass":[]},"version":"1.21.3"}')
        [System.IO.File]::ReadAllText($bootstrapPath) | Should -BeExactly $bootstrap
        $state = Get-MachineState $machine
        $key = $state.registry[$alloyKey]
        $key['(default)'].type | Should -Be 'String'
        $key['(default)'].value | Should -Be (Join-Path $machine.ProgramFiles 'GrafanaLabs/Alloy/alloy-windows-amd64.exe')
        $key.Arguments.type | Should -Be 'MultiString'
        $key.Arguments.value | Should -Be (@('run', $bootstrapPath, ('--storage.path=' + (Join-Path $dataDir 'data'))) + $flags)
        $key.Unrelated.value | Should -Be 'kept'
        $installer = @(Get-Calls $machine '*alloy-installer-windows-amd64.exe')
        $installer.Count | Should -Be 1
        $installer[0].via | Should -Be 'Start-Process'
        $installer[0].arguments | Should -Be @('/S')
        $state.services.Alloy.status | Should -Be 'Running'
        $state.services.Alloy.failureActions.reset | Should -Be '86400'
        $state.services.Alloy.failureActions.actions | Should -Be 'restart/10000/restart/30000/restart/60000'
        $state.services.Alloy.failureFlag | Should -Be 1
        $state.registry[$uninstallKey].DisplayVersion.value | Should -Be '1.21.3'
        $state.registry[$uninstallKey].DisplayName.value | Should -Be 'Alloy (Brindlecove)'
        @($state.tasks.Keys).Count | Should -Be 0
        Assert-Clean $machine $result

        # The same version with the service present: arguments rewritten, service restarted,
        # nothing downloaded, run or enrolled.
        $state.registry[$alloyKey].Arguments = @{ type = 'MultiString'; value = @('stale') }
        $state.calls = @()
        Set-MachineState $machine $state
        Clear-HttpRequests $server

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @(
            'Alloy setup for Windows amd64.',
            'Keeping the existing machine identity.',
            '[SC] ChangeServiceConfig2 SUCCESS',
            '[SC] ChangeServiceConfig2 SUCCESS',
            $running,
            'Setup finished.')
        Get-HttpRequests $server | Should -BeNullOrEmpty
        Get-Calls $machine '*alloy-installer-windows-amd64.exe' | Should -BeNullOrEmpty
        (Get-MachineState $machine).registry[$alloyKey].Arguments.value | Should -Be (@('run', $bootstrapPath, ('--storage.path=' + (Join-Path $dataDir 'data'))) + $flags)
        @(Get-Calls $machine '*Service*' | ForEach-Object { $_.command + ' ' + $_.arguments[0] }) | Should -Be @('ServiceController.Stop Alloy', 'ServiceController.Start Alloy')
        Assert-Clean $machine $result

        # A newer catalog version runs the installer again and records the version.
        $newer = (New-StandInCatalog $server (Join-Path $machine.Root 'newer') @{ alloy = '1.22.0' })
        Set-HttpScenario $server @{ routes = $newer.Routes }

        $result = Invoke-AlloyInstall $machine $newer.Catalog

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Contain 'Installing Alloy 1.22.0...'
        $result.Lines | Should -Not -Contain 'Enrolling this machine...'
        Get-Calls $machine '*alloy-installer-windows-amd64.exe' | Should -HaveCount 1
        Read-AlloyState $machine | Should -BeLike '*"version":"1.22.0"}'
        (Get-MachineState $machine).registry[$uninstallKey].DisplayVersion.value | Should -Be '1.22.0'
        Assert-Clean $machine $result
    }

    It 'gives an empty flags array exactly three arguments' {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        $answer = New-AlloyAnswer
        $answer.flags = @()
        Set-EnrollAnswer $answer

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $arguments = (Get-MachineState $machine).registry[$alloyKey].Arguments.value
        $arguments | Should -HaveCount 3
        $arguments | Should -Be @('run', $bootstrapPath, ('--storage.path=' + (Join-Path $dataDir 'data')))
        Read-AlloyState $machine | Should -BeLike '*"flags":`[`]*'
        Assert-Clean $machine $result
    }

    It 'refuses an enroll answer with <name>: no bootstrap, no state' -TestCases @(
        @{ name = 'a flag carrying shell text'; change = @{ flags = @('--config.file=/etc; rm') } }
        @{ name = 'an empty bootstrap'; change = @{ bootstrap = '' } }
        @{ name = 'an array inside flags'; change = @{ flags = @(, @('--disable-reporting')) } }
        @{ name = 'a collector token'; change = @{ token = 'bca_CollectorSecret1' } }
    ) {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        $answer = New-AlloyAnswer
        foreach ($k in $change.Keys) { $answer[$k] = $change[$k] }
        Set-EnrollAnswer $answer

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Alloy setup for Windows amd64.', 'Enrolling this machine...', 'Setup failed: Invalid enrollment response.', $failureAdvice)
        Test-Path -LiteralPath $bootstrapPath | Should -BeFalse
        Read-AlloyState $machine | Should -BeNullOrEmpty
        (Get-MachineState $machine).registry.Keys | Should -Not -Contain $alloyKey
        Assert-NoSecretLeak $machine $result @($enrollmentToken, $alloyToken, 'bca_CollectorSecret1')
    }

    It 'keeps the enrollment when the installer <name>, and the next run completes without enrolling' -TestCases @(
        @{ name = 'fails'; programs = @{ AlloyInstallerExit = 1603 }; message = 'The Alloy installer failed (exit 1603).'; saved = '' }
        @{ name = 'ends without an exit code'; programs = @{ AlloyInstallerExit = $null }; message = 'The program alloy-installer-windows-amd64.exe ended without an exit code.'; saved = '' }
        # Its exit code 0 is recorded; the missing service makes the next run install again.
        @{ name = 'creates no service'; programs = @{ AlloyCreatesService = $false }; message = 'The Alloy installer did not create its service.'; saved = ',"version":"1.21.3"' }
    ) {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine @programs) }
        Set-EnrollAnswer (New-AlloyAnswer)

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 1
        $result.Lines[-2..-1] | Should -Be @("Setup failed: $message", $failureAdvice)
        Read-AlloyState $machine | Should -BeExactly ('{"agent_url":"' + $server.Url + '/","mode":"enroll","instance_id":"alloy-instance-1","flags":["--stability.level=public-preview","--disable-reporting"],"proxy":{"source":"none","url":"","bypass":[]}' + $saved + '}')
        [System.IO.File]::ReadAllText($bootstrapPath) | Should -BeExactly $bootstrap
        Assert-Clean $machine $result

        $state = Get-MachineState $machine
        $state.programs = New-VendorPrograms $machine
        Set-MachineState $machine $state
        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines[1] | Should -Be 'Keeping the existing machine identity.'
        $result.Lines | Should -Contain 'Installing Alloy 1.21.3...'
        @(Get-Requests 'POST').Count | Should -Be 1
        Read-AlloyState $machine | Should -BeLike '*"version":"1.21.3"}'
        (Get-MachineState $machine).services.Alloy.status | Should -Be 'Running'
        Assert-Clean $machine $result
    }

    It 'ends within its limit when the restarted service stays Start Pending' {
        $programs = New-VendorPrograms $machine
        $programs['alloy-installer-windows-amd64.exe'].effects.services.Alloy.startsAs = 'StartPending'
        Set-MachineState $machine @{ programs = $programs }
        Set-EnrollAnswer (New-AlloyAnswer)

        $result = Invoke-AlloyInstall $machine -Environment @{ BRINDLECOVE_BENCH_TIME_SCALE = '10' }

        $result.ExitCode | Should -Be 1 -Because ($result.Lines -join "`n" + $result.Stderr)
        $result.Lines[-2..-1] | Should -Be @('Setup failed: The Alloy service did not reach the running state within 30 seconds.', $failureAdvice)
        (Get-MachineState $machine).services.Alloy.status | Should -Be 'StartPending'
        $result.Stderr | Should -BeNullOrEmpty
    }

    It 'refuses <name> and changes nothing' -TestCases @(
        @{ name = 'an Alloy service it does not own'; foreignService = $true; message = 'The Alloy service already exists and is not owned by this installer. Migrate or remove that installation first.' }
        @{ name = 'a state for another server'; state = '{"agent_url":"https://other.example/","mode":"enroll","instance_id":"i","flags":[]}'; bootstrapFile = $true; message = 'This installation belongs to a different server. Remove it with credential purge before moving it.' }
        @{ name = 'a state without its bootstrap'; state = '{"agent_url":"<url>","mode":"enroll","instance_id":"i","flags":[]}'; message = 'The saved Alloy bootstrap is missing. Remove the installation with credential purge and install again.' }
    ) {
        $machineState = @{ programs = (New-VendorPrograms $machine) }
        if ($foreignService) { $machineState.services = @{ Alloy = @{ displayName = 'Alloy'; status = 'Running'; startType = 'Automatic'; processId = 0 } } }
        Set-MachineState $machine $machineState
        if ($state) {
            New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
            [System.IO.File]::WriteAllText((Join-Path $dataDir 'installation.json'), $state.Replace('<url>', $server.Url + '/'))
            if ($bootstrapFile) { [System.IO.File]::WriteAllText($bootstrapPath, 'logging {}') }
        }
        Set-EnrollAnswer (New-AlloyAnswer)

        $result = Invoke-AlloyInstall $machine

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Alloy setup for Windows amd64.', "Setup failed: $message", $failureAdvice)
        Get-HttpRequests $server | Should -BeNullOrEmpty
        $after = Get-MachineState $machine
        $after.registry.Keys | Should -Not -Contain $alloyKey
        Get-CallsBesidesFolderWalks $machine | Should -BeNullOrEmpty
        Assert-Clean $machine $result
    }
}
