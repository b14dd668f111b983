BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $archiveDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcarchives-' + [Guid]::NewGuid().ToString('N'))
    $standIn = New-StandInCatalog $server $archiveDir
    Set-HttpScenario $server @{ routes = $standIn.Routes }
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $token = 'bce_DelegatedEnrollSecret9'
    $installed = 'Installed. Confirm enrollment and health in Fleet > Agents.'
    $kept = 'The agent is already installed. Keeping its identity; upgrades use its existing management path.'
    $uninstallRoot = 'HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-'

    function Get-Calls($Machine, [string]$Command) { @((Get-MachineState $Machine).calls | Where-Object { $_.command -like $Command }) }
    function Get-Downloads { $all = Get-HttpRequests $server; @($all | Where-Object { $_.method -eq 'GET' }) }
    function Read-StateText($Machine, [string]$Agent) {
        $path = Join-Path $Machine.ProgramData "Brindlecove/$Agent/installation.json"
        if (-not (Test-Path -LiteralPath $path)) { return $null }
        return [System.IO.File]::ReadAllText($path)
    }
    function Invoke-Delegated($Machine, [string]$Agent, [string]$Url, [hashtable]$Environment = @{}, [string]$Script = (Get-SetupScript -Catalog $standIn.Catalog)) {
        Invoke-Setup $Machine (New-InstallRequest $Agent -AgentUrl $Url -Token $token) $Script $Environment
    }

    # The agent runner: the real --extract-runner of the native build, and for the removal copy
    # a small prepared image as the native build's own file.
    $nativeBin = Get-NativeBin
    $nativeSetup = Join-Path $nativeBin 'brindlecove-setup'
    $runnerImage = [System.IO.Path]::GetFullPath((Join-Path $nativeBin '../setup/runner-standin.bin'))
    $nativeImage = Join-Path $archiveDir 'prepared.exe'
    $profilePath = Join-Path $archiveDir 'profile.json'
    [System.IO.File]::WriteAllText($profilePath, '{"format":1,"agent":"brindlecove-agent","agent_url":"https://fleet.example/","enrollment_token":"' + $token + '"}')
    & (Join-Path $nativeBin 'setup_wine_image_tool') fixture $nativeImage $profilePath
    if ($LASTEXITCODE -ne 0) { throw 'The prepared image could not be written.' }
    $nativeEnvironment = @{ BRINDLECOVE_SETUP_EXE = $nativeSetup; BRINDLECOVE_NATIVE_IMAGE = $nativeImage }
    # The real dispatch, and afterwards what the script's own environment holds.
    $observed = @'
try {
    $installerProfile = $Request.profile
    Add-Secret ([string]$installerProfile.enrollment_token)
    Select-Proxy $Request ([string]$installerProfile.agent_url) (Read-State)
    Install-Delegated $installerProfile
    Complete-RemovalEntry
} finally {
    Write-Log ('token variable afterwards: ' + (Test-Path -LiteralPath 'Env:\BRINDLECOVE_ENROLLMENT_TOKEN'))
}
'@
}

AfterAll {
    Stop-FakeHttp $server
    Remove-Item -LiteralPath $archiveDir -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Installing Elastic Agent' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
    }
    AfterEach { Remove-TestMachine $machine }

    It 'installs, changes nothing while installed, and installs again once its service is gone' {
        # The vendor's installer prints the token it was given.
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine -ElasticOutput @("Enrolling with $token", 'Successfully enrolled the Elastic Agent.')) }
        $url = 'https://fleet.example/'

        $result = Invoke-Delegated $machine 'elastic-agent' $url

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @(
            'Elastic Agent setup for Windows amd64.',
            'Downloading elastic-agent 9.5.5...',
            'Verified the archive checksum.',
            'Enrolling with [redacted]',
            'Successfully enrolled the Elastic Agent.',
            $installed,
            'Setup finished.')
        $call = @(Get-Calls $machine '*elastic-agent.exe')
        $call.Count | Should -Be 1
        $call[0].command | Should -Be (Join-Path $machine.ProgramFiles 'Brindlecove/elastic-agent/9.5.5/elastic-agent.exe')
        $call[0].arguments | Should -Be @('install', '--non-interactive', '--url', $url, '--enrollment-token', $token)
        Read-StateText $machine 'elastic-agent' | Should -BeExactly '{"agent_url":"https://fleet.example/","mode":"enroll","proxy":{"source":"none","url":"","bypass":[]}}'
        $state = Get-MachineState $machine
        $state.services['Elastic Agent'] | Should -Not -BeNullOrEmpty
        $state.registry[$uninstallRoot + 'elastic-agent'].DisplayVersion.value | Should -Be '9.5.5'
        @($state.tasks.Keys).Count | Should -Be 0
        Assert-NoSecretLeak $machine $result @($token) -Allow @('Arguments:elastic-agent.exe')

        # Installed and owned: nothing is downloaded, run, saved or registered.
        $state.calls = @()
        $state.registry.Remove($uninstallRoot + 'elastic-agent')
        Set-MachineState $machine $state
        Clear-HttpRequests $server
        $stateFile = Join-Path $machine.ProgramData 'Brindlecove/elastic-agent/installation.json'
        $written = (Get-Item -LiteralPath $stateFile).LastWriteTimeUtc

        $result = Invoke-Delegated $machine 'elastic-agent' $url

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Elastic Agent setup for Windows amd64.', $kept, 'Setup finished.')
        Get-HttpRequests $server | Should -BeNullOrEmpty
        $after = Get-MachineState $machine
        Get-CallsBesidesFolderWalks $machine | Should -BeNullOrEmpty
        $after.registry.Keys | Should -Not -Contain ($uninstallRoot + 'elastic-agent')
        (Get-Item -LiteralPath $stateFile).LastWriteTimeUtc | Should -Be $written

        # The service has gone: the next run installs again with the profile's token.
        $after.services.Remove('Elastic Agent')
        Set-MachineState $machine $after

        $result = Invoke-Delegated $machine 'elastic-agent' $url

        $result.ExitCode | Should -Be 0
        $result.Lines[-2] | Should -Be $installed
        Get-Calls $machine '*elastic-agent.exe' | Should -HaveCount 1
        Get-Downloads | Should -BeNullOrEmpty
        Assert-NoSecretLeak $machine $result @($token) -Allow @('Arguments:elastic-agent.exe')
    }

    It 'adds --insecure last for a plain HTTP server; a failing installer leaves no state and the next run installs' {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine -ElasticExit 1 -ElasticOutput @("Error: enrollment with $token refused")) }
        $url = 'http://127.0.0.1:8220/'

        $result = Invoke-Delegated $machine 'elastic-agent' $url

        $result.ExitCode | Should -Be 1
        $result.Lines[-3..-1] | Should -Be @('Error: enrollment with [redacted] refused', 'Setup failed: A required operation failed (exit 1).', $failureAdvice)
        @(Get-Calls $machine '*elastic-agent.exe')[0].arguments | Should -Be @('install', '--non-interactive', '--url', $url, '--enrollment-token', $token, '--insecure')
        Read-StateText $machine 'elastic-agent' | Should -BeNullOrEmpty
        (Get-MachineState $machine).registry.Keys | Should -Not -Contain ($uninstallRoot + 'elastic-agent')
        Assert-NoSecretLeak $machine $result @($token) -Allow @('Arguments:elastic-agent.exe')

        $state = Get-MachineState $machine
        $state.programs = New-VendorPrograms $machine
        $state.services.Remove('Elastic Agent')
        Set-MachineState $machine $state
        $result = Invoke-Delegated $machine 'elastic-agent' $url

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        Read-StateText $machine 'elastic-agent' | Should -BeExactly ('{"agent_url":"' + $url + '","mode":"enroll","proxy":{"source":"none","url":"","bypass":[]}}')
    }

    It 'refuses <name> and changes nothing' -TestCases @(
        @{ name = 'a service it does not own'; agent = 'elastic-agent'; service = 'Elastic Agent'; message = 'An existing agent service must be migrated before this installer can manage it.' }
        @{ name = 'a runner service it does not own'; agent = 'brindlecove-agent'; service = 'brindlecove-agent'; message = 'An existing agent service must be migrated before this installer can manage it.' }
        @{ name = 'an installation for another server'; agent = 'brindlecove-agent'; state = '{"agent_url":"https://other.example/","mode":"enroll"}'; message = 'This agent is already installed for another server.' }
    ) {
        $machineState = @{ programs = (New-VendorPrograms $machine) }
        if ($service) { $machineState.services = @{ $service = @{ displayName = $service; status = 'Running'; startType = 'Automatic'; processId = 0 } } }
        Set-MachineState $machine $machineState
        if ($state) {
            New-Item -ItemType Directory -Path (Join-Path $machine.ProgramData "Brindlecove/$agent") -Force | Out-Null
            [System.IO.File]::WriteAllText((Join-Path $machine.ProgramData "Brindlecove/$agent/installation.json"), $state)
        }

        $result = Invoke-Delegated $machine $agent 'https://fleet.example/'

        $result.ExitCode | Should -Be 1
        $result.Lines[-2..-1] | Should -Be @("Setup failed: $message", $failureAdvice)
        Get-HttpRequests $server | Should -BeNullOrEmpty
        Get-CallsBesidesFolderWalks $machine | Should -BeNullOrEmpty
        @(Get-ChildItem -LiteralPath (Join-Path $machine.ProgramFiles "Brindlecove/$agent") -Force).Count | Should -Be 0
    }
}

Describe 'Installing the agent runner' {
    BeforeEach {
        $machine = New-TestMachine
        $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/brindlecove-agent'
    }
    AfterEach { Remove-TestMachine $machine }

    It 'writes the runner with the setup executable and hands it the token only through its environment' {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        $url = 'https://fleet.example/agents/'

        $result = Invoke-Delegated $machine 'brindlecove-agent' $url $nativeEnvironment (Get-SetupScript -Version '7.7.7-bench' -Action $observed)

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @('Brindlecove Agent setup for Windows amd64.', $installed, 'token variable afterwards: False', 'Setup finished.')
        [System.IO.File]::ReadAllBytes((Join-Path $programDir 'brindlecove-agent.exe')) | Should -Be ([System.IO.File]::ReadAllBytes($runnerImage))
        $call = @(Get-Calls $machine '*brindlecove-agent.exe')
        $call.Count | Should -Be 1
        $call[0].arguments | Should -Be @('install', '--server-url', $url)
        $call[0].environment.BRINDLECOVE_ENROLLMENT_TOKEN | Should -BeExactly $token
        Read-StateText $machine 'brindlecove-agent' | Should -BeExactly ('{"agent_url":"' + $url + '","mode":"enroll","proxy":{"source":"none","url":"","bypass":[]}}')
        $entry = (Get-MachineState $machine).registry[$uninstallRoot + 'brindlecove-agent']
        $entry.DisplayVersion.value | Should -Be '7.7.7-bench'
        # The removal copy, written by the same executable, carries no profile.
        Test-Path -LiteralPath (Join-Path $programDir 'setup.exe') -PathType Leaf | Should -BeTrue
        Assert-NoSecretLeak $machine $result @($token) -Allow @('Environment:BRINDLECOVE_ENROLLMENT_TOKEN')
    }

    # An earlier runner whose installation failed after it had created its service left it: a
    # LocalSystem service that starts with Windows, without a state or a removal entry.
    It 'repairs the service that a failed runner installation left, and a removal of it finishes' {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine -RunnerExit 1) }
        $url = 'https://fleet.example/'
        $failed = Invoke-Delegated $machine 'brindlecove-agent' $url
        $failed.ExitCode | Should -Be 1
        (Get-MachineState $machine).services.Keys | Should -Contain 'brindlecove-agent'
        Read-StateText $machine 'brindlecove-agent' | Should -BeNullOrEmpty
        $removed = Copy-TestMachine $machine
        try {
            $result = Invoke-Setup $removed ([ordered]@{ action = 'uninstall'; agent = 'brindlecove-agent'; purge = $true }) (Get-SetupScript)

            $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
            $result.Lines | Should -Be @('Brindlecove Agent setup for Windows amd64.',
                'The saved installation state is gone; removing what this setup left on the machine.',
                'Removed the service and agent binaries. The remaining setup.exe can be deleted after this window closes.',
                'Setup finished.')
            @(Get-Calls $removed '*brindlecove-agent.exe' | ForEach-Object { $_.arguments -join ' ' }) | Should -Be @('install --server-url https://fleet.example/', 'uninstall --purge')
            $after = Get-MachineState $removed
            $after.services.Keys | Should -Not -Contain 'brindlecove-agent'
            # Without a removal copy to keep, the program folder goes whole.
            Test-Path -LiteralPath (Join-Path $removed.ProgramFiles 'Brindlecove/brindlecove-agent') | Should -BeFalse
            Test-Path -LiteralPath (Join-Path $removed.ProgramData 'Brindlecove/brindlecove-agent') | Should -BeFalse
        } finally { Remove-TestMachine $removed }

        $state = Get-MachineState $machine
        $state.programs = New-VendorPrograms $machine
        Set-MachineState $machine $state
        $result = Invoke-Delegated $machine 'brindlecove-agent' $url

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @('Brindlecove Agent setup for Windows amd64.', 'Repairing the agent service that an earlier installation left.', $installed, 'Setup finished.')
        Read-StateText $machine 'brindlecove-agent' | Should -Not -BeNullOrEmpty
        (Get-MachineState $machine).registry.Keys | Should -Contain ($uninstallRoot + 'brindlecove-agent')
    }

    # Not the runner of this program folder as it creates its service: someone else's.
    It 'refuses, and does not remove, a runner service <name>' -TestCases @(
        @{ name = 'whose program lies elsewhere'; image = '"C:\Toolsrindlecove-agent.exe" service'; type = 'ExpandString'; account = 'LocalSystem' }
        @{ name = 'started without its service argument'; image = '"<runner>"'; type = 'ExpandString'; account = 'LocalSystem' }
        @{ name = 'whose command line was written as another type'; image = '"<runner>" service'; type = 'String'; account = 'LocalSystem' }
        @{ name = 'running as another account'; image = '"<runner>" service'; type = 'ExpandString'; account = '.\svc-agent' }
    ) {
        $runner = Join-Path $programDir 'brindlecove-agent.exe'
        Set-MachineState $machine @{
            programs = (New-VendorPrograms $machine)
            services = @{ 'brindlecove-agent' = @{ displayName = 'Brindlecove Agent'; status = 'Stopped'; startType = 'Automatic'; processId = 0 } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-agent' = @{
                    ImagePath = @{ type = $type; value = $image.Replace('<runner>', $runner) }
                    ObjectName = @{ type = 'String'; value = $account } } }
        }

        $install = Invoke-Delegated $machine 'brindlecove-agent' 'https://fleet.example/'
        $removal = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'brindlecove-agent'; purge = $true }) (Get-SetupScript)

        $install.Lines[-2] | Should -Be 'Setup failed: An existing agent service must be migrated before this installer can manage it.'
        $removal.Lines[-2] | Should -Be 'Setup failed: No installation owned by Brindlecove Setup was found.'
        (Get-MachineState $machine).services.Keys | Should -Contain 'brindlecove-agent'
        Get-Calls $machine '*brindlecove-agent.exe' | Should -BeNullOrEmpty
    }

    It 'removes the token variable and saves nothing when the runner fails' {
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine -RunnerExit 3) }

        $result = Invoke-Delegated $machine 'brindlecove-agent' 'https://fleet.example/' $nativeEnvironment (Get-SetupScript -Action $observed)

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Brindlecove Agent setup for Windows amd64.', 'token variable afterwards: False', 'Setup failed: A required operation failed (exit 3).', $failureAdvice)
        @(Get-Calls $machine '*brindlecove-agent.exe')[0].environment.BRINDLECOVE_ENROLLMENT_TOKEN | Should -BeExactly $token
        Read-StateText $machine 'brindlecove-agent' | Should -BeNullOrEmpty
        (Get-MachineState $machine).registry.Keys | Should -Not -Contain ($uninstallRoot + 'brindlecove-agent')
        Assert-NoSecretLeak $machine $result @($token) -Allow @('Environment:BRINDLECOVE_ENROLLMENT_TOKEN')
    }
}
