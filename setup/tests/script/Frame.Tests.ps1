BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
}

Describe 'Request checks and dispatch' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'fails an unknown agent kind before anything is created: <name>' -TestCases @(
        @{ name = 'unknown name'; agent = 'collectd' }
        @{ name = 'kind names are case-sensitive'; agent = 'Telegraf' }
        @{ name = 'not a string'; agent = 5 }
    ) {
        $result = Invoke-Setup $machine ([ordered]@{ action = 'install'; agent = $agent })
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Setup failed: Unknown agent kind.', $failureAdvice)
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
        (Get-MachineState $machine).mutexes | Should -BeNullOrEmpty
    }

    It 'fails an unknown action after the banner, with the lock taken and released' {
        $result = Invoke-Setup $machine ([ordered]@{ action = 'explode'; agent = 'vector' })
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'Setup failed: Unknown setup operation.', $failureAdvice)
        $state = Get-MachineState $machine
        $state.mutexes.name | Should -Be 'Global\Brindlecove-Setup-vector'
        $state.mutexes.initiallyOwned | Should -BeFalse
    }

    It 'fails a request without the member that its action reads: <action>' -TestCases @(
        @{ action = 'install'; member = 'profile' }
        @{ action = 'uninstall'; member = 'purge' }
    ) {
        $result = Invoke-Setup $machine ([ordered]@{ action = $action; agent = 'telegraf' })
        $result.ExitCode | Should -Be 1
        $result.Lines[0] | Should -Be 'Telegraf setup for Windows amd64.'
        $result.Lines[1] | Should -Match "^Setup failed: .*'$member'"
        $result.Lines[2] | Should -Be $failureAdvice
    }

    It 'takes the watch path without banner, lock or directories' {
        $result = Invoke-Setup $machine ([ordered]@{ action = 'watch'; agent = 'vector' })
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
        (Get-MachineState $machine).mutexes | Should -BeNullOrEmpty
    }

    It 'protects the data directories and creates the program directory on a run that succeeds' {
        $script = Get-SetupScript -Action 'Write-Log ''dispatched'''
        $result = Invoke-Setup $machine (New-InstallRequest 'elastic-agent') -Script $script
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Elastic Agent setup for Windows amd64.', 'dispatched', 'Setup finished.')
        $security = (Get-MachineState $machine).security
        # Owner Administrators, the protected DACL; the group is not touched.
        $sddl = '^O:BA(G:[A-Z]+)?D:PAI\(A;OICI;FA;;;SY\)\(A;OICI;FA;;;BA\)$'
        $security[(Join-Path $machine.ProgramData 'Brindlecove')] | Should -Match $sddl
        $security[(Join-Path $machine.ProgramData 'Brindlecove/elastic-agent')] | Should -Match $sddl
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlecove/elastic-agent') -PathType Container | Should -BeTrue
        @($security.Keys | Where-Object { $_ -like ($machine.ProgramFiles + '*') }).Count | Should -Be 0
    }
}

Describe 'Reparse points on the data path' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'refuses a symbolic link at <name> before anything is written' -TestCases @(
        @{ name = 'the data directory'; link = 'ProgramData/Brindlecove/telegraf'; real = @('ProgramData/Brindlecove') }
        @{ name = 'the root data directory'; link = 'ProgramData/Brindlecove'; real = @() }
        @{ name = 'a parent of ProgramData'; link = 'linked'; real = @(); programData = 'linked/ProgramData' }
    ) {
        $elsewhere = Join-Path $machine.Root 'elsewhere'
        New-Item -ItemType Directory -Path $elsewhere | Out-Null
        foreach ($r in $real) { New-Item -ItemType Directory -Path (Join-Path $machine.Root $r) -Force | Out-Null }
        if ($programData) {
            New-Item -ItemType Directory -Path (Join-Path $elsewhere 'ProgramData') | Out-Null
            $machine.ProgramData = Join-Path $machine.Root $programData
        }
        New-Item -ItemType SymbolicLink -Path (Join-Path $machine.Root $link) -Target $elsewhere | Out-Null

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') -Script (Get-SetupScript -Action 'Write-Log ''dispatched''')

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Setup failed: Setup paths must not contain junctions or symbolic links.', $failureAdvice)
        @(Get-ChildItem -LiteralPath $elsewhere -Recurse -Force | Where-Object { -not $_.PSIsContainer }).Count | Should -Be 0
        (Get-MachineState $machine).security.Count | Should -Be 0
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles 'Brindlecove') | Should -BeFalse
    }
}

Describe 'Log redaction and native programs' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'redacts every secret in log lines, native output and error messages' {
        Set-MachineState $machine @{
            programs = @{
                'leaky.exe' = @{ exitCode = 0; stdout = @('out bce_EnrollSecret123 done', 'plain'); stderr = @('err bca_AgentSecret9') }
                'failing.exe' = @{ exitCode = 7; stdout = @('failing bca_AgentSecret9') }
            }
        }
        $action = @'
Add-Secret ([string]$Request.profile.enrollment_token)
Add-Secret ''
Add-Secret 'bca_AgentSecret9'
Write-Log 'line with bce_EnrollSecret123 and bca_AgentSecret9'
Invoke-Checked 'leaky.exe' @('--token', 'bce_EnrollSecret123')
try { Invoke-Checked 'failing.exe' @() } catch { Write-Log ('caught: ' + $_.Exception.Message) }
throw 'the server refused bce_EnrollSecret123'
'@
        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') -Script (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 1
        $result.Stdout | Should -Not -Match 'bce_EnrollSecret123|bca_AgentSecret9'
        $result.Lines | Should -Contain 'line with [redacted] and [redacted]'
        $result.Lines | Should -Contain 'out [redacted] done'
        $result.Lines | Should -Contain 'plain'
        $result.Lines | Should -Contain 'err [redacted]'
        $result.Lines | Should -Contain 'failing [redacted]'
        $result.Lines | Should -Contain 'caught: A required operation failed (exit 7).'
        $result.Lines[-2] | Should -Be 'Setup failed: the server refused [redacted]'
        $calls = @((Get-MachineState $machine).calls)
        $calls[0].command | Should -Be 'leaky.exe'
        $calls[0].arguments | Should -Be @('--token', 'bce_EnrollSecret123')
    }

    It 'leaves text unchanged for an empty entry in the secrets list' {
        $action = @'
$secrets.Add('')
Write-Log 'nothing to hide'
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action $action)
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'nothing to hide', 'Setup finished.')
    }

    It 'fails the run with the exit code of a native program' {
        Set-MachineState $machine @{ programs = @{ 'tool.exe' = @{ exitCode = 1060; stderr = @('it broke') } } }
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action 'Invoke-Checked ''tool.exe'' @(''a'')')
        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'it broke', 'Setup failed: A required operation failed (exit 1060).', $failureAdvice)
    }
}

Describe 'State file' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'writes compact JSON without byte-order mark through a temporary file, and reads the token back as a secret' {
        $action = @'
Save-State ([ordered]@{ agent_url = 'https://brindlecove.example//'; mode = 'enroll'; token = 'bca_StateToken1'; instance_id = 'i-42'; flags = @('--a.b=c'); nested = @{ deep = @{ deeper = 'x' } } })
$state = Read-State
Write-Log ('token: ' + $state.token)
Write-Log ('mode: ' + $state.mode)
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script (Get-SetupScript -Action $action)
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'token: [redacted]'
        $result.Lines | Should -Contain 'mode: enroll'
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/telegraf'
        $bytes = [System.IO.File]::ReadAllBytes((Join-Path $dataDir 'installation.json'))
        $expected = '{"agent_url":"https://brindlecove.example//","mode":"enroll","token":"bca_StateToken1","instance_id":"i-42","flags":["--a.b=c"],"nested":{"deep":{"deeper":"x"}}}'
        [System.Text.Encoding]::UTF8.GetString($bytes) | Should -BeExactly $expected
        $bytes[0] | Should -Be ([byte][char]'{')
        # No temporary file stays; the activation run's log and its repeat count are the others.
        @(Get-ChildItem -LiteralPath $dataDir -Force | ForEach-Object Name | Sort-Object) | Should -Be @('installation.json', 'setup.log', 'setup.log.repeat')
    }

    It 'adds nothing to the secrets list for a state without a token, and returns nothing without a state' {
        $action = @'
$before = Read-State
Write-Log ('absent: ' + ($null -eq $before))
Save-State ([ordered]@{ agent_url = 'https://x.example/'; mode = 'enroll' })
$state = Read-State
Write-Log ('secrets: ' + $secrets.Count + ' url: ' + $state.agent_url)
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) -Script (Get-SetupScript -Action $action)
        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'absent: True'
        $result.Lines | Should -Contain 'secrets: 0 url: https://x.example/'
    }
}

Describe 'Web settings of the process' {
    AfterEach { Remove-TestMachine $machine }

    It 'keeps a process default of <default> as <expected>, and gives the system proxy the machine credentials' -TestCases @(
        @{ default = 'SystemDefault'; expected = 'SystemDefault' }
        @{ default = 'Tls, Tls11'; expected = 'Tls, Tls11, Tls12' }
        @{ default = 'Tls12, Tls13'; expected = 'Tls12, Tls13' }
    ) {
        $machine = New-TestMachine @{ securityProtocol = $default }
        $action = @'
Write-Log ('protocols: ' + [Net.ServicePointManager]::SecurityProtocol)
Write-Log ('proxy credentials: ' + [object]::ReferenceEquals([System.Net.WebRequest]::DefaultWebProxy.Credentials, [System.Net.CredentialCache]::DefaultNetworkCredentials))
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script (Get-SetupScript -Action $action)
        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join ' | ')
        $result.Lines | Should -Contain ('protocols: ' + $expected)
        $result.Lines | Should -Contain 'proxy credentials: True'
    }
}

Describe 'State file replaced' {
    BeforeAll {
        $old = '{"agent_url":"https://x.example/","mode":"enroll","instance_id":"old"}'
        $new = '{"agent_url":"https://x.example/","mode":"enroll","instance_id":"new"}'
        $saveTwice = @'
Save-State ([ordered]@{ agent_url = 'https://x.example/'; mode = 'enroll'; instance_id = 'old' })
Write-Log 'saved once'
Save-State ([ordered]@{ agent_url = 'https://x.example/'; mode = 'enroll'; instance_id = 'new' })
'@
        function Set-Fault($Machine, [string]$Name, $Value) {
            $machineState = Get-MachineState $Machine
            if ($null -eq $Value) { $machineState.Remove($Name) } else { $machineState[$Name] = $Value }
            Set-MachineState $Machine $machineState
        }
    }
    BeforeEach {
        $machine = New-TestMachine
        $statePath = Join-Path $machine.ProgramData 'Brindlecove/alloy/installation.json'
    }
    AfterEach { Remove-TestMachine $machine }

    It 'keeps the old state file whole when the power fails while it is replaced' {
        # The moment at which a replacement that deletes first would leave no state file at all.
        Set-Fault $machine 'powerCut' $statePath

        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) -Script (Get-SetupScript -Action $saveTwice)

        # The power went while the second state was put in place: the run never ended.
        $result.Lines | Should -Contain 'saved once'
        $result.Lines | Should -Not -Contain 'Setup finished.'
        $result.ExitCode | Should -Not -BeIn @(0, 1)
        Test-Path -LiteralPath $statePath | Should -BeTrue
        [System.IO.File]::ReadAllText($statePath) | Should -BeExactly $old

        Set-Fault $machine 'powerCut' $null
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) -Script (Get-SetupScript -Action $saveTwice)

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join ' | ')
        [System.IO.File]::ReadAllText($statePath) | Should -BeExactly $new
    }

    It 'reports a replacement that fails with <code>, with the old text in place and nothing beside it' -TestCases @(
        @{ code = 1175; text = 'Unable to remove the file to be replaced.' }
        @{ code = 1176; text = 'Unable to move the replacement file to the file to be replaced. The file to be replaced has retained its original name.' }
        @{ code = 1177; text = 'Unable to move the replacement file to the file to be replaced. The file to be replaced has been renamed using the backup name.' }
    ) {
        Set-Fault $machine 'replaceFails' @{ $statePath = $code }

        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'alloy' }) -Script (Get-SetupScript -Action $saveTwice)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2..-1] | Should -Be @(('Setup failed: Exception calling "Replace" with "2" argument(s): "' + $text + '"'), $failureAdvice)
        Test-Path -LiteralPath $statePath | Should -BeTrue
        [System.IO.File]::ReadAllText($statePath) | Should -BeExactly $old
        # Neither the new text nor the old file is left beside it.
        @(Get-ChildItem -LiteralPath (Split-Path $statePath) -Force | Where-Object { $_.Name -like 'installation.json*' } | ForEach-Object Name) | Should -Be @('installation.json')
    }
}

Describe 'Texts that must not reach the output' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'fails on a damaged state file without quoting it: <name>' -TestCases @(
        @{ name = 'truncated JSON'; text = '{"token":"bca_SavedSecret77","mode":"enr' }
        @{ name = 'a JSON string'; text = '"bca_SavedSecret77"' }
        @{ name = 'a JSON array'; text = '["bca_SavedSecret77"]' }
    ) {
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/telegraf'
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        [System.IO.File]::WriteAllText((Join-Path $dataDir 'installation.json'), $text)

        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) -Script (Get-SetupScript -Action '$null = Read-State')

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Setup failed: The saved installation state is damaged. Remove the installation with credential purge and install again.', $failureAdvice)
        $result.Stderr | Should -BeNullOrEmpty
    }

    It 'keeps warning, verbose, information and progress records out of the output' {
        Set-MachineState $machine @{ services = @{ vector = @{ displayName = 'Vector (Brindlecove)'; status = 'Running'; startType = 'Automatic'; processId = 0; slowStop = $true } } }
        $action = @'
Stop-Service -Name 'vector' -Force
Write-Warning 'a warning'
Write-Verbose 'a verbose record'
Write-Information 'an information record'
Write-Debug 'a debug record'
Write-Progress -Activity 'an activity' -Status 'a status'
Write-Log 'stopped'
'@
        $result = Invoke-Setup $machine ([ordered]@{ action = 'activate'; agent = 'vector' }) -Script (Get-SetupScript -Action $action)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @('Vector setup for Windows amd64.', 'stopped', 'Setup finished.')
        $result.Stderr | Should -BeNullOrEmpty
        (Get-MachineState $machine).services.vector.status | Should -Be 'Stopped'
    }
}

Describe 'Policies that refuse the script' {
    BeforeEach { $machine = New-TestMachine }
    AfterEach { Remove-TestMachine $machine }

    It 'ends with one line under Constrained Language mode, before it reads the request' {
        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') -LanguageMode ConstrainedLanguage

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Setup failed: PowerShell runs in Constrained Language mode on this machine (an application control policy); the installation needs Full Language mode.')
        $result.Stderr | Should -BeNullOrEmpty
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove') | Should -BeFalse
    }

    It 'ends with one line when the antimalware scan interface refuses the script' {
        # What Windows PowerShell 5.1 raises when AMSI reports the script block before it runs:
        # a ParseException whose one error is ScriptContainedMaliciousContent.
        $refused = @'
param($inputData)
$extent = [System.Management.Automation.Language.Parser]::ParseInput('refused', [ref]$null, [ref]$null).Extent
$refusal = [System.Management.Automation.Language.ParseError]::new($extent, 'ScriptContainedMaliciousContent', 'This script contains malicious content and has been blocked by your antivirus software.')
throw [System.Management.Automation.ParseException]::new([System.Management.Automation.Language.ParseError[]]@($refusal))
'@
        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') -Script $refused

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @('Setup failed: the security software on this machine (antimalware scan interface) refused the installation script.')
        $result.Stderr | Should -BeNullOrEmpty
    }

    It 'leaves any other parse error to PowerShell' {
        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') -Script "param(`$inputData)`nif (("

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -BeNullOrEmpty
        $result.Stderr | Should -Match 'expression was expected'
        $result.Stderr | Should -Not -Match 'bce_EnrollSecret123'
    }
}
