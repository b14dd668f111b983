BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $archiveDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcarchives-' + [Guid]::NewGuid().ToString('N'))
    $standIn = New-StandInCatalog $server $archiveDir
    $routes = $standIn.Routes.Clone()
    $routes['POST /agent/v1/alloy/enroll'] = @{ json = @{ token = 'bcy_RemovalAlloy1'; instance_id = 'alloy-1'; bootstrap = 'logging {}'; flags = @('--disable-reporting') } }
    foreach ($kind in 'telegraf', 'vector') {
        $routes["POST /agent/v1/$kind/enroll"] = @{ json = @{ token = 'bca_RemovalCollector1'; instance_id = "$kind-1" } }
        $routes["GET /agent/v1/$kind/config"] = @{ status = 200; body = '' }
    }
    Set-HttpScenario $server @{ routes = $routes }
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $removed = 'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.'
    $retained = 'Protected enrollment state was retained for repair. Use --purge to remove credentials.'
    $secrets = @('bce_EnrollSecret123', 'bcy_RemovalAlloy1', 'bca_RemovalCollector1')
    # Where an installed agent keeps its credential by design.
    $allowed = @('DataDir', 'Arguments:elastic-agent.exe', 'Environment:BRINDLECOVE_ENROLLMENT_TOKEN', 'Value:HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf\Environment')

    function Invoke-Install($Machine, [string]$Agent) {
        $result = Invoke-Setup $Machine (New-InstallRequest $Agent -AgentUrl ($server.Url + '/')) (Get-SetupScript -Catalog $standIn.Catalog)
        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        return $result
    }
    function Invoke-Removal($Machine, [string]$Agent, [bool]$Purge) {
        Invoke-Setup $Machine ([ordered]@{ action = 'uninstall'; agent = $Agent; purge = $Purge }) (Get-SetupScript -Catalog $standIn.Catalog)
    }
    function Get-Enrollments { $all = Get-HttpRequests $server; @($all | Where-Object { $_.method -eq 'POST' }) }
    function Get-Calls($Machine, [string]$Command) { @((Get-MachineState $Machine).calls | Where-Object { $_.command -like $Command }) }
    function Clear-Calls($Machine) { $state = Get-MachineState $Machine; $state.calls = @(); Set-MachineState $Machine $state }

    # What every removal leaves: no service, task or uninstall entry; only setup.exe in the
    # program directory; the root data directory; the data directory unless purged.
    function Assert-Removed($Machine, [string]$Agent, [string]$Service, [bool]$Purge) {
        $state = Get-MachineState $Machine
        $state.services.Keys | Should -Not -Contain $Service
        @($state.tasks.Keys) | Should -BeNullOrEmpty
        $state.registry.Keys | Should -Not -Contain "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-$Agent"
        @(Get-ChildItem -LiteralPath (Join-Path $Machine.ProgramFiles "Brindlecove/$Agent") -Force -Name) | Should -Be @('setup.exe')
        Test-Path -LiteralPath (Join-Path $Machine.ProgramData 'Brindlecove') -PathType Container | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $Machine.ProgramData "Brindlecove/$Agent/installation.json") | Should -Be (-not $Purge)
        Test-Path -LiteralPath (Join-Path $Machine.ProgramData "Brindlecove/$Agent") | Should -Be (-not $Purge)
    }
}

AfterAll {
    Stop-FakeHttp $server
    Remove-Item -LiteralPath $archiveDir -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Removing an installation' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        $alloyDir = Join-Path $machine.ProgramFiles 'GrafanaLabs/Alloy'
        $elasticCopy = Join-Path $machine.ProgramFiles 'Elastic/Agent/elastic-agent.exe'
    }
    AfterEach { Remove-TestMachine $machine }

    It 'removes <agent> left by its installation, reinstalls <reinstall>, and removes it again with purge' -TestCases @(
        @{ agent = 'telegraf'; service = 'brindlecove-telegraf'; enrolls = $true; reinstall = 'with its identity'; output = @('[SC] DeleteService SUCCESS') }
        @{ agent = 'vector'; service = 'vector'; enrolls = $true; reinstall = 'with its identity'; output = @('[SC] DeleteService SUCCESS') }
        @{ agent = 'alloy'; service = 'Alloy'; enrolls = $true; reinstall = 'with its identity'; output = @() }
        @{ agent = 'elastic-agent'; service = 'Elastic Agent'; enrolls = $false; reinstall = 'through its installer'; output = @() }
        @{ agent = 'brindlecove-agent'; service = 'brindlecove-agent'; enrolls = $false; reinstall = 'through its installer'; output = @() }
    ) {
        $install = Invoke-Install $machine $agent
        # Hidden items and folders in the program directory go too.
        $programDir = Join-Path $machine.ProgramFiles "Brindlecove/$agent"
        New-Item -ItemType Directory -Path (Join-Path $programDir 'logs') -Force | Out-Null
        Set-Content -LiteralPath (Join-Path $programDir 'logs/.hidden') -Value 'x'
        Set-Content -LiteralPath (Join-Path $programDir '.hidden') -Value 'x'
        Clear-Calls $machine

        $result = Invoke-Removal $machine $agent $false

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be (@($install.Lines[0]) + $output + @($removed, $retained, 'Setup finished.'))
        Assert-Removed $machine $agent $service $false
        switch ($agent) {
            'alloy' {
                $call = @(Get-Calls $machine '*uninstall.exe')
                $call.via | Should -Be 'Start-Process'
                $call.arguments | Should -Be @("/S _?=$alloyDir")
                Test-Path -LiteralPath $alloyDir | Should -BeFalse
            }
            'elastic-agent' { @(Get-Calls $machine $elasticCopy).arguments | Should -Be @('uninstall', '--force') }
            'brindlecove-agent' { @(Get-Calls $machine '*brindlecove-agent.exe').arguments | Should -Be @('uninstall') }
            'telegraf' { (Get-MachineState $machine).registry.Keys | Should -Not -Contain 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf' }
        }
        Assert-NoSecretLeak $machine $result $secrets -Allow $allowed

        # Installed again without purge: collectors and Alloy keep their identity.
        Clear-HttpRequests $server
        $result = Invoke-Install $machine $agent
        @(Get-Enrollments).Count | Should -Be 0
        if ($enrolls) { $result.Lines | Should -Contain 'Keeping the existing machine identity.' }
        else { $result.Lines | Should -Contain 'Installed. Confirm enrollment and health in Fleet > Agents.' }
        Clear-Calls $machine

        $result = Invoke-Removal $machine $agent $true

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines[-2..-1] | Should -Be @($removed, 'Setup finished.')
        Assert-Removed $machine $agent $service $true
        if ($agent -eq 'brindlecove-agent') { @(Get-Calls $machine '*brindlecove-agent.exe').arguments | Should -Be @('uninstall', '--purge') }

        # After a purge the next installation enrolls again.
        Clear-HttpRequests $server
        $result = Invoke-Install $machine $agent
        @(Get-Enrollments).Count | Should -Be ([int]$enrolls)
        Assert-NoSecretLeak $machine $result $secrets -Allow $allowed
    }

    It 'leaves the state, the removal entry and the removal copy when <name>, and a second removal completes' -TestCases @(
        @{ name = 'the Alloy uninstaller fails'; agent = 'alloy'; service = 'Alloy'; message = 'The Alloy uninstaller failed (exit 1).'
            break = { param($state, $machine) $state.programs = New-VendorPrograms $machine -AlloyUninstallerExit 1 } }
        @{ name = 'sc.exe cannot delete the service'; agent = 'vector'; service = 'vector'; message = 'A required operation failed (exit 1072).'
            break = { param($state, $machine) $state.services.vector.failDelete = $true } }
        @{ name = 'a file in the version folder cannot be deleted'; agent = 'vector'; service = 'vector'; message = 'Could not delete */Brindlecove/vector; something in it stayed in use for 10 seconds: */Brindlecove/vector/0.60.0/*: The process cannot access the file because it is being used by another process. (os error 32)'
            break = {
                param($state, $machine)
                $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/vector'
                $file = @(Get-ChildItem -LiteralPath $programDir -Directory | Get-ChildItem -File -Recurse -Force)[0]
                $state.heldFiles = @{ $file.FullName = 32 }
            } }
        @{ name = 'an earlier removal copy still runs'; agent = 'telegraf'; service = 'brindlecove-telegraf'; message = 'Could not delete */Brindlecove/telegraf; something in it stayed in use for 10 seconds: */Brindlecove/telegraf/setup.exe.4242-1.old: Access is denied. (os error 5)'
            break = {
                param($state, $machine)
                $running = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/setup.exe.4242-1.old'
                [System.IO.File]::WriteAllText($running, 'MZ removal copy')
                $state.heldFiles = @{ $running = 5 }
            } }
        @{ name = 'the event source''s removal is refused'; agent = 'telegraf'; service = 'brindlecove-telegraf'; message = 'Requested registry access is not allowed.'
            break = { param($state, $machine) $state.eventLogRefuses = $true } }
        @{ name = 'a task cannot be unregistered'; agent = 'vector'; service = 'vector'; message = 'Access is denied.'
            break = { param($state, $machine) $state.taskSchedulerRefuses = $true } }
    ) {
        Invoke-Install $machine $agent | Out-Null
        $state = Get-MachineState $machine
        & $break $state $machine
        Set-MachineState $machine $state

        $result = Invoke-Removal $machine $agent $true

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -BeLike "Setup failed: $message"
        $result.Lines[-1] | Should -Be $failureAdvice
        # Still installed for deployment tools and Settings, and removable again from there.
        (Get-MachineState $machine).registry.Keys | Should -Contain "HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-$agent"
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles "Brindlecove/$agent/setup.exe") | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $machine.ProgramData "Brindlecove/$agent/installation.json") | Should -BeTrue

        # Mended, as a user would before running the removal again.
        $state = Get-MachineState $machine
        $state.programs = New-VendorPrograms $machine
        foreach ($s in $state.services.Values) { $s.Remove('failDelete') }
        foreach ($fault in 'heldFiles', 'eventLogRefuses', 'taskSchedulerRefuses') { $state.Remove($fault) }
        Set-MachineState $machine $state
        $result = Invoke-Removal $machine $agent $true

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        Assert-Removed $machine $agent $service $true
    }

    It 'removes a Vector service that hangs in Start Pending, whose stop the service manager refuses' {
        Invoke-Install $machine 'vector' | Out-Null
        $state = Get-MachineState $machine
        $service = $state.services.vector
        $service.status = 'StartPending'
        $processId = [string]$service.processId
        $state.processes[$processId] | Should -Not -BeNullOrEmpty
        $state.calls = @()
        Set-MachineState $machine $state

        $result = Invoke-Removal $machine 'vector' $false

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n" + $result.Stderr)
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'Ended the vector service process, which was hanging in its start.', '[SC] DeleteService SUCCESS', $removed, $retained, 'Setup finished.')
        Assert-Removed $machine 'vector' 'vector' $false
        $after = Get-MachineState $machine
        $after.processes.Keys | Should -Not -Contain $processId
        @(Get-CallsBesidesFolderWalks $machine | Where-Object { $_.command -notlike '*ScheduledTask' } | ForEach-Object { $_.command + ' ' + $_.arguments[0] }) | Should -Be @('ServiceController.Stop vector', "Stop-Process $processId", 'sc.exe delete')
    }

    It 'finds nothing to remove for a kind that was never installed, and leaves the machine as it was' {
        # The folders and what the fake Windows holds: no empty section, none of its own records.
        function Get-Snapshot {
            $state = Get-MachineState $machine
            foreach ($key in @($state.Keys)) {
                $value = $state[$key]
                if ($key -in 'calls', 'mutexes', 'mutexSecurity', 'lockWaits', 'nextProcessId' -or ($value -is [System.Collections.ICollection] -and $value.Count -eq 0)) { $state.Remove($key) }
            }
            $files = @(Get-ChildItem -LiteralPath $machine.ProgramFiles, $machine.ProgramData -Recurse -Force | ForEach-Object FullName)
            return (ConvertTo-Json -InputObject (ConvertTo-SortedValue @{ state = $state; files = $files }) -Depth 32 -Compress)
        }
        $before = Get-Snapshot

        $result = Invoke-Removal $machine 'vector' $false

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'Setup failed: No installation owned by Brindlecove Setup was found.', $failureAdvice)
        Get-Snapshot | Should -Be $before
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlecove') | Should -BeFalse
    }

    It 'runs the uninstall entry''s quiet command line through the setup executable, which stays' {
        Invoke-Install $machine 'alloy' | Out-Null
        $entry = (Get-MachineState $machine).registry['HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-alloy']
        $removalCopy = Join-Path $machine.ProgramFiles 'Brindlecove/alloy/setup.exe'
        $entry.QuietUninstallString.value | Should -Be ('"' + $removalCopy + '" --uninstall alloy --quiet')
        # The removal copy on this simulated machine is the native build of the setup executable,
        # reading a template without a profile as its own image (it holds it and hands its script
        # a copy to call back).
        Copy-Item -LiteralPath (Join-Path (Get-NativeBin) 'brindlecove-setup') -Destination $removalCopy -Force
        $before = Get-FileDigest $removalCopy
        $noProfile = Join-Path $machine.Root 'no-profile.json'
        [System.IO.File]::WriteAllText($noProfile, '')
        $image = Join-Path $machine.Root 'removal-image.exe'
        & (Join-Path (Get-NativeBin) 'setup_wine_image_tool') fixture $image $noProfile
        $LASTEXITCODE | Should -Be 0

        $result = Invoke-NativeCommandLine $machine $entry.QuietUninstallString.value -Environment @{ BRINDLECOVE_NATIVE_IMAGE = $image }

        $result.ExitCode | Should -Be 0 -Because ($result.Stdout + $result.Stderr)
        Assert-Removed $machine 'alloy' 'Alloy' $false
        Get-FileDigest $removalCopy | Should -Be $before
    }
}
