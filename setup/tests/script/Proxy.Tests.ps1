BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $world = New-CollectorWorld
    # A forward proxy on loopback with a log of its own.
    $forwardProxy = Start-ForwardProxy
    $proxyUrl = $forwardProxy.Url
    # The requests the proxy was asked for, after the first $Skip.
    function Get-ProxyLog([int]$Skip = 0) { $all = Get-ForwardProxyRequests $forwardProxy; return @($all | Select-Object -Skip $Skip) }
    $enrollmentToken = 'bce_ProxyEnrollSecret1'
    $serviceKeyOf = @{ telegraf = 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf'; vector = 'HKLM:\SYSTEM\CurrentControlSet\Services\vector' }
    $corporate = [ordered]@{ source = 'option'; url = $proxyUrl }
    # Unreachable, but the bench's server is on its bypass list.
    $machineWide = [ordered]@{ bypass = @('<local>', '*.corp.example', '127.0.0.1', '10.*', '[fd00::1]'); source = 'winhttp'; url = 'http://gateway.corp.example:8080' }
    $direct = [ordered]@{ source = 'option'; url = '' }

    # The request as the setup executable writes it: "proxy" only when it found one.
    function New-ProxyRequest {
        param([string]$Agent, $Proxy, [string]$AgentUrl = $world.AgentUrl)
        $request = New-InstallRequest $Agent -AgentUrl $AgentUrl -Token $enrollmentToken
        if ($null -ne $Proxy) { $request['proxy'] = $Proxy }
        return $request
    }
    function Invoke-ProxyInstall {
        param($Machine, [string]$Agent, $Proxy, [hashtable]$Environment = @{})
        return (Invoke-Setup $Machine (New-ProxyRequest $Agent $Proxy) (Get-SetupScript -Catalog $world.Catalog) $Environment)
    }
    function Get-SavedProxy {
        param($Machine, [string]$Agent)
        $path = Join-Path $Machine.ProgramData "Brindlecove/$Agent/installation.json"
        return (Get-Content -LiteralPath $path -Raw | ConvertFrom-Json -AsHashtable).proxy
    }
    function Get-EnvironmentLines {
        param($Machine, [string]$Agent)
        $key = (Get-MachineState $Machine).registry[$serviceKeyOf[$Agent]]
        if ($null -eq $key -or -not $key.Contains('Environment')) { return @() }
        return @($key.Environment.value)
    }
}

AfterAll {
    Remove-CollectorWorld $world
    Stop-ForwardProxy $forwardProxy
}

Describe 'The collectors behind a proxy' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'gives Telegraf the proxy of the command line, replaces it on reinstallation and drops it for none' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 200; json = @{ token = 'bcc_ProxyTelegraf-1'; instance_id = 'inst-p1' } } -Config @{ status = 200; body = '[agent]' }

        $before = @(Get-ProxyLog).Count
        $first = Invoke-ProxyInstall $machine telegraf $corporate
        $first.ExitCode | Should -Be 0 -Because ($first.Lines -join "`n")
        # The download and the configuration probe went through the proxy.
        $through = @(Get-ProxyLog $before)
        $through | Should -Contain ('POST ' + $world.Server.Url + '/agent/v1/telegraf/enroll')
        $through | Should -Contain ('GET ' + $world.Server.Url + '/agent/v1/telegraf/config')
        @($through | Where-Object { $_ -like 'GET *telegraf*.zip' }).Count | Should -BeGreaterThan 0
        Get-ForwardProxyLogText $forwardProxy | Should -Not -Match 'bce_|bcc_'
        $first.Lines | Should -Contain ('Connecting through the proxy ' + $proxyUrl + ' (option).')
        # The choice comes before the first download.
        [array]::IndexOf($first.Lines, ('Connecting through the proxy ' + $proxyUrl + ' (option).')) | Should -BeLessThan ([array]::IndexOf($first.Lines, 'Downloading telegraf 1.40.2...'))
        Get-EnvironmentLines $machine telegraf | Should -Be @('TELEGRAF_CONTROLLER_TOKEN=bcc_ProxyTelegraf-1', 'BRINDLECOVE_INSTANCE_ID=inst-p1',
            ('HTTPS_PROXY=' + $proxyUrl), ('HTTP_PROXY=' + $proxyUrl))
        $saved = Get-SavedProxy $machine telegraf
        $saved.source | Should -BeExactly 'option'
        $saved.url | Should -BeExactly $proxyUrl
        @($saved.bypass).Count | Should -Be 0

        # Another administrator's variable stays through every change.
        $state = Get-MachineState $machine
        $state.registry[$serviceKeyOf.telegraf].Environment.value = @('SITE=north') + @($state.registry[$serviceKeyOf.telegraf].Environment.value)
        Set-MachineState $machine $state

        $second = Invoke-ProxyInstall $machine telegraf $machineWide
        $second.ExitCode | Should -Be 0 -Because ($second.Lines -join "`n")
        Get-EnvironmentLines $machine telegraf | Should -Be @('SITE=north', 'TELEGRAF_CONTROLLER_TOKEN=bcc_ProxyTelegraf-1', 'BRINDLECOVE_INSTANCE_ID=inst-p1',
            'HTTPS_PROXY=http://gateway.corp.example:8080', 'HTTP_PROXY=http://gateway.corp.example:8080', 'NO_PROXY=.corp.example,127.0.0.1,[fd00::1]')
        (Get-SavedProxy $machine telegraf).url | Should -BeExactly 'http://gateway.corp.example:8080'
        (Get-SavedProxy $machine telegraf).bypass | Should -Be @('<local>', '*.corp.example', '127.0.0.1', '10.*', '[fd00::1]')

        $third = Invoke-ProxyInstall $machine telegraf $direct
        $third.ExitCode | Should -Be 0 -Because ($third.Lines -join "`n")
        $third.Lines | Should -Contain 'Connecting directly, without a proxy, as the command line asks.'
        Get-EnvironmentLines $machine telegraf | Should -Be @('SITE=north', 'TELEGRAF_CONTROLLER_TOKEN=bcc_ProxyTelegraf-1', 'BRINDLECOVE_INSTANCE_ID=inst-p1')
        (Get-SavedProxy $machine telegraf).url | Should -BeExactly ''
        # The identity was never spent again.
        (Get-WorldRequests $world 'POST' '/agent/v1/telegraf/enroll').Count | Should -Be 1
        Assert-NoSecretLeak $machine @($first, $second, $third) @($enrollmentToken, 'bcc_ProxyTelegraf-1') -Allow @('DataDir', "Value:$($serviceKeyOf.telegraf)\Environment")
    }

    It 'translates the WinHTTP bypass list for Vector and says what it cannot express' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Kind vector -Enroll @{ status = 200; json = @{ token = 'bca_ProxyVector2'; instance_id = 'vec-p2' } } -Config @{ status = 200; body = 'sources = {}' }

        $result = Invoke-ProxyInstall $machine vector $machineWide

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Contain 'Connecting through the proxy http://gateway.corp.example:8080 (winhttp).'
        $result.Lines | Should -Contain 'The proxy bypass entry <local> has no equivalent for the agent; its requests there go through the proxy.'
        $result.Lines | Should -Contain 'The proxy bypass entry 10.* has no equivalent for the agent; its requests there go through the proxy.'
        Get-EnvironmentLines $machine vector | Should -Be @('HTTPS_PROXY=http://gateway.corp.example:8080', 'HTTP_PROXY=http://gateway.corp.example:8080', 'NO_PROXY=.corp.example,127.0.0.1,[fd00::1]')
        (Get-MachineState $machine).registry[$serviceKeyOf.vector].Environment.type | Should -Be 'MultiString'
    }

    It 'keeps the environment of a collector without a proxy as it was' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Kind vector -Enroll @{ status = 200; json = @{ token = 'bca_ProxyVector3'; instance_id = 'vec-p3' } } -Config @{ status = 200; body = 'sources = {}' }

        $result = Invoke-ProxyInstall $machine vector $null

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        @($result.Lines | Where-Object { $_ -like 'Connecting*' }) | Should -BeNullOrEmpty
        (Get-MachineState $machine).registry[$serviceKeyOf.vector].Contains('Environment') | Should -BeFalse
        (Get-SavedProxy $machine vector).source | Should -BeExactly 'none'
    }

    It 'saves the installing account''s own proxy as it resolves for the server and the archives, for the tasks as SYSTEM' {
        # The administrator's proxy takes the archives and lets the server, by its name, go direct;
        # SYSTEM's own proxy is none.
        $machine = New-CollectorMachine @{ accountProxies = @{ Administrator = @{ url = $proxyUrl; bypass = @('localhost') } } }
        $agentUrl = 'http://localhost:' + $world.Server.Port + '/'
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 200; json = @{ token = 'bcc_ProxyTelegraf-6'; instance_id = 'inst-p6' } } -Config @{ status = 503; body = 'warming up' }
        $before = @(Get-ProxyLog).Count

        $install = Invoke-Setup $machine (New-ProxyRequest telegraf $null $agentUrl) (Get-SetupScript -Catalog $world.Catalog)

        $install.ExitCode | Should -Be 0 -Because ($install.Lines -join "`n")
        $install.Lines | Should -Contain ('Connecting through the proxy ' + $proxyUrl + ' (system).')
        $through = @(Get-ProxyLog $before)
        @($through | Where-Object { $_ -like 'GET *telegraf*.zip' }).Count | Should -BeGreaterThan 0
        @($through | Where-Object { $_ -like '*/agent/v1/*' }) | Should -BeNullOrEmpty
        (Get-WorldRequests $world 'POST' '/agent/v1/telegraf/enroll').Count | Should -Be 1
        $saved = Get-SavedProxy $machine telegraf
        $saved.source | Should -BeExactly 'system'
        $saved.url | Should -BeExactly $proxyUrl
        @($saved.bypass) | Should -Be @('localhost')
        Get-EnvironmentLines $machine telegraf | Should -Be @('TELEGRAF_CONTROLLER_TOKEN=bcc_ProxyTelegraf-6', 'BRINDLECOVE_INSTANCE_ID=inst-p6',
            ('HTTPS_PROXY=' + $proxyUrl), ('HTTP_PROXY=' + $proxyUrl), 'NO_PROXY=localhost')

        Set-AgentAnswers $world -Kind telegraf -Config @{ status = 200; body = '[agent]' }
        Clear-HttpRequests $world.Server
        $activation = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $world.Catalog) @{ BRINDLECOVE_FAKE_IDENTITY = 'SYSTEM' }

        $activation.ExitCode | Should -Be 0 -Because ($activation.Lines -join "`n")
        $activation.Lines | Should -Contain ('Connecting through the proxy ' + $proxyUrl + ' (saved at installation).')
        (Get-WorldRequests $world 'GET' '/agent/v1/telegraf/config').Count | Should -Be 1
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'
        (Get-SavedProxy $machine telegraf).url | Should -BeExactly $proxyUrl
    }

    It 'activates through the saved proxy, and a state from before the choice activates as before' {
        $machine = New-CollectorMachine
        Set-AgentAnswers $world -Kind telegraf -Enroll @{ status = 200; json = @{ token = 'bcc_ProxyTelegraf-4'; instance_id = 'inst-p4' } } -Config @{ status = 503; body = 'warming up' }
        (Invoke-ProxyInstall $machine telegraf $corporate).ExitCode | Should -Be 0
        Set-AgentAnswers $world -Kind telegraf -Config @{ status = 200; body = '[agent]' }

        $before = @(Get-ProxyLog).Count
        $activation = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $world.Catalog)

        $activation.ExitCode | Should -Be 0 -Because ($activation.Lines -join "`n")
        @(Get-ProxyLog $before) | Should -Be @('GET ' + $world.Server.Url + '/agent/v1/telegraf/config')
        $activation.Lines | Should -Contain ('Connecting through the proxy ' + $proxyUrl + ' (saved at installation).')
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'

        # With the proxy gone, the saved choice still holds: no answer, the service stays stopped.
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status = 'Stopped'
        Set-MachineState $machine $state
        Stop-ForwardProxy $forwardProxy -KeepLog
        $cut = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $world.Catalog)
        $cut.ExitCode | Should -Be 0 -Because ($cut.Lines -join "`n")
        $cut.Lines | Should -Contain 'Installed; waiting for configuration (HTTP 0). Setup will retry each minute.'
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Stopped'

        # A state from before the choice goes the account's way, here direct.
        $statePath = Join-Path $machine.ProgramData 'Brindlecove/telegraf/installation.json'
        $older = Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json -AsHashtable
        $older.Remove('proxy')
        [System.IO.File]::WriteAllText($statePath, ($older | ConvertTo-Json -Compress))

        $again = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $world.Catalog)
        $again.ExitCode | Should -Be 0 -Because ($again.Lines -join "`n")
        @($again.Lines | Where-Object { $_ -like 'Connecting*' }) | Should -BeNullOrEmpty
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'
    }
}

Describe 'Alloy and Elastic Agent behind a proxy' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'puts the proxy into Alloy''s remotecfg block, replaces it on reinstallation and removes it for none' {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        # The server's bootstrap with a nested block and a brace inside a string.
        $bootstrap = "logging {`n  level = `"info`"`n}`n`nremotecfg {`n  url = `"https://fleet.example/alloy`"`n  id = `"{instance}`"`n  basic_auth {`n    username = `"a`"`n  }`n  proxy_from_environment = true`n}`n"
        $routes = @{}
        foreach ($key in $world.ArchiveRoutes.Keys) { $routes[$key] = $world.ArchiveRoutes[$key] }
        $routes['POST /agent/v1/alloy/enroll'] = @{ status = 200; json = @{ token = 'bcy_ProxyAlloy-5'; instance_id = 'alloy-p5'; bootstrap = $bootstrap; flags = @() } }
        Set-HttpScenario $world.Server @{ routes = $routes }
        $bootstrapPath = Join-Path $machine.ProgramData 'Brindlecove/alloy/brindlecove.alloy'

        $first = Invoke-ProxyInstall $machine alloy $machineWide
        $first.ExitCode | Should -Be 0 -Because ($first.Lines -join "`n")
        [System.IO.File]::ReadAllText($bootstrapPath) | Should -BeExactly ("logging {`n  level = `"info`"`n}`n`nremotecfg {`n" +
            "  proxy_url = `"http://gateway.corp.example:8080`"`n  no_proxy = `".corp.example,127.0.0.1,[fd00::1]`"`n" +
            "  url = `"https://fleet.example/alloy`"`n  id = `"{instance}`"`n  basic_auth {`n    username = `"a`"`n  }`n}`n")

        $second = Invoke-ProxyInstall $machine alloy $corporate
        $second.ExitCode | Should -Be 0 -Because ($second.Lines -join "`n")
        [System.IO.File]::ReadAllText($bootstrapPath) | Should -BeExactly ("logging {`n  level = `"info`"`n}`n`nremotecfg {`n" +
            "  proxy_url = `"$proxyUrl`"`n" +
            "  url = `"https://fleet.example/alloy`"`n  id = `"{instance}`"`n  basic_auth {`n    username = `"a`"`n  }`n}`n")
        (Get-SavedProxy $machine alloy).url | Should -BeExactly $proxyUrl

        $third = Invoke-ProxyInstall $machine alloy $direct
        $third.ExitCode | Should -Be 0 -Because ($third.Lines -join "`n")
        [System.IO.File]::ReadAllText($bootstrapPath) | Should -BeExactly ("logging {`n  level = `"info`"`n}`n`nremotecfg {`n" +
            "  url = `"https://fleet.example/alloy`"`n  id = `"{instance}`"`n  basic_auth {`n    username = `"a`"`n  }`n}`n")
        (Get-WorldRequests $world 'POST' '/agent/v1/alloy/enroll').Count | Should -Be 1
    }

    It 'hands Elastic Agent the proxy at install, before --insecure' {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }

        $result = Invoke-ProxyInstall $machine elastic-agent $machineWide

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Contain 'Elastic Agent takes no proxy bypass list; it sends every request through the proxy.'
        $call = @((Get-MachineState $machine).calls | Where-Object { $_.command -like '*elastic-agent.exe' })
        $call.Count | Should -Be 1
        $call[0].arguments | Should -Be @('install', '--non-interactive', '--url', $world.AgentUrl, '--enrollment-token', $enrollmentToken,
            '--proxy-url', 'http://gateway.corp.example:8080', '--insecure')
        (Get-SavedProxy $machine elastic-agent).source | Should -BeExactly 'winhttp'
    }
}

# The test's server is what a real one is: HTTPS under a name (mapped to 127.0.0.1 by the suite's
# private hosts file, for the script and the proxy alike), behind Debian's tinyproxy.
Describe 'Through a real proxy to a server under a name' -Skip:([string]::IsNullOrEmpty($env:BRINDLECOVE_TEST_HOSTS)) {
    BeforeAll {
        $certificates = New-TestCertificates 'brindlecove.test'
        # The script's runs trust the test's authority, as a machine trusts its estate's own.
        $savedCertificateFile = $env:SSL_CERT_FILE
        $env:SSL_CERT_FILE = $certificates.Authority
        $named = New-CollectorWorld -Tls $certificates
        $tunnel = 'CONNECT brindlecove.test:' + $named.Server.Port
        $gateway = Start-ForwardProxy
        $viaGateway = [ordered]@{ source = 'option'; url = $gateway.Url }
        function Get-GatewayRequests([int]$Skip = 0) { $all = Get-ForwardProxyRequests $gateway; return @($all | Select-Object -Skip $Skip) }
        function Get-ServerRequests { $all = Get-HttpRequests $named.Server; return @($all | ForEach-Object { $_.method + ' ' + $_.path }) }
        # The listener's answers for a kind, beside the archives.
        function Set-NamedAnswers([hashtable]$Answers) {
            $routes = @{}
            foreach ($key in $named.ArchiveRoutes.Keys) { $routes[$key] = $named.ArchiveRoutes[$key] }
            foreach ($key in $Answers.Keys) { $routes[$key] = $Answers[$key] }
            Set-HttpScenario $named.Server @{ routes = $routes }
        }
        function Invoke-NamedInstall($Machine, [string]$Kind) {
            $request = New-InstallRequest $Kind -AgentUrl $named.AgentUrl -Token $enrollmentToken
            $request['proxy'] = $viaGateway
            return (Invoke-Setup $Machine $request (Get-SetupScript -Catalog $named.Catalog))
        }
    }

    AfterAll {
        Stop-ForwardProxy $gateway
        Remove-CollectorWorld $named
        Remove-Item -LiteralPath $certificates.Dir -Recurse -Force -ErrorAction SilentlyContinue
        $env:SSL_CERT_FILE = $savedCertificateFile
    }

    BeforeEach { Clear-HttpRequests $named.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'installs <kind> with every request to the server in a tunnel of the proxy' -TestCases @(
        @{ kind = 'telegraf'; answers = @{ 'POST /agent/v1/telegraf/enroll' = @{ status = 200; json = @{ token = 'bcc_NamedTelegraf1'; instance_id = 'n-1' } }; 'GET /agent/v1/telegraf/config' = @{ status = 200; body = '[agent]' } }
           requests = @('POST /agent/v1/telegraf/enroll', 'GET /agent/v1/telegraf/config') }
        @{ kind = 'vector'; answers = @{ 'POST /agent/v1/vector/enroll' = @{ status = 200; json = @{ token = 'bca_NamedVector2'; instance_id = 'n-2' } }; 'GET /agent/v1/vector/config' = @{ status = 200; body = 'sources = {}' } }
           requests = @('POST /agent/v1/vector/enroll', 'GET /agent/v1/vector/config') }
        @{ kind = 'alloy'; answers = @{ 'POST /agent/v1/alloy/enroll' = @{ status = 200; json = @{ token = 'bcy_NamedAlloy3'; instance_id = 'n-3'; bootstrap = "remotecfg {`n  url = `"https://brindlecove.test/alloy`"`n}`n"; flags = @() } } }
           requests = @('POST /agent/v1/alloy/enroll') }
        @{ kind = 'elastic-agent'; answers = @{}; requests = @() }
    ) {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        Set-NamedAnswers $answers
        $before = (Get-GatewayRequests).Count

        $result = Invoke-NamedInstall $machine $kind

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $served = Get-ServerRequests
        foreach ($expected in $requests) { $served | Should -Contain $expected }
        @($served | Where-Object { $_ -like 'GET /archives/*' }).Count | Should -BeGreaterThan 0
        # The proxy saw tunnels to the server and nothing else; the tokens stayed inside them.
        $through = Get-GatewayRequests $before
        $through | Should -Contain $tunnel
        @($through | Where-Object { $_ -ne $tunnel }) | Should -BeNullOrEmpty
        Get-ForwardProxyLogText $gateway | Should -Not -Match 'bce_|bca_|bcc_|bcy_'
        # The agent gets the same proxy in its own form.
        $state = Get-MachineState $machine
        switch ($kind) {
            'telegraf' { @($state.registry[$serviceKeyOf.telegraf].Environment.value) | Should -Contain ('HTTPS_PROXY=' + $gateway.Url) }
            'vector' { @($state.registry[$serviceKeyOf.vector].Environment.value) | Should -Contain ('HTTPS_PROXY=' + $gateway.Url) }
            'alloy' { [System.IO.File]::ReadAllText((Join-Path $machine.ProgramData 'Brindlecove/alloy/brindlecove.alloy')) | Should -Match ([regex]::Escape("proxy_url = `"$($gateway.Url)`"")) }
            'elastic-agent' {
                $call = @($state.calls | Where-Object { $_.command -like '*elastic-agent.exe' })
                $call[0].arguments | Should -Contain '--proxy-url'
                $call[0].arguments[[array]::IndexOf($call[0].arguments, '--proxy-url') + 1] | Should -BeExactly $gateway.Url
            }
        }
    }

    It 'activates later through the saved proxy, and reaches nothing with the proxy stopped' {
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
        Set-NamedAnswers @{ 'POST /agent/v1/telegraf/enroll' = @{ status = 200; json = @{ token = 'bcc_NamedTelegraf4'; instance_id = 'n-4' } }; 'GET /agent/v1/telegraf/config' = @{ status = 503; body = 'warming up' } }
        (Invoke-NamedInstall $machine 'telegraf').ExitCode | Should -Be 0
        Set-NamedAnswers @{ 'GET /agent/v1/telegraf/config' = @{ status = 200; body = '[agent]' } }
        Clear-HttpRequests $named.Server
        $before = (Get-GatewayRequests).Count

        # The scheduled task's run: the request names no proxy; the saved choice does.
        $activation = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $named.Catalog)

        $activation.ExitCode | Should -Be 0 -Because ($activation.Lines -join "`n")
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Running'
        Get-GatewayRequests $before | Should -Be @($tunnel)
        Get-ServerRequests | Should -Be @('GET /agent/v1/telegraf/config')

        # The name resolves here: a run that went direct would reach the server.
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status = 'Stopped'
        Set-MachineState $machine $state
        Stop-ForwardProxy $gateway -KeepLog
        Clear-HttpRequests $named.Server
        $cut = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $named.Catalog)
        $cut.ExitCode | Should -Be 0 -Because ($cut.Lines -join "`n")
        $cut.Lines | Should -Contain 'Installed; waiting for configuration (HTTP 0). Setup will retry each minute.'
        Get-ServerRequests | Should -BeNullOrEmpty
        (Get-MachineState $machine).services['brindlecove-telegraf'].status | Should -Be 'Stopped'
    }
}
