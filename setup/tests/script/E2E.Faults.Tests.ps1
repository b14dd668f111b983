# Faults on the way of an installation through the native setup, each followed by the same
# prepared copy run again: the rerun must succeed, and must not enroll a second time where the
# first enrollment had completed. The world (prepared copies, loopback server, secret scan after
# every case) is the end-to-end suite's.
BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    . (Join-Path $PSScriptRoot 'E2E.Fixture.ps1')
    $e2e = New-E2EWorld

    $labels = @{ telegraf = 'Telegraf'; vector = 'Vector'; alloy = 'Alloy'; 'elastic-agent' = 'Elastic Agent'; 'brindlecove-agent' = 'Brindlecove Agent' }
    $services = @{ telegraf = 'brindlecove-telegraf'; vector = 'vector'; alloy = 'Alloy'; 'elastic-agent' = 'Elastic Agent'; 'brindlecove-agent' = 'brindlecove-agent' }
    $retry = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'

    # Damaged copies of the stand-in archives: cut to half their length, or one byte changed.
    $faultDir = Join-Path $e2e.Dir 'faults'
    New-Item -ItemType Directory -Path $faultDir -Force | Out-Null
    function New-DamagedArchive {
        param([string]$Kind, [string]$Damage)
        $bytes = [System.IO.File]::ReadAllBytes($e2e.ArchiveRoutes[(Get-E2EArchiveRoute $e2e $Kind)].file)
        if ($Damage -eq 'truncated') {
            $bytes = $bytes[0..([int]($bytes.Length / 2))]
        } else {
            $bytes[[int]($bytes.Length / 2)] = $bytes[[int]($bytes.Length / 2)] -bxor 0x20
        }
        $path = Join-Path $faultDir "$Kind-$Damage.zip"
        [System.IO.File]::WriteAllBytes($path, [byte[]]$bytes)
        return $path
    }

    # A console run of a kind's prepared copy.
    function Invoke-Fault {
        param($Machine, [string]$Kind, [hashtable]$Environment = @{})
        return (Invoke-E2E $e2e $Machine $Kind -Environment $Environment '--console')
    }

    function Get-EnrollCount {
        param([string]$Kind)
        return (Get-E2ERequests $e2e 'POST' "/agent/v1/$Kind/enroll").Count
    }

    # Every file of the kind's data directory, relative to it, but for the runs' log (setup.log*).
    function Get-DataFiles {
        param($Machine, [string]$Kind)
        $dir = Join-Path $Machine.ProgramData "Brindlecove/$Kind"
        if (-not (Test-Path -LiteralPath $dir)) { return , @() }
        return , @(Get-ChildItem -LiteralPath $dir -Recurse -File -Force | Where-Object Name -NotLike 'setup.log*' |
            ForEach-Object { $_.FullName.Substring($dir.Length + 1) } | Sort-Object)
    }

    # Nothing half-written anywhere on the machine: no partial download, no extraction folder,
    # no temporary file of a private write.
    function Assert-NoLeftovers {
        param($Machine)
        @(Get-ChildItem -LiteralPath $Machine.Root -Recurse -Force |
            Where-Object { $_.Name -like '*.partial' -or $_.Name -like '*.new' -or ($_.PSIsContainer -and $_.Name -eq 'extract') } |
            ForEach-Object FullName) | Should -BeNullOrEmpty
    }

    # Children of a process, from the kernel's process table.
    function Get-ChildProcessIds {
        param([int]$ParentId)
        foreach ($entry in Get-ChildItem -LiteralPath '/proc' -Directory | Where-Object Name -Match '^\d+$') {
            try { $stat = [System.IO.File]::ReadAllText((Join-Path $entry.FullName 'stat')) } catch { continue }
            $fields = $stat.Substring($stat.LastIndexOf(')') + 2).Split(' ')
            if ([int]$fields[1] -eq $ParentId) { [int]$entry.Name }
        }
    }
}

AfterAll { Remove-E2EWorld $e2e }

Describe 'A fault during an installation, then the same installer again' {
    BeforeEach { Start-E2ECase $e2e }
    AfterEach { Complete-E2ECase $e2e }

    # first: the first run's lines between the banner and the end; rerun: the rerun's lines
    # likewise; enrolls: enroll requests after the first run and after the rerun; data: the data
    # directory's files after the first run. routes, archive, cut and down set up the fault,
    # scale shrinks the script's HTTP time-outs and its pauses between download attempts for the
    # first run only.
    It '<name> (<kind>)' -TestCases @(
        @{ name = 'the server is down'; kind = 'telegraf'; down = $true; scale = 10; exit = 1
           first = @('Downloading telegraf 1.40.2...',
               'Download attempt 1 of 3 failed: Connection refused [::ffff:127.0.0.1]:47831 (127.0.0.1:47831)',
               'Download attempt 2 of 3 failed: Connection refused [::ffff:127.0.0.1]:47831 (127.0.0.1:47831)',
               'Setup failed: The download of telegraf 1.40.2 failed after 3 attempts: Connection refused [::ffff:127.0.0.1]:47831 (127.0.0.1:47831)')
           rerun = @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           enrolls = @(0, 1); data = @() }
        @{ name = 'the server is down'; kind = 'alloy'; down = $true; exit = 1
           first = @('Enrolling this machine...', 'Setup failed: Connection refused [::ffff:127.0.0.1]:47831 (127.0.0.1:47831)')
           rerun = @('Enrolling this machine...', 'Downloading alloy 1.21.3...', 'Verified the archive checksum.', 'Installing Alloy 1.21.3...', '$sc', '$sc', '$running')
           enrolls = @(0, 1); data = @() }
        @{ name = 'the enrollment is slower than its time-out'; kind = 'telegraf'; scale = 10; exit = 1
           routes = @{ 'POST /agent/v1/telegraf/enroll' = @{ status = 200; delay = 8; json = @{ token = 'bca_E2eTelegrafToken1'; instance_id = 'e2e-telegraf-1' } } }
           first = @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', 'Setup failed: The operation has timed out.')
           rerun = @('Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           enrolls = @(1, 2); data = @('telegraf-1.40.2-amd64.zip') }
        @{ name = 'the configuration probe is slower than its time-out'; kind = 'vector'; scale = 10; exit = 0
           routes = @{ 'GET /agent/v1/vector/config' = @{ status = 200; delay = 4; body = '[agent]' } }
           first = @('Downloading vector 0.60.0...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', 'Installed; waiting for configuration (HTTP 0). Setup will retry each minute.')
           rerun = @('Verified the archive checksum.', 'Keeping the existing machine identity.', '$sc', '$sc', '$running')
           enrolls = @(1, 1); data = @('bootstrap.toml', 'installation.json', 'vector-0.60.0-amd64.zip') }
        @{ name = 'the enrollment answers HTTP 500'; kind = 'telegraf'; exit = 1
           routes = @{ 'POST /agent/v1/telegraf/enroll' = @{ status = 500; body = 'internal error' } }
           first = @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', 'Setup failed: The remote server returned an error: (500) Internal Server Error.')
           rerun = @('Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           enrolls = @(1, 2); data = @('telegraf-1.40.2-amd64.zip') }
        @{ name = 'the enrollment answer is cut short'; kind = 'alloy'; exit = 1
           cut = 100
           first = @('Enrolling this machine...', 'Setup failed: The response ended prematurely, with at least 100 additional bytes expected. (ResponseEnded)')
           rerun = @('Enrolling this machine...', 'Downloading alloy 1.21.3...', 'Verified the archive checksum.', 'Installing Alloy 1.21.3...', '$sc', '$sc', '$running')
           enrolls = @(1, 2); data = @() }
        @{ name = 'the archive is truncated'; kind = 'telegraf'; archive = 'truncated'; exit = 1
           first = @('Downloading telegraf 1.40.2...', 'Setup failed: The downloaded archive failed checksum verification.')
           rerun = @('Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           enrolls = @(0, 1); data = @() }
        @{ name = 'the archive was tampered with'; kind = 'alloy'; archive = 'tampered'; exit = 1
           first = @('Enrolling this machine...', 'Downloading alloy 1.21.3...', 'Setup failed: The downloaded archive failed checksum verification.')
           rerun = @('Keeping the existing machine identity.', 'Downloading alloy 1.21.3...', 'Verified the archive checksum.', 'Installing Alloy 1.21.3...', '$sc', '$sc', '$running')
           enrolls = @(1, 1); data = @('brindlecove.alloy', 'installation.json') }
        @{ name = 'the archive is announced longer than it is sent'; kind = 'vector'; archive = 'longer'; scale = 10; exit = 1
           first = @('Downloading vector 0.60.0...',
               'Download attempt 1 of 3 failed: The response ended prematurely, with at least 65536 additional bytes expected. (ResponseEnded)',
               'Download attempt 2 of 3 failed: The response ended prematurely, with at least 65536 additional bytes expected. (ResponseEnded)',
               'Setup failed: The download of vector 0.60.0 failed after 3 attempts: The response ended prematurely, with at least 65536 additional bytes expected. (ResponseEnded)')
           rerun = @('Downloading vector 0.60.0...', 'Verified the archive checksum.', 'Enrolling this machine...', '$sc', '$sc', '$running')
           enrolls = @(0, 1); data = @() }
        @{ name = 'the archive is announced shorter than it is'; kind = 'elastic-agent'; archive = 'shorter'; exit = 1
           first = @('Downloading elastic-agent 9.5.5...', 'Setup failed: The downloaded archive failed checksum verification.')
           rerun = @('Downloading elastic-agent 9.5.5...', 'Verified the archive checksum.', 'Installed. Confirm enrollment and health in Fleet > Agents.')
           enrolls = @(0, 0); data = @() }
    ) {
        $sc = '[SC] ChangeServiceConfig2 SUCCESS'
        $running = 'The service is running. Confirm its heartbeat in Fleet > Agents.'
        $expand = { param([string[]]$Lines) @($Lines | ForEach-Object { $ExecutionContext.InvokeCommand.ExpandString($_) }) }
        $banner = $labels[$kind] + ' setup for Windows amd64.'
        $service = $services[$kind]

        $override = @{}
        if ($null -ne $routes) { $override = $routes }
        if ($null -ne $archive) {
            $route = Get-E2EArchiveRoute $e2e $kind
            $file = $e2e.ArchiveRoutes[$route].file
            $size = (Get-Item -LiteralPath $file).Length
            switch ($archive) {
                'longer' { $override[$route] = @{ status = 200; file = $file; length = $size + 65536 } }
                'shorter' { $override[$route] = @{ status = 200; file = $file; length = [int]($size / 2) } }
                default { $override[$route] = @{ status = 200; file = (New-DamagedArchive $kind $archive) } }
            }
        }
        if ($null -ne $cut) {
            # A whole enrollment answer, announced longer than it is: the connection closes early.
            $answer = '{"token":"bcy_E2eAlloyToken1","instance_id":"e2e-alloy-1","bootstrap":"remotecfg {}","flags":[]}'
            $override["POST /agent/v1/$kind/enroll"] = @{ status = 200; body = $answer; length = $answer.Length + $cut }
        }
        Set-E2EAnswers $e2e -Override $override
        $environment = @{}
        if ($null -ne $scale) { $environment['BRINDLECOVE_BENCH_TIME_SCALE'] = [string]$scale }
        $machine = New-E2EMachine $e2e

        if ($down) {
            Stop-FakeHttp $e2e.Server
            $e2e.Server = $null
            # Only this suite may use the catalog's port (the test's resource lock): nothing listens now.
            $probe = [System.Net.Sockets.TcpClient]::new()
            try { $probe.Connect('127.0.0.1', $CatalogPort); throw 'Another process listens on the catalog port.' }
            catch [System.Net.Sockets.SocketException] { }
            finally { $probe.Dispose() }
        }
        try {
            $failed = Invoke-Fault $machine $kind $environment
        } finally {
            if ($down) { Start-E2EServer $e2e }
        }
        $footer = if ($exit -eq 0) { @('Setup finished.') } else { @($retry) }
        $failed.ExitCode | Should -Be $exit -Because $failed.Stdout
        $failed.Lines | Should -Be (@($banner) + @(& $expand $first) + $footer)
        $failed.Stderr | Should -BeNullOrEmpty
        Get-EnrollCount $kind | Should -Be $enrolls[0] -Because 'enroll requests after the first run'
        (Get-DataFiles $machine $kind) -join ', ' | Should -BeExactly ($data -join ', ')
        Assert-NoLeftovers $machine
        $state = Get-MachineState $machine
        if ($exit -ne 0) {
            $state.services.ContainsKey($service) | Should -BeFalse -Because 'no service is made before the failure'
            @($state.tasks.Keys) | Should -HaveCount 0
        } else {
            # Installed and waiting: the service stays stopped and the activation task retries.
            $state.services[$service].status | Should -Be 'Stopped'
            $state.tasks.ContainsKey("Brindlecove-$kind-activation") | Should -BeTrue
        }

        Set-E2EAnswers $e2e
        $again = Invoke-Fault $machine $kind
        $again.ExitCode | Should -Be 0 -Because $again.Stdout
        $again.Lines | Should -Be (@($banner) + @(& $expand $rerun) + @('Setup finished.'))
        Assert-E2EInstalled $e2e $machine $kind $service
        Get-EnrollCount $kind | Should -Be $enrolls[1] -Because 'enroll requests after the rerun'
        Assert-NoLeftovers $machine
    }
}

Describe 'A machine fault during an installation, then the same installer again' {
    BeforeEach { Start-E2ECase $e2e }
    AfterEach { Complete-E2ECase $e2e }

    It 'fails cleanly on a full data disk and installs once space is back' {
        Set-E2EAnswers $e2e
        $machine = New-E2EMachine $e2e
        # A small file system of its own over the protected data root, filled to the last block.
        $disk = Join-Path $machine.ProgramData 'Brindlecove'
        New-Item -ItemType Directory -Path $disk -Force | Out-Null
        & mount -t tmpfs -o size=256k brindlecove-full $disk 2>&1 | Out-Null
        if ($LASTEXITCODE -ne 0) {
            Set-ItResult -Skipped -Because 'this machine does not let the test mount a tmpfs'
            return
        }
        try {
            $filler = Join-Path $disk 'filler'
            & dd if=/dev/zero "of=$filler" bs=4096 2>&1 | Out-Null
            $failed = Invoke-Fault $machine 'telegraf'
            $partial = Join-Path $disk 'telegraf/telegraf-1.40.2-amd64.zip.partial'
            $failed.ExitCode | Should -Be 1
            $failed.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...',
                "Setup failed: No space left on device : '$partial'", $retry)
            (Get-DataFiles $machine 'telegraf') -join ', ' | Should -BeExactly ''
            Assert-NoLeftovers $machine
            Get-EnrollCount 'telegraf' | Should -Be 0
            (Get-MachineState $machine).services.ContainsKey('brindlecove-telegraf') | Should -BeFalse
        } finally {
            & umount $disk
        }
        $again = Invoke-Fault $machine 'telegraf'
        $again.ExitCode | Should -Be 0 -Because $again.Stdout
        $again.Lines[-2..-1] | Should -Be @('The service is running. Confirm its heartbeat in Fleet > Agents.', 'Setup finished.')
        Assert-E2EInstalled $e2e $machine 'telegraf' 'brindlecove-telegraf'
        Get-EnrollCount 'telegraf' | Should -Be 1
    }

    It 'lets the next run proceed after the script was killed half-way' {
        $sc = '[SC] ChangeServiceConfig2 SUCCESS'
        # Held in the configuration probe: enrolled, the service made, not yet started.
        Set-E2EAnswers $e2e -Override @{ 'GET /agent/v1/telegraf/config' = @{ status = 200; delay = 300; body = '[agent]' } }
        $machine = New-E2EMachine $e2e
        $started = Invoke-NativeCommandLine $machine ('"' + $e2e.NativeSetup + '" --console') -Environment @{ BRINDLECOVE_NATIVE_IMAGE = $e2e.Images['telegraf'] } -NoWait
        try {
            for ($i = 0; $i -lt 1200 -and (Get-E2ERequests $e2e 'GET' '/agent/v1/telegraf/config').Count -eq 0 -and -not $started.Process.HasExited; $i++) {
                Start-Sleep -Milliseconds 100
            }
            (Get-E2ERequests $e2e 'GET' '/agent/v1/telegraf/config').Count | Should -Be 1 -Because 'the run waits in its configuration probe'
            # The Windows PowerShell process and whatever it started, ended as by the task manager.
            $script = @(Get-ChildProcessIds $started.Process.Id)
            $script | Should -HaveCount 1
            [System.Diagnostics.Process]::GetProcessById($script[0]).Kill($true)
        } finally {
            $killed = Complete-NativeRun $started
            $e2e.Runs.Add($killed)
        }
        # The native host reports a child ended by a signal as 128 + the signal (SIGKILL).
        $killed.ExitCode | Should -Be 137
        $killed.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', 'Verified the archive checksum.', 'Enrolling this machine...', $sc, $sc)
        # What the flow had made stays, waiting for its activation task: no download left behind.
        (Get-DataFiles $machine 'telegraf') -join ', ' | Should -BeExactly 'installation.json, telegraf-1.40.2-amd64.zip'
        Assert-NoLeftovers $machine
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status | Should -Be 'Stopped'
        $state.tasks.ContainsKey('Brindlecove-telegraf-activation') | Should -BeTrue
        # PowerShell's command line carries nothing of the run; the request went through standard input.
        $recorded = Join-Path $machine.Root 'windows/powershell-command-lines.txt'
        @(Get-Content -LiteralPath $recorded) | Should -Be @('-NoLogo -NoProfile -NonInteractive -OutputFormat Text -Command ' + (Get-BootstrapCommand))

        # The dead run's lock was abandoned with its process: the next run takes it.
        Set-E2EAnswers $e2e
        $again = Invoke-Fault $machine 'telegraf'
        $again.ExitCode | Should -Be 0 -Because $again.Stdout
        $again.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Verified the archive checksum.', 'Keeping the existing machine identity.', $sc, $sc,
            'The service is running. Confirm its heartbeat in Fleet > Agents.', 'Setup finished.')
        Assert-E2EInstalled $e2e $machine 'telegraf' 'brindlecove-telegraf'
        Get-EnrollCount 'telegraf' | Should -Be 1
    }
}
