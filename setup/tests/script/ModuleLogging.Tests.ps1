# The script under PowerShell's own logging, as security baselines switch it on: module logging
# for every module (each command's parameter bindings) and script block logging. No secret may
# reach a record. Records of the fake layer's own code stand for Windows internals and do not count.

BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $script:mountAllowed = Test-PrivateMount
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $world = New-CollectorWorld
    $secrets = [ordered]@{
        telegrafEnrollment = 'bce_TelegrafEnrollLogged1'
        vectorEnrollment = 'bce_VectorEnrollLogged2'
        alloyEnrollment = 'bce_AlloyEnrollLogged3'
        telegrafAgent = 'bcc_TelegrafAgentLogged-4'
        vectorAgent = 'bca_VectorAgentLogged_5'
        alloyAgent = 'bcy_AlloyAgentLogged-6'
    }
    $fakeLayer = @(Join-Path $PSScriptRoot 'FakeWindows.psm1') + @(Get-ChildItem -LiteralPath (Join-Path $PSScriptRoot 'fakes') -Filter '*.ps1' | ForEach-Object { $_.FullName })
    $routes = @{}
    foreach ($key in $world.ArchiveRoutes.Keys) { $routes[$key] = $world.ArchiveRoutes[$key] }
    $routes['POST /agent/v1/telegraf/enroll'] = @{ status = 200; json = @{ token = $secrets.telegrafAgent; instance_id = 'logged-telegraf' } }
    $routes['POST /agent/v1/vector/enroll'] = @{ status = 200; json = @{ token = $secrets.vectorAgent; instance_id = 'logged-vector' } }
    $routes['POST /agent/v1/alloy/enroll'] = @{ status = 200; json = @{ token = $secrets.alloyAgent; instance_id = 'logged-alloy'
            bootstrap = "remotecfg {`n  bearer_token = `"$($secrets.alloyAgent)`"`n}`n"; flags = @('--disable-reporting') } }
    $routes['GET /agent/v1/telegraf/config'] = @{ status = 200; body = '[agent]' }
    $routes['GET /agent/v1/vector/config'] = @{ status = 200; body = 'sources = {}' }
    Set-HttpScenario $world.Server @{ routes = $routes }
}

AfterAll { Remove-CollectorWorld $world }

Describe 'Module and script block logging' -Skip:(-not $script:mountAllowed) {
    BeforeAll {
        $log = Start-PowerShellLog
        $machine = New-CollectorMachine
        $state = Get-MachineState $machine
        $state['programs'] = New-VendorPrograms $machine
        Set-MachineState $machine $state
        $runs = [ordered]@{}
        foreach ($kind in 'telegraf', 'vector', 'alloy') {
            $request = New-InstallRequest $kind -AgentUrl $world.AgentUrl -Token $secrets[$kind + 'Enrollment']
            $runs["install $kind"] = Invoke-Setup $machine $request (Get-SetupScript -Catalog $world.Catalog) -Log $log
        }
        $runs['remove telegraf with purge'] = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'telegraf'; purge = $true }) (Get-SetupScript -Catalog $world.Catalog) -Log $log
        $records = Get-PowerShellLogRecords $log
    }
    AfterAll {
        Stop-PowerShellLog $log
        Remove-TestMachine $machine
    }

    It 'runs the four operations to their end' {
        foreach ($name in $runs.Keys) {
            $runs[$name].ExitCode | Should -Be 0 -Because ("$name`n" + ($runs[$name].Lines -join "`n") + $runs[$name].Stderr)
            $runs[$name].Lines[-1] | Should -Be 'Setup finished.'
        }
    }

    It 'records the script as Windows would' {
        # The policies took effect: the script's own text and its commands' bindings are there.
        @($records | Where-Object { $_.Text -match 'Creating Scriptblock text' -and $_.Text.Contains('Brindlecove Setup installation script') }).Count | Should -BeGreaterThan 0
        @($records | Where-Object { $_.Source -eq '' -and $_.Text.Contains('ParameterBinding(Test-Path)') }).Count | Should -BeGreaterThan 0
        @($records | Where-Object { $_.Text.Contains('ParameterBinding(Register-ScheduledTask)') }).Count | Should -BeGreaterThan 0
    }

    It 'puts no secret into any record' {
        $found = foreach ($record in $records) {
            if ($fakeLayer -contains $record.Source) { continue }
            foreach ($name in $secrets.Keys) {
                if ($record.Text.Contains($secrets[$name])) {
                    $at = $record.Text.IndexOf($secrets[$name])
                    $start = [Math]::Max(0, $at - 160)
                    "$name in: " + $record.Text.Substring($start, [Math]::Min($record.Text.Length - $start, 260)).Replace("`n", ' | ')
                }
            }
        }
        @($found) | Should -BeNullOrEmpty
    }
}
