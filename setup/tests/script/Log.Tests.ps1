BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $world = New-CollectorWorld
    $enrollmentToken = 'bce_EnrollSecret123'
    $collectorToken = 'bca_LogCollector-Token1'
    $timePattern = '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z '

    function Get-LogPath($Machine, [string]$Agent = 'telegraf') { Join-Path $Machine.ProgramData "Brindlecove/$Agent/setup.log" }

    # The log's lines, after checking its form: UTF-8 without byte-order mark, every line ended by CRLF.
    function Read-Log([string]$Path) {
        $bytes = [System.IO.File]::ReadAllBytes($Path)
        $bytes.Length | Should -BeGreaterThan 2
        @($bytes[0..2]) | Should -Not -Be @(0xEF, 0xBB, 0xBF)
        $text = [System.Text.UTF8Encoding]::new($false, $true).GetString($bytes)
        $text.EndsWith("`r`n") | Should -BeTrue
        ($text -replace "`r`n", '') | Should -Not -Match "[`r`n]"
        return [string[]]($text.Substring(0, $text.Length - 2) -split "`r`n")
    }

    # What one run adds: its header, the lines it printed, its exit code.
    function Get-Record($Result, [string]$Action, [string]$Agent = 'telegraf') {
        return @{ header = ($timePattern + $Action + ' ' + $Agent + ', setup 1\.0\.0$'); lines = @($Result.Lines) + @("Exit code $($Result.ExitCode).") }
    }

    # The log is exactly these parts in order: records and plain lines.
    function Assert-Log([string[]]$Actual, [object[]]$Parts) {
        $i = 0
        foreach ($part in $Parts) {
            if ($part -is [string]) {
                $Actual[$i] | Should -BeExactly $part -Because "line $i"
                $i++
                continue
            }
            $Actual[$i] | Should -Match $part.header -Because "line $i"
            $i++
            foreach ($line in $part.lines) {
                $Actual[$i] | Should -BeExactly $line -Because "line $i"
                $i++
            }
        }
        $Actual.Count | Should -Be $i
    }

    function Invoke-Install($Machine) {
        Invoke-Setup $Machine (New-InstallRequest 'telegraf' -AgentUrl $world.AgentUrl -Token $enrollmentToken) (Get-SetupScript -Catalog $world.Catalog)
    }
    function Invoke-Activation($Machine) {
        Invoke-Setup $Machine ([ordered]@{ action = 'activate'; agent = 'telegraf' }) (Get-SetupScript -Catalog $world.Catalog)
    }
}

AfterAll { Remove-CollectorWorld $world }

Describe 'The setup log' {
    BeforeEach { Clear-HttpRequests $world.Server }
    AfterEach { Remove-TestMachine $machine }

    It 'records every run, and an activation outcome once until it changes' {
        # The removal-copy writer echoes the enrollment token: the log holds it redacted, as the output does.
        $machine = New-CollectorMachine @{ programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 0; stdout = @("Wrote the removal copy for $enrollmentToken.") } } }
        $logPath = Get-LogPath $machine
        # The server's explanation quotes the collector's credential.
        $notReady = @{ status = 503; json = @{ code = 'config.render_error'; detail = "the template uses $collectorToken" } }

        Set-AgentAnswers $world -Enroll @{ status = 500; body = 'enrollment is down' } -Config $notReady
        $failed = Invoke-Install $machine
        $failed.ExitCode | Should -Be 1
        $failed.Lines[-2] | Should -BeLike 'Setup failed: *'
        Assert-Log (Read-Log $logPath) @((Get-Record $failed 'install'))

        Set-AgentAnswers $world -Enroll @{ status = 200; json = @{ token = $collectorToken; instance_id = 'inst-log-1' } } -Config $notReady
        $installed = Invoke-Install $machine
        $installed.ExitCode | Should -Be 0 -Because ($installed.Lines -join "`n")
        $installed.Lines | Should -Contain 'Configuration needs attention: the template uses [redacted]'

        $waiting = @(1..12 | ForEach-Object { Invoke-Activation $machine })
        foreach ($run in $waiting) {
            $run.ExitCode | Should -Be 0
            $run.Lines | Should -Be $waiting[0].Lines
        }
        $waiting[0].Lines | Should -Contain 'Configuration needs attention: the template uses [redacted]'

        Set-AgentAnswers $world -Config @{ status = 200; body = '[agent]' }
        $started = Invoke-Activation $machine
        $started.Lines | Should -Contain 'The service is running. Confirm its heartbeat in Fleet > Agents.'

        $removed = Invoke-Setup $machine ([ordered]@{ action = 'uninstall'; agent = 'telegraf'; purge = $false }) (Get-SetupScript -Catalog $world.Catalog)
        $removed.ExitCode | Should -Be 0 -Because ($removed.Lines -join "`n")

        Assert-Log (Read-Log $logPath) @(
            (Get-Record $failed 'install'),
            (Get-Record $installed 'install'),
            (Get-Record $waiting[0] 'activate'),
            '... repeated 11 times',
            (Get-Record $started 'activate'),
            (Get-Record $removed 'uninstall'))
        $text = [System.IO.File]::ReadAllText($logPath)
        foreach ($secret in $enrollmentToken, $collectorToken) { $text.Contains($secret) | Should -BeFalse -Because "$secret is a secret" }
        $text | Should -Match 'Wrote the removal copy for \[redacted\]\.'
    }

    It 'moves a log <name>' -TestCases @(
        @{ name = 'above 1 MiB to setup.log.1, replacing the older one'; size = 1048577; rotated = $true }
        @{ name = 'of exactly 1 MiB nowhere'; size = 1048576; rotated = $false }
    ) {
        $machine = New-TestMachine
        $logPath = Get-LogPath $machine 'vector'
        New-Item -ItemType Directory -Path (Split-Path $logPath) -Force | Out-Null
        $earlier = [System.Text.Encoding]::ASCII.GetBytes(((('a' * 63) + "`n") * 16384) + ('a' * ($size - 1048576)))
        [System.IO.File]::WriteAllBytes($logPath, $earlier)
        [System.IO.File]::WriteAllText($logPath + '.1', 'the oldest')

        $result = Invoke-Setup $machine (New-InstallRequest 'vector') (Get-SetupScript -Action 'Write-Log ''dispatched''')

        $result.ExitCode | Should -Be 0
        $record = Get-Record $result 'install' 'vector'
        $files = @(Get-ChildItem -LiteralPath (Split-Path $logPath) -Filter 'setup.log*' -Force | ForEach-Object Name | Sort-Object)
        $files | Should -Be @('setup.log', 'setup.log.1')
        $current = [System.IO.File]::ReadAllBytes($logPath)
        if ($rotated) {
            [System.Linq.Enumerable]::SequenceEqual([System.IO.File]::ReadAllBytes($logPath + '.1'), $earlier) | Should -BeTrue
            Assert-Log (Read-Log $logPath) @($record)
        } else {
            [System.IO.File]::ReadAllText($logPath + '.1') | Should -BeExactly 'the oldest'
            [System.Text.Encoding]::ASCII.GetString($current, 0, $size) -ceq [System.Text.Encoding]::ASCII.GetString($earlier) | Should -BeTrue
            $added = [System.Text.Encoding]::UTF8.GetString($current, $size, $current.Length - $size)
            $lines = [string[]]($added.Substring(0, $added.Length - 2) -split "`r`n")
            Assert-Log $lines @($record)
        }
    }

    It 'keeps the record of a watch run that meets another run''s append, and leaves the count of repeated runs alone' {
        $machine = New-TestMachine
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/vector'
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        $logPath = Get-LogPath $machine 'vector'
        $waiting = 'Installed; waiting for configuration (HTTP 503). Setup will retry each minute.'
        $earlier = "2026-01-01T00:00:00Z activate vector, setup 1.0.0`r`n$waiting`r`nExit code 0.`r`n"
        [System.IO.File]::WriteAllText($logPath, $earlier)
        # Three activation runs like it were left out; the activation runs keep that count.
        $repeat = "3`n$waiting`nExit code 0."
        [System.IO.File]::WriteAllText($logPath + '.repeat', $repeat)
        $service = @{ displayName = 'Vector (Brindlecove)'; status = 'StartPending'; startType = 'Automatic'; processId = 4100 }
        Set-MachineState $machine @{ services = @{ vector = $service }; processes = @{ '4100' = @{ name = 'vector'; path = 'vector.exe'; ageSeconds = 121 } } }

        # Another run's append holds the log without write sharing until half a second after the
        # watch run has protected the data directory again, its last step before its record.
        $holder = [System.IO.File]::Open($logPath, 'Open', 'ReadWrite', 'None')
        try {
            $run = New-SetupProcess -Machine $machine -Request ([ordered]@{ action = 'watch'; agent = 'vector' }) -Script (Get-SetupScript)
            for ($i = 0; $i -lt 2400 -and -not $run.Process.HasExited; $i++) {
                $security = $null
                try { $security = (Get-MachineState $machine).security } catch { }
                if ($null -ne $security -and $security.ContainsKey($dataDir)) { break }
                Start-Sleep -Milliseconds 50
            }
            Start-Sleep -Milliseconds 500
        } finally {
            $holder.Dispose()
        }
        $result = Complete-SetupProcess $run

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $result.Lines | Should -Be @('Ended a service start waiting for its configuration; the service manager restarts it.')
        $text = [System.IO.File]::ReadAllText($logPath)
        $text.StartsWith($earlier) | Should -BeTrue
        Assert-Log ([string[]]($text.Substring($earlier.Length, $text.Length - $earlier.Length - 2) -split "`r`n")) @((Get-Record $result 'watch' 'vector'))
        [System.IO.File]::ReadAllText($logPath + '.repeat') | Should -BeExactly $repeat
    }

    It 'leaves a run unchanged when its log cannot be written: <name>' -TestCases @(
        @{ name = 'the file is held open by another program'; block = 'held' }
        @{ name = 'a folder stands in its place'; block = 'folder' }
    ) {
        $machine = New-TestMachine
        $control = New-TestMachine
        try {
            $logPath = Get-LogPath $machine 'vector'
            New-Item -ItemType Directory -Path (Split-Path $logPath) -Force | Out-Null
            $holder = $null
            if ($block -eq 'held') {
                [System.IO.File]::WriteAllText($logPath, "earlier`r`n")
                $holder = [System.IO.File]::Open($logPath, 'Open', 'ReadWrite', 'None')
            } else {
                New-Item -ItemType Directory -Path $logPath | Out-Null
            }
            $runs = @(
                @{ request = (New-InstallRequest 'vector'); action = 'Write-Log ''dispatched''' }
                @{ request = (New-InstallRequest 'vector'); action = 'throw ''broken''' }
                @{ request = [ordered]@{ action = 'activate'; agent = 'vector' }; action = 'Write-Log ''waiting''' }
            )
            try {
                foreach ($run in $runs) {
                    $script = Get-SetupScript -Action $run.action
                    $blocked = Invoke-Setup $machine $run.request $script
                    $written = Invoke-Setup $control $run.request $script
                    $blocked.ExitCode | Should -Be $written.ExitCode
                    $blocked.Lines | Should -Be $written.Lines
                    $blocked.Stderr | Should -BeNullOrEmpty
                }
            } finally {
                if ($null -ne $holder) { $holder.Dispose() }
            }
            # Only the log differs between the two machines.
            (Read-Log (Get-LogPath $control 'vector')).Count | Should -BeGreaterThan 0
            if ($block -eq 'held') { [System.IO.File]::ReadAllText($logPath) | Should -BeExactly "earlier`r`n" }
            $state = Get-MachineState $machine
            $controlState = Get-MachineState $control
            ConvertTo-Json (ConvertTo-SortedValue $state.security).Values -Compress | Should -Be (ConvertTo-Json (ConvertTo-SortedValue $controlState.security).Values -Compress)
        } finally {
            Remove-TestMachine $control
        }
    }
}
