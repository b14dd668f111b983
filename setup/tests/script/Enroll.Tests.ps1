BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'

    # Runs one script run that calls the enroll function for each case in turn; each case has
    # its own agent URL below the fake server, so its own scripted answer.
    function Invoke-EnrollCases {
        param([string]$Agent, [string]$Call, [object[]]$Cases)
        $routes = @{}
        $list = foreach ($case in $Cases) {
            $routes["POST /$($case.name)/agent/v1/$Agent/enroll"] = $case.answer
            [ordered]@{ name = $case.name; agent_url = "$($server.Url)/$($case.name)/" }
        }
        Set-HttpScenario $server @{ routes = $routes }
        $action = @"
foreach (`$case in (ConvertFrom-Json `$env:BENCH_CASES)) {
    `$installerProfile = [pscustomobject]@{ agent_url = `$case.agent_url; enrollment_token = 'bce_EnrollSecret123' }
    try { `$response = $Call; Write-Log (`$case.name + ': accepted ' + `$response.token) } catch { Write-Log (`$case.name + ': ' + `$_.Exception.Message) }
}
"@
        $request = New-InstallRequest $Agent
        return (Invoke-Setup $machine $request (Get-SetupScript -Action $action) @{ BENCH_CASES = (ConvertTo-Json @($list) -Compress) })
    }

    # Each case logged exactly one line "<name>: <outcome>"; `expected` may be a wildcard pattern.
    function Assert-EnrollCases {
        param($Result, [object[]]$Cases)
        $Result.ExitCode | Should -Be 0
        foreach ($case in $Cases) {
            $line = @($Result.Lines | Where-Object { $_.StartsWith($case.name + ': ') })
            $line.Count | Should -Be 1 -Because $case.name
            $actual = $line[0].Substring($case.name.Length + 2)
            if ($case.expected.Contains('*')) { $actual | Should -BeLike $case.expected -Because $case.name } else { $actual | Should -Be $case.expected -Because $case.name }
        }
    }
}

AfterAll { Stop-FakeHttp $server }

Describe 'The enroll call' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
    }
    AfterEach { Remove-TestMachine $machine }

    It 'posts the compact body with the enrollment token to <name>' -TestCases @(
        @{ name = 'a collector'; agent = 'telegraf'; call = 'Invoke-CollectorEnroll $agent $Request.profile ''1.40.2'''; versionField = 'telegraf_version'; version = '1.40.2'; token = 'bca_Collector-Token_1' }
        @{ name = 'Alloy'; agent = 'alloy'; call = 'Invoke-AlloyEnroll $Request.profile ''1.21.3'''; versionField = 'alloy_version'; version = '1.21.3'; token = 'bcy_AlloyToken' }
    ) {
        $answer = @{ status = 200; json = @{ token = $token; instance_id = 'inst-7'; bootstrap = 'logging {}'; flags = @() } }
        Set-HttpScenario $server @{ routes = @{ "POST /base/agent/v1/$agent/enroll" = $answer } }
        $request = New-InstallRequest $agent -AgentUrl "$($server.Url)/base//"
        $action = "Add-Secret `$Request.profile.enrollment_token; `$response = $call; Write-Log ('token ' + `$response.token); Write-Log ('instance ' + `$response.instance_id)"

        $result = Invoke-Setup $machine $request (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'token [redacted]'
        $result.Lines | Should -Contain 'instance inst-7'
        $requests = Get-HttpRequests $server
        $requests.Count | Should -Be 1
        $requests[0].method | Should -Be 'POST'
        $requests[0].path | Should -Be "/base/agent/v1/$agent/enroll"
        $requests[0].headers['Authorization'] | Should -BeExactly 'Bearer bce_EnrollSecret123'
        $requests[0].headers['Accept'] | Should -BeExactly 'application/json'
        $requests[0].headers['Content-Type'] | Should -BeExactly 'application/json'
        $hostName = [System.Net.Dns]::GetHostName()
        $requests[0].body | Should -BeExactly ('{"hostname":"' + $hostName + '","os":"windows","arch":"x86_64","' + $versionField + '":"' + $version + '"}')
    }

    It 'checks a collector enroll response' {
        $cases = @(
            @{ name = 'first-prefix'; answer = @{ json = @{ token = 'bca_abc-DEF_123'; instance_id = 'i-1' } }; expected = 'accepted [redacted]' }
            @{ name = 'second-prefix'; answer = @{ json = @{ token = 'bcc_x'; instance_id = 'i-1' } }; expected = 'accepted [redacted]' }
            @{ name = 'prefix-case'; answer = @{ json = @{ token = 'BCA_x'; instance_id = 'i-1' } }; expected = 'accepted [redacted]' }
            @{ name = 'alloy-prefix'; answer = @{ json = @{ token = 'bcy_x'; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'enrollment-prefix'; answer = @{ json = @{ token = 'bce_x'; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'prefix-only'; answer = @{ json = @{ token = 'bca_'; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'space'; answer = @{ json = @{ token = 'bca_a b'; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'trailing-newline'; answer = @{ json = @{ token = "bca_ab`n"; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'leading-text'; answer = @{ json = @{ token = 'xbca_ab'; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'empty-token'; answer = @{ json = @{ token = ''; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'number-token'; answer = @{ json = @{ token = 42; instance_id = 'i-1' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'empty-instance'; answer = @{ json = @{ token = 'bca_ab'; instance_id = '' } }; expected = 'Invalid enrollment response.' }
            @{ name = 'instance-line-feed'; answer = @{ json = @{ token = 'bca_ab'; instance_id = "i`n2" } }; expected = 'Invalid enrollment response.' }
            @{ name = 'instance-carriage-return'; answer = @{ json = @{ token = 'bca_ab'; instance_id = "i`r2" } }; expected = 'Invalid enrollment response.' }
            @{ name = 'no-token'; answer = @{ json = @{ instance_id = 'i-1' } }; expected = "*'token'*" }
            @{ name = 'no-instance'; answer = @{ json = @{ token = 'bca_ab' } }; expected = "*'instance_id'*" }
            @{ name = 'server-error'; answer = @{ status = 500; body = 'boom' }; expected = '*500*' }
            # Windows PowerShell 5.1's parse error would quote the body, token included.
            @{ name = 'not-json'; answer = @{ status = 200; body = '{"token":"bca_Leaked1","instance_id":"i-1"' }; expected = 'Invalid enrollment response.' }
            @{ name = 'json-array'; answer = @{ json = @(@{ token = 'bca_Leaked1'; instance_id = 'i-1' }) }; expected = 'Invalid enrollment response.' }
        )
        $result = Invoke-EnrollCases 'vector' 'Invoke-CollectorEnroll $agent $installerProfile ''0.60.0''' $cases

        Assert-EnrollCases $result $cases
    }

    It 'checks an Alloy enroll response' {
        $valid = @{ token = 'bcy_Alloy1'; instance_id = 'i-9'; bootstrap = 'remotecfg { }' }
        $with = { param($changes) $answer = $valid.Clone(); foreach ($k in $changes.Keys) { $answer[$k] = $changes[$k] }; @{ json = $answer } }
        $cases = @(
            @{ name = 'no-flags'; answer = (& $with @{ flags = @() }); expected = 'accepted [redacted]' }
            @{ name = 'flags'; answer = (& $with @{ flags = @('--stability.level=public-preview', '--disable-reporting', '--server.http.listen-addr=127.0.0.1') }); expected = 'accepted [redacted]' }
            @{ name = 'flag-forms'; answer = (& $with @{ flags = @('--stability.level=experimental', '--Feature.A-b', '--x=Y_1.z-2') }); expected = 'accepted [redacted]' }
            @{ name = 'collector-prefix'; answer = (& $with @{ token = 'bca_x'; flags = @() }); expected = 'Invalid enrollment response.' }
            @{ name = 'empty-bootstrap'; answer = (& $with @{ bootstrap = ''; flags = @() }); expected = 'Invalid enrollment response.' }
            @{ name = 'flags-not-array'; answer = (& $with @{ flags = '--a' }); expected = 'Invalid enrollment response.' }
            @{ name = 'single-dash'; answer = (& $with @{ flags = @('-a') }); expected = 'Invalid enrollment response.' }
            @{ name = 'digit-first'; answer = (& $with @{ flags = @('--1a') }); expected = 'Invalid enrollment response.' }
            @{ name = 'empty-value'; answer = (& $with @{ flags = @('--a=') }); expected = 'Invalid enrollment response.' }
            @{ name = 'space-in-value'; answer = (& $with @{ flags = @('--a=b c') }); expected = 'Invalid enrollment response.' }
            @{ name = 'number-flag'; answer = (& $with @{ flags = @(5) }); expected = 'Invalid enrollment response.' }
            @{ name = 'nested-array'; answer = (& $with @{ flags = @(, @('--a')) }); expected = 'Invalid enrollment response.' }
            @{ name = 'shell-text'; answer = (& $with @{ flags = @('--config.file=/etc; rm') }); expected = 'Invalid enrollment response.' }
            @{ name = 'split-value'; answer = (& $with @{ flags = @('--x=y z') }); expected = 'Invalid enrollment response.' }
            # U+212A KELVIN SIGN folds to "k" under a culture-aware case-insensitive match.
            @{ name = 'kelvin-name'; answer = (& $with @{ flags = @("--$([char]0x212A)") }); expected = 'Invalid enrollment response.' }
            @{ name = 'kelvin-value'; answer = (& $with @{ flags = @("--a=$([char]0x212A)") }); expected = 'Invalid enrollment response.' }
            @{ name = 'dotless-i'; answer = (& $with @{ flags = @("--$([char]0x0131)") }); expected = 'Invalid enrollment response.' }
            @{ name = 'no-bootstrap'; answer = @{ json = @{ token = 'bcy_a'; instance_id = 'i'; flags = @() } }; expected = "*'bootstrap'*" }
            @{ name = 'no-flags-member'; answer = @{ json = $valid }; expected = "*'flags'*" }
        )
        $result = Invoke-EnrollCases 'alloy' 'Invoke-AlloyEnroll $installerProfile ''1.21.3''' $cases

        Assert-EnrollCases $result $cases
    }
}

Describe 'The configuration probe' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'reports the status of the configuration endpoint and the body of an error' {
        $problem = @{ code = 'config.render_error'; detail = 'line 3: unknown input' }
        Set-HttpScenario $server @{ routes = @{
                'GET /ready/agent/v1/telegraf/config' = @{ status = 200; body = '[agent]' }
                'GET /refused/agent/v1/telegraf/config' = @{ status = 401; body = 'no' }
                'GET /blocked/agent/v1/telegraf/config' = @{ status = 403; body = 'quarantined' }
                'GET /broken/agent/v1/telegraf/config' = @{ status = 503; json = $problem }
                'GET /empty/agent/v1/telegraf/config' = @{ status = 204; body = '' }
                'GET /dropped/agent/v1/telegraf/config' = @{ close = $true }
            } }
        Clear-HttpRequests $server
        $action = @"
foreach (`$name in 'ready', 'refused', 'blocked', 'broken', 'empty', 'dropped') {
    `$probe = Get-ConfigStatus ('$($server.Url)/' + `$name + '/agent/v1/telegraf/config') 'bca_ConfigToken' 'Telegraf/1.40.2'
    `$body = [string]`$probe.Body
    if (`$name -eq 'broken') { `$problem = ConvertFrom-Json `$body; `$body = `$problem.code + ' / ' + `$problem.detail }
    Write-Log (`$name + ' ' + `$probe.Status + ' ' + `$body)
}
`$probe = Get-ConfigStatus 'http://127.0.0.1:9/agent/v1/telegraf/config' 'bca_ConfigToken' 'Telegraf/1.40.2'
Write-Log ('unreachable ' + `$probe.Status)
# Only a missing answer is status 0: a URL that cannot be requested fails the run.
foreach (`$url in 'http://127.0.0.1:99999/agent/v1/telegraf/config', 'ftp://127.0.0.1/agent/v1/telegraf/config') {
    try { `$probe = Get-ConfigStatus `$url 'bca_ConfigToken' 'Telegraf/1.40.2'; Write-Log ('invalid URL gave ' + `$probe.Status) } catch { Write-Log 'invalid URL raised' }
}
"@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Contain 'ready 200 '
        $result.Lines | Should -Contain 'refused 401 no'
        $result.Lines | Should -Contain 'blocked 403 quarantined'
        $result.Lines | Should -Contain 'broken 503 config.render_error / line 3: unknown input'
        $result.Lines | Should -Contain 'empty 0 '
        $result.Lines | Should -Contain 'dropped 0 '
        $result.Lines | Should -Contain 'unreachable 0'
        @($result.Lines | Where-Object { $_ -like 'invalid URL*' }) | Should -Be @('invalid URL raised', 'invalid URL raised')
        $requests = Get-HttpRequests $server
        $requests[0].headers['Authorization'] | Should -BeExactly 'Bearer bca_ConfigToken'
        $requests[0].headers['User-Agent'] | Should -BeExactly 'Telegraf/1.40.2'
    }
}
