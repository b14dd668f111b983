# Upgrades of the collectors from the first catalog to the second: stage first, switch last. A
# fault at each step leaves the old version running with its old command; a rerun upgrades.
BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $world = New-CollectorWorld
    $next = New-StandInCatalog $world.Server $world.Dir -Next
    foreach ($key in $next.Routes.Keys) { $world.ArchiveRoutes[$key] = $next.Routes[$key] }
    $enrollmentToken = 'bce_EnrollSecret123'
    $versions = @{ telegraf = @('1.40.2', '1.41.0'); vector = @('0.60.0', '0.61.0') }
    $services = @{ telegraf = 'brindlecove-telegraf'; vector = 'vector' }
    $archives = @{ telegraf = 'telegraf-1.41.0_windows_amd64.zip'; vector = 'vector-0.61.0-x86_64-pc-windows-msvc.zip' }
    # Ten seconds of retries on the bench in a tenth of a second.
    $fast = @{ BRINDLECOVE_BENCH_TIME_SCALE = '100' }

    function Invoke-Install {
        param($Machine, [string]$Agent, [string]$Catalog, [hashtable]$Environment = @{})
        $request = New-InstallRequest $Agent -AgentUrl $world.AgentUrl -Token $enrollmentToken
        return (Invoke-Setup $Machine $request (Get-SetupScript -Catalog $Catalog) -Environment $Environment)
    }

    # The listener's answers with some archive routes replaced.
    function Set-Routes {
        param([string]$Agent, [hashtable]$Override = @{})
        $routes = @{}
        foreach ($key in $world.ArchiveRoutes.Keys) { $routes[$key] = $world.ArchiveRoutes[$key] }
        $routes["POST /agent/v1/$Agent/enroll"] = @{ status = 200; json = @{ token = 'bca_Upgrade-Token'; instance_id = 'up-1' } }
        $routes["GET /agent/v1/$Agent/config"] = @{ status = 200; body = '[agent]' }
        foreach ($key in $Override.Keys) { $routes[$key] = $Override[$key] }
        Set-HttpScenario $world.Server @{ routes = $routes }
    }

    # The identity in the state file, member by member in a fixed order.
    function Get-Identity {
        param([string]$Path)
        $saved = Get-Content -LiteralPath $Path -Raw | ConvertFrom-Json -AsHashtable
        return (@('agent_url', 'mode', 'token', 'instance_id', 'config_url', 'user_agent') | ForEach-Object { $_ + '=' + [string]$saved[$_] }) -join "`n"
    }

    # What an upgrade must leave alone when it fails: the service's command, its status, the
    # state file and the files the running agent reads.
    function Get-Installed {
        param($Machine, [string]$Agent)
        $state = Get-MachineState $Machine
        $key = $state.registry['HKLM:\SYSTEM\CurrentControlSet\Services\' + $services[$Agent]]
        $environment = $null
        if ($key.Contains('Environment')) { $environment = @($key.Environment.value) -join "`n" }
        $dataDir = Join-Path $Machine.ProgramData "Brindlecove/$Agent"
        $bootstrap = $null
        if (Test-Path -LiteralPath (Join-Path $dataDir 'bootstrap.toml')) { $bootstrap = [System.IO.File]::ReadAllText((Join-Path $dataDir 'bootstrap.toml')) }
        return [pscustomobject]@{
            ImagePath = [string]$key.ImagePath.value
            Status = [string]$state.services[$services[$Agent]].status
            State = Get-Identity (Join-Path $dataDir 'installation.json')
            Environment = $environment
            Bootstrap = $bootstrap
        }
    }

    # One machine per kind with the first version installed and running.
    $installed = @{}
    foreach ($agent in 'telegraf', 'vector') {
        $installed[$agent] = New-CollectorMachine
        Set-Routes $agent
        $first = Invoke-Install $installed[$agent] $agent $world.Catalog
        $first.ExitCode | Should -Be 0 -Because ($first.Lines -join "`n")
        (Get-Installed $installed[$agent] $agent).Status | Should -Be 'Running'
    }
}

AfterAll {
    foreach ($machine in $installed.Values) { Remove-TestMachine $machine }
    Remove-CollectorWorld $world
}

Describe 'An upgrade' {
    AfterEach { Remove-TestMachine $machine }

    It 'of <agent> stops the service only for the switch, keeps the identity and enrolls no more' -TestCases @(
        @{ agent = 'telegraf' }
        @{ agent = 'vector' }
    ) {
        $machine = Copy-TestMachine $installed[$agent]
        $state = Get-MachineState $machine
        $state.services[$services[$agent]].history = @()
        Set-MachineState $machine $state
        $before = Get-Installed $machine $agent
        Set-Routes $agent
        Clear-HttpRequests $world.Server

        $result = Invoke-Install $machine $agent $next.Catalog

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $after = Get-Installed $machine $agent
        $newExe = Join-Path $machine.ProgramFiles ("Brindlecove/$agent/" + $versions[$agent][1] + "/$agent.exe")
        $after.ImagePath | Should -BeLike ('"' + $newExe + '" *')
        $after.Status | Should -Be 'Running'
        $after.State | Should -BeExactly $before.State
        (Get-WorldRequests $world 'POST' '/agent/v1/*/enroll').Count | Should -Be 0
        # One stop and one start, the stop after the new version folder had its last file (a copy
        # keeps the source's own times, the folder's change is the copy's).
        $history = @((Get-MachineState $machine).services[$services[$agent]].history)
        @($history | ForEach-Object { $_.status }) | Should -Be @('Stopped', 'Running')
        # The machine-state document hands the time back already parsed.
        $stopped = $history[0].at
        if ($stopped -isnot [DateTime]) { $stopped = [DateTime]::Parse([string]$stopped, [Globalization.CultureInfo]::InvariantCulture, [Globalization.DateTimeStyles]::RoundtripKind) }
        $stopped.ToUniversalTime() | Should -BeGreaterOrEqual ([System.IO.Directory]::GetLastWriteTimeUtc((Split-Path $newExe)))
        Test-Path -LiteralPath (Join-Path (Split-Path $newExe) 'LICENSE') | Should -BeTrue
    }

    It 'of <agent> that fails at <step> leaves the old version running with its old command, and a rerun upgrades' -TestCases @(
        @{ agent = 'telegraf'; step = 'the download'; fault = 'download'; message = '*500*' }
        @{ agent = 'vector'; step = 'the download'; fault = 'download'; message = '*500*' }
        @{ agent = 'telegraf'; step = 'the digest'; fault = 'digest'; message = 'The downloaded archive failed checksum verification.' }
        @{ agent = 'vector'; step = 'the extraction'; fault = 'extraction'; message = '*' }
        @{ agent = 'telegraf'; step = 'the copy'; fault = 'copy'; message = 'The file <new> stayed in use by another program (security software, for one) for 10 seconds: *' }
        @{ agent = 'vector'; step = 'the copy'; fault = 'copy'; message = 'The file <new> stayed in use by another program (security software, for one) for 10 seconds: *' }
        @{ agent = 'telegraf'; step = 'the environment write'; fault = 'environment'; message = '*Requested registry access is not allowed.*' }
        @{ agent = 'vector'; step = 'the bootstrap write'; fault = 'bootstrap'; message = '*Unable to remove the file to be replaced.*' }
        @{ agent = 'telegraf'; step = 'the service key'; fault = 'key'; message = '*Requested registry access is not allowed.*' }
        @{ agent = 'vector'; step = 'the service key'; fault = 'key'; message = '*Requested registry access is not allowed.*' }
        @{ agent = 'telegraf'; step = 'the start'; fault = 'start'; message = 'The file <new> was quarantined by the security software. Have it released and excluded there, then run the setup again.' }
        @{ agent = 'vector'; step = 'the start'; fault = 'start'; message = 'The file <new> was quarantined by the security software. Have it released and excluded there, then run the setup again.' }
    ) {
        $machine = Copy-TestMachine $installed[$agent]
        $before = Get-Installed $machine $agent
        $newExe = Join-Path $machine.ProgramFiles ("Brindlecove/$agent/" + $versions[$agent][1] + "/$agent.exe")
        $serviceKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\' + $services[$agent]
        $catalog = $next.Catalog
        $override = @{}
        $state = Get-MachineState $machine
        switch ($fault) {
            'download' { $override['GET /archives/next/' + $archives[$agent]] = @{ status = 500; body = 'broken' } }
            'digest' { $catalog = $catalog.Replace((Get-FileDigest (Join-Path $world.Dir ('next/' + $archives[$agent]))), ('0' * 64)) }
            'extraction' {
                $damaged = Join-Path $world.Dir ('damaged-' + $archives[$agent])
                [System.IO.File]::WriteAllBytes($damaged, [byte[]](80, 75, 3, 4, 1, 2, 3, 4, 5, 6))
                $override['GET /archives/next/' + $archives[$agent]] = @{ status = 200; file = $damaged }
                $catalog = $catalog.Replace((Get-FileDigest (Join-Path $world.Dir ('next/' + $archives[$agent]))), (Get-FileDigest $damaged))
            }
            'copy' { $state.heldFiles = @{ $newExe = @{ code = 32; times = -1 } } }
            'environment' { $state.deniedValues = @($serviceKey + '\Environment') }
            'key' { $state.deniedValues = @($serviceKey + '\ImagePath') }
            'bootstrap' { $state.replaceFails = @{ (Join-Path $machine.ProgramData 'Brindlecove/vector/bootstrap.toml') = 1175 } }
            'start' { $state.heldFiles = @{ $newExe = @{ code = 225; times = 1 } } }
        }
        Set-MachineState $machine $state
        Set-Routes $agent $override

        $result = Invoke-Install $machine $agent $catalog $fast

        $result.ExitCode | Should -Be 1 -Because ($result.Lines -join "`n")
        $result.Lines[-2] | Should -BeLike ('Setup failed: ' + $message.Replace('<new>', $newExe))
        $after = Get-Installed $machine $agent
        $after.ImagePath | Should -BeExactly $before.ImagePath
        $after.Status | Should -Be 'Running'
        $after.State | Should -BeExactly $before.State
        $after.Environment | Should -BeExactly $before.Environment
        $after.Bootstrap | Should -BeExactly $before.Bootstrap

        $state = Get-MachineState $machine
        $state.Remove('heldFiles')
        $state.Remove('deniedValues')
        $state.Remove('replaceFails')
        Set-MachineState $machine $state
        Set-Routes $agent
        $rerun = Invoke-Install $machine $agent $next.Catalog

        $rerun.ExitCode | Should -Be 0 -Because ($rerun.Lines -join "`n")
        $upgraded = Get-Installed $machine $agent
        $upgraded.ImagePath | Should -BeLike ('"' + $newExe + '" *')
        $upgraded.Status | Should -Be 'Running'
        $upgraded.State | Should -BeExactly $before.State
    }
}

Describe 'Files that security software holds' {
    AfterEach { Remove-TestMachine $machine }

    It 'installs Telegraf when its new executable is held with <code> for <times> attempts, or ends naming it' -TestCases @(
        @{ code = 32; times = 3; exit = 0; message = $null }
        @{ code = 33; times = 3; exit = 0; message = $null }
        @{ code = 5; times = 3; exit = 0; message = $null }
        @{ code = 32; times = -1; exit = 1; message = 'The file <exe> stayed in use by another program (security software, for one) for 10 seconds: *' }
        @{ code = 225; times = 1; exit = 1; message = 'The file <exe> was quarantined by the security software. Have it released and excluded there, then run the setup again.' }
        @{ code = 4551; times = 1; exit = 1; message = 'The file <exe> is blocked by an application control policy. Allow it in the policy, then run the setup again.' }
        @{ code = 1260; times = 1; exit = 1; message = 'The file <exe> is blocked by an application control policy. Allow it in the policy, then run the setup again.' }
    ) {
        $exe = $null
        $machine = New-CollectorMachine
        $exe = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.2/telegraf.exe'
        $state = Get-MachineState $machine
        $state.heldFiles = @{ $exe = @{ code = $code; times = $times } }
        Set-MachineState $machine $state
        Set-Routes 'telegraf'

        $result = Invoke-Install $machine 'telegraf' $world.Catalog $fast

        $result.ExitCode | Should -Be $exit -Because ($result.Lines -join "`n")
        if ($exit -eq 0) {
            $result.Lines[-1] | Should -Be 'Setup finished.'
            (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'
        } else {
            $result.Lines[-2] | Should -BeLike ('Setup failed: ' + $message.Replace('<exe>', $exe))
            (Get-MachineState $machine).services.Count | Should -Be 0
        }
    }
}

Describe 'A service marked for deletion' {
    AfterEach { Remove-TestMachine $machine }

    # A program that holds the removed service open lets go after some looks, or never.
    It 'makes a reinstallation right after a removal wait, then <outcome>' -TestCases @(
        @{ outcome = 'install'; heldOpen = 3; exit = 0 }
        @{ outcome = 'end with the line that names the holder'; heldOpen = -1; exit = 1 }
    ) {
        $machine = Copy-TestMachine $installed['vector']
        $state = Get-MachineState $machine
        $state.services['vector'].heldOpen = $heldOpen
        Set-MachineState $machine $state
        $removal = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'vector'; purge = $false }) (Get-SetupScript -Catalog $world.Catalog)
        $removal.ExitCode | Should -Be 0 -Because ($removal.Lines -join "`n")
        Set-Routes 'vector'

        $result = Invoke-Install $machine 'vector' $world.Catalog $fast

        $result.ExitCode | Should -Be $exit -Because ($result.Lines -join "`n")
        $result.Lines | Should -Contain 'Waiting for the vector service of the earlier installation to be deleted...'
        if ($exit -eq 0) {
            (Get-MachineState $machine).services['vector'].status | Should -Be 'Running'
        } else {
            $result.Lines[-2] | Should -BeExactly 'Setup failed: The vector service of the earlier installation is still marked for deletion: a program holds it open. Close the Services console and any monitoring tool that shows services, then run the setup again.'
        }
    }
}

Describe 'An upgrade of Alloy' {
    AfterEach { Remove-TestMachine $machine }

    # Alloy's own installer overwrites the files of the running Alloy.
    It 'stops Alloy before its installer runs, starts it again when its stop outlasts the limit or the installer fails, and upgrades on a rerun' {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        Set-Routes 'alloy'
        $routes = @{}
        foreach ($key in $world.ArchiveRoutes.Keys) { $routes[$key] = $world.ArchiveRoutes[$key] }
        $routes['POST /agent/v1/alloy/enroll'] = @{ status = 200; json = @{ token = 'bcy_UpgradeAlloy1'; instance_id = 'alloy-up'; bootstrap = 'logging {}'; flags = @() } }
        Set-HttpScenario $world.Server @{ routes = $routes }
        $request = New-InstallRequest 'alloy' -AgentUrl $world.AgentUrl -Token $enrollmentToken
        $first = Invoke-Setup $machine $request (Get-SetupScript -Catalog $world.Catalog)
        $first.ExitCode | Should -Be 0 -Because ($first.Lines -join "`n")
        $statePath = Join-Path $machine.ProgramData 'Brindlecove/alloy/installation.json'
        (Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json).version | Should -Be '1.21.3'

        # Alloy takes longer to stop than the run waits: it is started again once it has stopped,
        # and the installer never runs.
        $state = Get-MachineState $machine
        $state.services['Alloy'].stopsAs = 'StopPending'
        $state.services['Alloy'].stopLooks = 100
        $state.calls = @()
        Set-MachineState $machine $state
        $slow = Invoke-Setup $machine $request (Get-SetupScript -Catalog $next.Catalog) -Environment @{ BRINDLECOVE_BENCH_TIME_SCALE = '20' }

        $slow.ExitCode | Should -Be 1 -Because ($slow.Lines -join "`n")
        $slow.Lines[-3..-2] | Should -Be @('Started the Alloy service again.', 'Setup failed: The Alloy service did not stop within 30 seconds.')
        $state = Get-MachineState $machine
        $state.services['Alloy'].status | Should -Be 'Running'
        @($state.calls | Where-Object { $_.command -like '*alloy-installer-windows-amd64.exe' }) | Should -BeNullOrEmpty
        (Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json).version | Should -Be '1.21.3'
        $state.services['Alloy'].Remove('stopsAs')
        $state.services['Alloy'].Remove('stopLooks')
        Set-MachineState $machine $state

        # The next installer fails.
        $state = Get-MachineState $machine
        $state.programs['alloy-installer-windows-amd64.exe'].exitCode = 1603
        $state.services['Alloy'].history = @()
        $state.calls = @()
        Set-MachineState $machine $state
        $failed = Invoke-Setup $machine $request (Get-SetupScript -Catalog $next.Catalog)

        $failed.ExitCode | Should -Be 1 -Because ($failed.Lines -join "`n")
        $failed.Lines[-2] | Should -BeExactly 'Setup failed: The Alloy installer failed (exit 1603).'
        $state = Get-MachineState $machine
        $state.services['Alloy'].status | Should -Be 'Running'
        # Stopped before the installer ran, started again after it failed.
        $order = @($state.calls | ForEach-Object { ([string]$_.command -split '[\\/]')[-1] } | Where-Object { $_ -like 'ServiceController.*' -or $_ -eq 'alloy-installer-windows-amd64.exe' })
        $order | Should -Be @('ServiceController.Stop', 'alloy-installer-windows-amd64.exe', 'ServiceController.Start')
        (Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json).version | Should -Be '1.21.3'

        $state.programs['alloy-installer-windows-amd64.exe'].exitCode = 0
        Set-MachineState $machine $state
        $rerun = Invoke-Setup $machine $request (Get-SetupScript -Catalog $next.Catalog)

        $rerun.ExitCode | Should -Be 0 -Because ($rerun.Lines -join "`n")
        (Get-MachineState $machine).services['Alloy'].status | Should -Be 'Running'
        (Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json).version | Should -Be '1.22.0'
    }
}
