BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    # A credential may rest only in the protected data directory and in Telegraf's service environment.
    $allowTelegraf = @('DataDir', 'Value:HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf\Environment')
    $allowVector = @('DataDir')
    $world = New-CollectorWorld
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $enrollmentToken = 'bce_EnrollSecret123'
    $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
    $serviceKeyOf = @{ telegraf = 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf'; vector = 'HKLM:\SYSTEM\CurrentControlSet\Services\vector' }
    $keySddl = 'D:PAI(A;CI;KA;;;SY)(A;CI;KA;;;BA)'

    function Invoke-Install {
        param($Machine, [string]$Agent = 'telegraf', [string]$Mode = 'enroll', [string]$AgentUrl = $world.AgentUrl, [hashtable]$Environment = @{})
        $request = New-InstallRequest $Agent -AgentUrl $AgentUrl -Token $enrollmentToken -Mode $Mode
        return (Invoke-Setup $Machine $request (Get-SetupScript -Catalog $world.Catalog) $Environment)
    }

    function Invoke-Activation {
        param($Machine, [string]$Agent = 'telegraf', [hashtable]$Environment = @{})
        return (Invoke-Setup $Machine ([ordered]@{ action = 'activate'; agent = $Agent }) (Get-SetupScript -Catalog $world.Catalog) $Environment)
    }

    function Get-SavedState {
        param($Machine, [string]$Agent = 'telegraf')
        $path = Join-Path $Machine.ProgramData "Brindlecove/$Agent/installation.json"
        if (-not (Test-Path -LiteralPath $path)) { return $null }
        return (Get-Content -LiteralPath $path -Raw | ConvertFrom-Json -AsHashtable)
    }
}

AfterAll { Remove-CollectorWorld $world }

Describe 'A first installation' {
    BeforeEach {
        Clear-HttpRequests $world.Server
    }
    AfterEach { Remove-TestMachine $machine }

    It 'installs Telegraf in enroll mode and starts it once the configuration is ready' {
        # The removal-copy writer echoes the enrollment token: only the dispatch's redaction hides it.
        $machine = New-CollectorMachine @{ programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 0; stdout = @("Wrote the removal copy for $enrollmentToken.") } } }
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 200; json = @{ token = 'bcc_Collector-Token_1'; instance_id = 'inst-42' } } -Config @{ status = 200; body = '[agent]' }

        $result = Invoke-Install $machine

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            'Downloading telegraf 1.40.2...',
            'Verified the archive checksum.',
            'Enrolling this machine...',
            '[SC] ChangeServiceConfig2 SUCCESS',
            '[SC] ChangeServiceConfig2 SUCCESS',
            'Wrote the removal copy for [redacted].',
            $running,
            'Setup finished.')

        $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf'
        $exe = Join-Path $programDir '1.40.2/telegraf.exe'
        $configUrl = $world.Server.Url + '/agent/v1/telegraf/config'
        Get-SavedState $machine | Should -BeOfType [hashtable]
        $saved = Get-SavedState $machine
        $saved.Keys | Sort-Object | Should -Be @('agent_url', 'config_url', 'instance_id', 'mode', 'proxy', 'token', 'user_agent')
        $saved.token | Should -BeExactly 'bcc_Collector-Token_1'
        $saved.instance_id | Should -BeExactly 'inst-42'
        $saved.config_url | Should -BeExactly $configUrl
        $saved.agent_url | Should -BeExactly $world.AgentUrl
        $saved.mode | Should -BeExactly 'enroll'
        $saved.user_agent | Should -BeExactly 'Telegraf/1.40.2'

        $state = Get-MachineState $machine
        $service = $state.services['brindlecove-telegraf']
        $service.displayName | Should -BeExactly 'Telegraf (Brindlecove)'
        $service.startType | Should -Be 'Automatic'
        $service.status | Should -Be 'Running'
        $service.failureActions | Should -Not -BeNullOrEmpty
        $service.failureActions.reset | Should -Be '86400'
        $service.failureActions.actions | Should -Be 'restart/10000/restart/30000/restart/60000'
        $service.failureFlag | Should -Be 1
        $key = $state.registry[$serviceKeyOf.telegraf]
        $key.ImagePath.type | Should -Be 'ExpandString'
        $key.ImagePath.value | Should -BeExactly ('"' + $exe + '" --service-name brindlecove-telegraf --config "' + $configUrl + '" --config-url-watch-interval 1m --config-url-retry-attempts -1')
        $key.Environment.type | Should -Be 'MultiString'
        $key.Environment.value | Should -Be @('TELEGRAF_CONTROLLER_TOKEN=bcc_Collector-Token_1', 'BRINDLECOVE_INSTANCE_ID=inst-42')
        $state.security[$serviceKeyOf.telegraf] | Should -BeLike ('*' + $keySddl)
        $state.registry.Keys | Should -Contain 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf'
        # The key was closed before the credential entered it; sc.exe ran after both.
        $order = @(Get-CallsBesidesFolderWalks $machine | ForEach-Object { $_.command })
        $order | Should -Be @('New-Service', 'sc.exe', 'sc.exe', $machine.SetupExe, 'Register-ScheduledTask', 'ServiceController.Start', 'Unregister-ScheduledTask')
        $state.tasks.Count | Should -Be 0
        $state.registry['HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-telegraf'].DisplayVersion.value | Should -BeExactly '1.40.2'

        $enroll = Get-WorldRequests $world 'POST' '/agent/v1/telegraf/enroll'
        $enroll.Count | Should -Be 1
        ($enroll[0].body | ConvertFrom-Json).telegraf_version | Should -Be '1.40.2'
        $probe = Get-WorldRequests $world 'GET' '/agent/v1/telegraf/config'
        $probe.Count | Should -Be 1
        $probe[0].headers['Authorization'] | Should -BeExactly 'Bearer bcc_Collector-Token_1'
        $probe[0].headers['User-Agent'] | Should -BeExactly 'Telegraf/1.40.2'
        Assert-NoSecretLeak $machine @($result) @($enrollmentToken, 'bcc_Collector-Token_1') -Allow $allowTelegraf
    }

    It 'installs Vector with its bootstrap file and leaves it waiting while the configuration is not ready' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Kind vector -Enroll @{ status = 200; json = @{ token = 'bca_VectorToken9'; instance_id = 'vec-1' } } -Config @{ status = 503; body = 'warming up' }

        $result = Invoke-Install $machine -Agent vector

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @(
            'Vector setup for Windows amd64.',
            'Downloading vector 0.60.0...',
            'Verified the archive checksum.',
            'Enrolling this machine...',
            '[SC] ChangeServiceConfig2 SUCCESS',
            '[SC] ChangeServiceConfig2 SUCCESS',
            'Wrote the removal copy.',
            'Installed; waiting for configuration (HTTP 503). Setup will retry each minute.',
            'Setup finished.')
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/vector'
        $bootstrap = Join-Path $dataDir 'bootstrap.toml'
        $expected = "[provider]`ntype = `"http`"`nurl = `"$($world.Server.Url)/agent/v1/vector/config`"`npoll_interval_secs = 60`n`n[provider.request.headers]`nAuthorization = `"Bearer bca_VectorToken9`"`n"
        [System.IO.File]::ReadAllBytes($bootstrap) | Should -Be ([System.Text.UTF8Encoding]::new($false).GetBytes($expected))
        (Get-SavedState $machine vector).user_agent | Should -BeExactly 'Vector/0.60.0 (x86_64-pc-windows-msvc)'

        $state = Get-MachineState $machine
        $state.services.vector.status | Should -Be 'Stopped'
        $state.services.vector.startType | Should -Be 'Automatic'
        $key = $state.registry[$serviceKeyOf.vector]
        $key.ImagePath.value | Should -BeExactly ('"' + (Join-Path $machine.ProgramFiles 'Brindlecove/vector/0.60.0/vector.exe') + '" --config "' + $bootstrap + '"')
        $key.Contains('Environment') | Should -BeFalse
        $state.registry.Keys | Should -Not -Contain 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\vector'
        $copy = Join-Path $machine.ProgramFiles 'Brindlecove/vector/setup.exe'
        @($state.tasks.Keys | Sort-Object) | Should -Be @('Brindlecove-vector-activation', 'Brindlecove-vector-watchdog')
        $state.tasks['Brindlecove-vector-activation'].actions[0].Execute | Should -BeExactly $copy
        $state.tasks['Brindlecove-vector-activation'].actions[0].Argument | Should -BeExactly '--activate vector --quiet'
        $state.tasks['Brindlecove-vector-watchdog'].actions[0].Argument | Should -BeExactly '--watch vector --quiet'
        $probe = Get-WorldRequests $world 'GET' '/agent/v1/vector/config'
        $probe[0].headers['User-Agent'] | Should -BeExactly 'Vector/0.60.0 (x86_64-pc-windows-msvc)'
        Assert-NoSecretLeak $machine @($result) @($enrollmentToken, 'bca_VectorToken9') -Allow $allowVector
    }

    It 'installs Telegraf while its event log source is registered under another log, and removal takes the source away' {
        # A source name is unique across all logs; New-EventLog refuses one that any log holds.
        $source = 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\System\brindlecove-telegraf'
        $machine = New-CollectorMachine @{ registry = @{ $source = @{ EventMessageFile = @{ type = 'ExpandString'; value = '%SystemRoot%\EventLogMessages.dll' } } } }
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 200; json = @{ token = 'bcc_Collector-Token_2'; instance_id = 'inst-43' } } -Config @{ status = 503; body = 'warming up' }

        $result = Invoke-Install $machine

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $sources = @((Get-MachineState $machine).registry.Keys | Where-Object { $_ -like 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*' })
        $sources | Should -Be @($source)

        $removal = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'telegraf'; purge = $true }) (Get-SetupScript -Catalog $world.Catalog)

        $removal.ExitCode | Should -Be 0 -Because ($removal.Lines -join "`n")
        @((Get-MachineState $machine).registry.Keys | Where-Object { $_ -like 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\*' }) | Should -BeNullOrEmpty
    }

    It 'configures a class image without contacting the server and leaves the service for the clones' {
        $machine = New-CollectorMachine
        $classToken = 'bce_ClassCredential5'
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 500; body = 'must not be called' } -Config @{ status = 200; body = '[agent]' }
        $request = New-InstallRequest 'telegraf' -AgentUrl ($world.Server.Url + '/fleet//') -Token $classToken -Mode 'class'

        $result = Invoke-Setup $machine $request (Get-SetupScript -Catalog $world.Catalog)

        $result.ExitCode | Should -Be 0
        $result.Lines[-3..-1] | Should -Be @('Wrote the removal copy.', 'Class image configured. The service starts automatically on each clone.', 'Setup finished.')
        $result.Lines | Should -Not -Contain 'Enrolling this machine...'
        (Get-WorldRequests $world 'POST').Count | Should -Be 0
        (Get-WorldRequests $world 'GET' '/agent/*').Count | Should -Be 0
        $configUrl = $world.Server.Url + '/fleet/agent/v1/telegraf/config?host=%COMPUTERNAME%'
        $saved = Get-SavedState $machine
        $saved.token | Should -BeExactly $classToken
        $saved.instance_id | Should -BeExactly ''
        $saved.config_url | Should -BeExactly $configUrl
        $saved.mode | Should -BeExactly 'class'
        $saved.agent_url | Should -BeExactly ($world.Server.Url + '/fleet//')
        $state = Get-MachineState $machine
        $key = $state.registry[$serviceKeyOf.telegraf]
        $key.ImagePath.type | Should -Be 'ExpandString'
        $key.ImagePath.value | Should -BeLike ('* --config "' + $configUrl + '" *')
        $key.Environment.value | Should -Be @("TELEGRAF_CONTROLLER_TOKEN=$classToken")
        $state.services['brindlecove-telegraf'].status | Should -Be 'Stopped'
        $state.services['brindlecove-telegraf'].startType | Should -Be 'Automatic'
        $state.tasks.Count | Should -Be 0
        Assert-NoSecretLeak $machine @($result) @($classToken) -Allow $allowTelegraf
    }
}

Describe 'Ownership' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'refuses <name> before anything changes' -TestCases @(
        @{ name = 'a state of another server'; savedUrl = 'https://other.example/'; service = $null; message = 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.' }
        @{ name = 'a different trailing slash'; savedUrl = '<url>//'; service = $null; message = 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.' }
        @{ name = 'a state of the other mode'; savedUrl = '<url>/'; savedMode = 'class'; service = $null; message = 'This installation belongs to a different server or enrollment mode. Remove it with credential purge before moving it.' }
        @{ name = 'a service without a state'; service = 'brindlecove-telegraf'; imagePath = '"<programDir>/1.40.2/telegraf.exe"'; message = 'The brindlecove-telegraf service already exists and is not owned by this installer. Migrate or remove that installation first.' }
        @{ name = 'a service outside the program directory, even with a state'; savedUrl = '<url>/'; service = 'brindlecove-telegraf'; imagePath = '"<programDir>x/telegraf.exe"'; message = 'The existing service does not run an agent owned by this installer.' }
        @{ name = 'a foreign telegraf service'; service = 'telegraf'; imagePath = '"C:\telegraf\telegraf.exe"'; message = 'Another Telegraf service exists. Migrate or remove it before installing an additional collector.' }
    ) {
        $machine = New-CollectorMachine
        $programDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf'
        if ($service) {
            $machineState = Get-MachineState $machine
            $machineState.services = @{ $service = @{ displayName = $service; status = 'Running'; startType = 'Automatic'; processId = 0 } }
            $machineState.registry = @{ ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $service) = @{ ImagePath = @{ type = 'ExpandString'; value = $imagePath.Replace('<programDir>', $programDir) } } }
            Set-MachineState $machine $machineState
        }
        $statePath = Join-Path $machine.ProgramData 'Brindlecove/telegraf/installation.json'
        if ($savedUrl) {
            New-Item -ItemType Directory -Path (Split-Path $statePath) -Force | Out-Null
            $mode = if ($savedMode) { $savedMode } else { 'enroll' }
            $saved = @{ agent_url = $savedUrl.Replace('<url>', $world.Server.Url); mode = $mode; token = 'bca_Saved1'; instance_id = 'i'; config_url = 'x'; user_agent = 'Telegraf/1.40.1' }
            [System.IO.File]::WriteAllText($statePath, (ConvertTo-Json $saved -Compress))
        }
        $snapshot = { $m = Get-MachineState $machine; ConvertTo-Json @(($m.services ?? @{}), ($m.registry ?? @{}), ($m.tasks ?? @{}), @(Get-CallsBesidesFolderWalks $machine).Count) -Depth 32 }
        $before = & $snapshot
        $stateBefore = if ($savedUrl) { Get-Content -LiteralPath $statePath -Raw } else { $null }

        $result = Invoke-Install $machine

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', "Setup failed: $message", $failureAdvice)
        & $snapshot | Should -Be $before
        if ($savedUrl) { Get-Content -LiteralPath $statePath -Raw | Should -Be $stateBefore } else { Test-Path -LiteralPath $statePath | Should -BeFalse }
        (Get-HttpRequests $world.Server).Count | Should -Be 0
        Assert-NoSecretLeak $machine @($result) @($enrollmentToken, 'bca_Saved1') -Allow $allowTelegraf
    }
}

Describe 'State and lifecycle' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'walks waiting, credential refused and active, then reinstalls over the running service' {
        $machine = New-CollectorMachine
        $token = 'bca_Lifecycle-Token'
        $tokens = @($enrollmentToken, $token)
        $results = [System.Collections.Generic.List[object]]::new()
        $service = { (Get-MachineState $machine).services['brindlecove-telegraf'] }
        $tasks = { @((Get-MachineState $machine).tasks.Keys) }

        # Waiting: installed, stopped, the task retries.
        Set-AgentAnswers $world -Enroll @{ status = 200; json = @{ token = $token; instance_id = 'life-1' } } -Config @{ status = 503; json = @{ code = 'other.code' } }
        $result = Invoke-Install $machine; $results.Add($result)
        $result.ExitCode | Should -Be 0
        $result.Lines[-2] | Should -Be 'Installed; waiting for configuration (HTTP 503). Setup will retry each minute.'
        (& $service).status | Should -Be 'Stopped'
        & $tasks | Should -Be @('Brindlecove-telegraf-activation')
        $stateFile = Join-Path $machine.ProgramData 'Brindlecove/telegraf/installation.json'
        $savedBytes = [System.IO.File]::ReadAllBytes($stateFile)

        # Credential refused: each task run fails, the task stays.
        Set-AgentAnswers $world -Config @{ status = 401; body = 'refused' }
        $result = Invoke-Activation $machine; $results.Add($result)
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Setup failed: The saved agent credential was refused. Repair enrollment before starting this agent.', $failureAdvice)
        (& $service).status | Should -Be 'Stopped'
        & $tasks | Should -Be @('Brindlecove-telegraf-activation')

        # Active: started, the task removed.
        Set-AgentAnswers $world -Config @{ status = 200; body = '[agent]' }
        $result = Invoke-Activation $machine; $results.Add($result)
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', $running, 'Setup finished.')
        (& $service).status | Should -Be 'Running'
        & $tasks | Should -BeNullOrEmpty

        # A reinstallation (the same server in other letters) keeps the identity, uses the cached
        # archive, replaces only its own environment lines, and stops the service until a 200.
        Clear-HttpRequests $world.Server
        $key = $serviceKeyOf.telegraf
        $machineState = Get-MachineState $machine
        $machineState.registry[$key].Environment = @{ type = 'MultiString'; value = @('SITE=north', 'telegraf_controller_token=bca_Stale', 'Brindlecove_Instance_Id=stale', 'LOG_LEVEL=debug') }
        Set-MachineState $machine $machineState
        Set-AgentAnswers $world -Enroll @{ status = 500; body = 'must not be called' } -Config @{ status = 403; body = 'quarantined' }
        $result = Invoke-Install $machine -AgentUrl ($world.AgentUrl.ToUpperInvariant()); $results.Add($result)
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            'Verified the archive checksum.',
            'Keeping the existing machine identity.',
            '[SC] ChangeServiceConfig2 SUCCESS',
            '[SC] ChangeServiceConfig2 SUCCESS',
            'Wrote the removal copy.',
            'Installed; configuration access is blocked. Review approval and quarantine in Fleet > Agents. Setup will retry each minute.',
            'Setup finished.')
        $requests = Get-HttpRequests $world.Server
        @($requests | Where-Object { $_.path -ne '/agent/v1/telegraf/config' }).Count | Should -Be 0
        [System.IO.File]::ReadAllBytes($stateFile) | Should -Be $savedBytes
        (& $service).status | Should -Be 'Stopped'
        & $tasks | Should -Be @('Brindlecove-telegraf-activation')
        (Get-MachineState $machine).registry[$key].Environment.value | Should -Be @('SITE=north', 'LOG_LEVEL=debug', "TELEGRAF_CONTROLLER_TOKEN=$token", 'BRINDLECOVE_INSTANCE_ID=life-1')

        # A 401 on a reinstallation over a running service (an older version) restores its command.
        Set-AgentAnswers $world -Config @{ status = 200; body = '[agent]' }
        $result = Invoke-Activation $machine; $results.Add($result)
        (& $service).status | Should -Be 'Running'
        $older = '"' + (Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.1/telegraf.exe') + '" --service-name brindlecove-telegraf'
        $machineState = Get-MachineState $machine
        $machineState.registry[$key].ImagePath = @{ type = 'ExpandString'; value = $older }
        $machineState.calls = @()
        Set-MachineState $machine $machineState
        Set-AgentAnswers $world -Config @{ status = 401; body = 'refused' }
        $result = Invoke-Install $machine; $results.Add($result)
        $result.ExitCode | Should -Be 1
        $result.Lines[-4..-1] | Should -Be @('Restored the previous service command.', 'Started the brindlecove-telegraf service again.', 'Setup failed: The saved agent credential was refused. Repair enrollment before starting this agent.', $failureAdvice)
        $machineState = Get-MachineState $machine
        $machineState.registry[$key].ImagePath.type | Should -Be 'ExpandString'
        $machineState.registry[$key].ImagePath.value | Should -BeExactly $older
        (& $service).status | Should -Be 'Running'
        @($machineState.calls | Where-Object { $_.command -like 'ServiceController.*' } | ForEach-Object { $_.command }) | Should -Be @('ServiceController.Stop', 'ServiceController.Start')
        Test-Path -LiteralPath $stateFile | Should -BeTrue

        Assert-NoSecretLeak $machine $results.ToArray() $tokens -Allow $allowTelegraf
    }
}

Describe 'Bad enroll answers' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'ends each with its message, leaves no state and no service, and succeeds once the server behaves' {
        $machine = New-CollectorMachine
        $leaked = 'bca_NeverShown7'
        $cases = @(
            @{ answer = @{ status = 200; body = "{`"token`":`"$leaked`",`"instance_id`":" }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 200; json = @(@{ token = $leaked; instance_id = 'i-1' }) }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 200; json = @{ token = 'bcy_Foreign1'; instance_id = 'i-1' } }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 200; json = @{ token = "$leaked`n"; instance_id = 'i-1' } }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 200; json = @{ token = $leaked; instance_id = "i-1`r" } }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 200; json = @{ token = $leaked; instance_id = "i-1`nx" } }; message = 'Invalid enrollment response.' }
            @{ answer = @{ status = 500; body = "server broke near $leaked" }; message = '*500*' }
        )
        $results = [System.Collections.Generic.List[object]]::new()
        $stateFile = Join-Path $machine.ProgramData 'Brindlecove/telegraf/installation.json'
        foreach ($case in $cases) {
            Set-AgentAnswers $world -Enroll $case.answer -Config @{ status = 200; body = '[agent]' }
            $result = Invoke-Install $machine; $results.Add($result)
            $result.ExitCode | Should -Be 1
            $result.Lines[-2] | Should -BeLike ('Setup failed: ' + $case.message)
            $result.Lines[-3] | Should -Be 'Enrolling this machine...'
            Test-Path -LiteralPath $stateFile | Should -BeFalse
            (Get-MachineState $machine).services.Count | Should -Be 0
        }

        Set-AgentAnswers $world -Enroll @{ status = 200; json = @{ token = 'bca_Good-One'; instance_id = 'i-1' } } -Config @{ status = 200; body = '[agent]' }
        $result = Invoke-Install $machine; $results.Add($result)
        $result.ExitCode | Should -Be 0
        $result.Lines[-2] | Should -Be $running
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'
        Assert-NoSecretLeak $machine $results.ToArray() @($enrollmentToken, $leaked, 'bca_Good-One') -Allow $allowTelegraf
    }
}

Describe 'The activation task' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'starts the service through the native setup once the server answers 200' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Enroll @{ status = 200; json = @{ token = 'bca_Task-Token'; instance_id = 'task-1' } } -Config @{ status = 503; body = 'not yet' }
        $install = Invoke-Install $machine
        $install.ExitCode | Should -Be 0
        $task = (Get-MachineState $machine).tasks['Brindlecove-telegraf-activation']
        $removalCopy = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/setup.exe'
        $task.actions[0].Execute | Should -BeExactly $removalCopy
        # The removal copy on this simulated machine is the native build of the setup executable.
        Copy-Item -LiteralPath (Join-Path (Get-NativeBin) 'brindlecove-setup') -Destination $removalCopy -Force

        Set-AgentAnswers $world -Config @{ status = 200; body = '[agent]' }
        Clear-HttpRequests $world.Server
        $run = Invoke-TaskAction $machine 'Brindlecove-telegraf-activation'

        $run.ExitCode | Should -Be 0 -Because ($run.Stdout + $run.Stderr)
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status | Should -Be 'Running'
        $state.tasks.Count | Should -Be 0
        $probe = Get-WorldRequests $world 'GET' '/agent/v1/telegraf/config'
        $probe.Count | Should -Be 1
        $probe[0].headers['Authorization'] | Should -BeExactly 'Bearer bca_Task-Token'
        Assert-NoSecretLeak $machine @($install, $run) @($enrollmentToken, 'bca_Task-Token') -Allow $allowTelegraf
    }
}

Describe 'Failures of module functions and of files' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    # The task scheduler's commands are functions in Windows PowerShell 5.1, whose errors do not
    # stop a run by themselves; the downloaded archive is read through .NET.
    It 'ends the run with the command''s own message when <name>' -TestCases @(
        @{ name = 'the task scheduler refuses the activation task'; agent = 'telegraf'; machineState = @{ taskSchedulerRefuses = $true }; message = { 'Access is denied.' } }
        @{ name = 'another process holds the cached archive'; agent = 'vector'
            machineState = @{ unreadableFiles = @('{data}/vector-0.60.0-amd64.zip') }
            message = { param($p) "The file '$p' cannot be read: The process cannot access the file '$p' because it is being used by another process." } }
    ) {
        $machine = New-CollectorMachine
        $dataDir = Join-Path $machine.ProgramData "Brindlecove/$agent"
        if ($machineState.ContainsKey('unreadableFiles')) {
            # An archive from an earlier run, which a scanner holds open.
            New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
            [System.IO.File]::WriteAllText((Join-Path $dataDir "$agent-0.60.0-amd64.zip"), 'earlier archive')
        }
        $state = Get-MachineState $machine
        foreach ($key in $machineState.Keys) {
            $state[$key] = $machineState[$key]
            if ($state[$key] -is [array]) { $state[$key] = @($state[$key] | ForEach-Object { $_.Replace('{data}', $dataDir) }) }
        }
        Set-MachineState $machine $state
        Set-AgentAnswers $world -Kind $agent -Enroll @{ status = 200; json = @{ token = 'bca_Module-Token'; instance_id = 'm-1' } } -Config @{ status = 200; body = '[agent]' }

        $result = Invoke-Install $machine $agent

        $result.ExitCode | Should -Be 1 -Because ($result.Lines -join "`n")
        $result.Lines[-2..-1] | Should -Be @(('Setup failed: ' + (& $message (Join-Path $dataDir "$agent-0.60.0-amd64.zip"))), $failureAdvice)
        $result.Lines | Should -Not -Contain 'Setup finished.'
        $result.Stderr | Should -BeNullOrEmpty
    }
}

Describe 'A service that hangs in a pending state' {
    BeforeAll {
        # Installed and waiting for its configuration: stopped, the activation task registered.
        $installed = New-CollectorMachine
        Set-AgentAnswers $world -Enroll @{ status = 200; json = @{ token = 'bca_Pending-Token'; instance_id = 'pend-1' } } -Config @{ status = 503; body = 'not yet' }
        $first = Invoke-Install $installed
        $first.ExitCode | Should -Be 0 -Because ($first.Lines -join "`n")
    }
    AfterAll { Remove-TestMachine $installed }
    AfterEach { Remove-TestMachine $machine }

    # The service manager's "start" or "stop" leaves the service pending for good; the run ends
    # within its limit either way, and never waits on the pending service itself.
    It 'ends <name> within its limit' -TestCases @(
        @{ name = 'an activation run whose start stays Start Pending'; action = 'activate'; status = 'Stopped'; service = @{ startsAs = 'StartPending' }; config = 200
            tail = @('Setup failed: The brindlecove-telegraf service did not reach the running state within 30 seconds.'); after = 'StartPending'; task = $true }
        @{ name = 'a reinstallation whose stop stays Stop Pending'; action = 'install'; status = 'Running'; service = @{ stopsAs = 'StopPending' }; config = 200
            tail = @('The brindlecove-telegraf service is still stopping, so it was not started again. Start it once it has stopped.', 'Setup failed: The brindlecove-telegraf service did not stop within 30 seconds.'); after = 'StopPending'; task = $true }
        @{ name = 'a refused reinstallation whose restored service stays Start Pending'; action = 'install'; status = 'Running'; service = @{ startsAs = 'StartPending' }; config = 401
            tail = @('Restored the previous service command.', 'The brindlecove-telegraf service did not start again: The brindlecove-telegraf service did not reach the running state within 30 seconds.', 'Setup failed: The saved agent credential was refused. Repair enrollment before starting this agent.'); after = 'StartPending'; task = $true }
    ) {
        $machine = Copy-TestMachine $installed
        $state = Get-MachineState $machine
        $entry = $state.services['brindlecove-telegraf']
        $entry.status = $status
        foreach ($key in $service.Keys) { $entry[$key] = $service[$key] }
        $state.calls = @()
        Set-MachineState $machine $state
        Set-AgentAnswers $world -Config @{ status = $config; body = '[agent]' }

        # The 30-second limits counted out in pauses that the bench shortens.
        $scaled = @{ BRINDLECOVE_BENCH_TIME_SCALE = '10' }
        if ($action -eq 'activate') { $result = Invoke-Activation $machine -Environment $scaled } else { $result = Invoke-Install $machine -Environment $scaled }

        $result.ExitCode | Should -Be 1 -Because ($result.Lines -join "`n" + $result.Stderr)
        $result.Lines[(-1 - $tail.Count)..-1] | Should -Be (@($tail) + @($failureAdvice))
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status | Should -Be $after
        $state.tasks.Keys -contains 'Brindlecove-telegraf-activation' | Should -Be $task
        $result.Stderr | Should -BeNullOrEmpty
    }
}
