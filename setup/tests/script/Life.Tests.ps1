# A machine's life as a table: each case is one machine that lives through a list of steps in
# order (installations, the activation task, repairs and upgrades by deployment tools, faults,
# changes an administrator or a clone's boot makes), and after every run the same invariants are
# checked against the machine as it was before that run.
#
# A case: @{ name; kind = 'telegraf' | 'vector'; mode = 'enroll' | 'class'; steps = @(...) }.
# A step is one hashtable:
#   run     'install' (default), 'activate', 'uninstall', or 'event' (the machine changes without
#           a run: event = 'boot', a clone's service starts with the machine; 'admin-stop', an
#           administrator stops the service; 'older-purge-stopped', the machine as an earlier
#           version's purge left it when the emptied data folder could not go; 'data-deleted', an
#           administrator deletes the data folder)
#   as      'Administrator' (default) or 'SYSTEM': the account the run stands for (the tasks and
#           deployment tools run as SYSTEM, whose own proxy is none)
#   catalog 'first' (default) or 'next': the payload catalog of the setup that runs
#   proxy   what the request names: $null (nothing, the default), 'option' (--proxy with the
#           bench's forward proxy), 'direct' (--proxy none) or 'winhttp' (the machine's setting)
#   config  the server's answer to the configuration probe (default 200)
#   fault   a name in $faults: set up before the run (with the bench's time scale it names, so
#           that the waits it causes take seconds), taken away after it
#   purge   for 'uninstall'
#   expect  'success' or 'failure' (required for runs)
#   lines   lines the run's output must contain, in this order; <proxy> stands for the forward
#           proxy's URL
#   through $true: this run's requests to the server went through the forward proxy
# New faults go into $faults, new checks into $invariants (each gets one context: the case, the
# step, the machine before and after the run as Get-Life reads it, and the run's result). The
# service's, the proxy's and the agent's checks hold for installations and activations; a
# removal's rows bring their own.
BeforeDiscovery {
    $lives = @(
        @{ name = 'Telegraf behind the administrator''s own proxy, then in the hands of the tasks and deployment tools as SYSTEM'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ config = 503; expect = 'success'; lines = @('Connecting through the proxy <proxy> (system).') }
                @{ run = 'activate'; as = 'SYSTEM'; expect = 'success'; through = $true; lines = @('Connecting through the proxy <proxy> (saved at installation).') }
                @{ as = 'SYSTEM'; expect = 'success'; through = $true; lines = @('Connecting through the proxy <proxy> (saved at installation).') }
                @{ as = 'SYSTEM'; fault = 'changed-file-slow-stop'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; fault = 'new-start'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; fault = 'slow-stop'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; expect = 'success'; through = $true }
            )
        }
        @{ name = 'Vector waiting for its configuration behind the WinHTTP proxy, through failed upgrades'; kind = 'vector'; mode = 'enroll'
            steps = @(
                @{ proxy = 'winhttp'; config = 503; expect = 'success' }
                @{ run = 'activate'; as = 'SYSTEM'; config = 503; expect = 'success' }
                @{ as = 'SYSTEM'; proxy = 'winhttp'; catalog = 'next'; config = 503; fault = 'files'; expect = 'failure' }
                @{ as = 'SYSTEM'; proxy = 'winhttp'; catalog = 'next'; fault = 'new-start'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; fault = 'drain'; expect = 'success' }
                @{ as = 'SYSTEM'; catalog = 'next'; fault = 'slow-stop'; expect = 'failure' }
            )
        }
        @{ name = 'Telegraf with the command line''s proxy, stopped by an administrator'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ proxy = 'option'; expect = 'success' }
                @{ run = 'event'; event = 'admin-stop' }
                @{ catalog = 'next'; fault = 'staging'; expect = 'failure' }
                @{ catalog = 'next'; fault = 'switch'; expect = 'failure' }
                @{ catalog = 'next'; fault = 'files'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; expect = 'success'; through = $true }
            )
        }
        @{ name = 'A class image of Telegraf and its clone'; kind = 'telegraf'; mode = 'class'
            steps = @(
                @{ expect = 'success'; lines = @('Class image configured. The service starts automatically on each clone.') }
                @{ run = 'event'; event = 'boot' }
                @{ as = 'SYSTEM'; expect = 'success'; lines = @('The service is running. Confirm its heartbeat in Fleet > Agents.') }
                @{ as = 'SYSTEM'; catalog = 'next'; fault = 'staging'; expect = 'failure' }
                @{ as = 'SYSTEM'; catalog = 'next'; expect = 'success' }
            )
        }
        @{ name = 'A first installation of Vector that fails, then its rerun'; kind = 'vector'; mode = 'enroll'
            steps = @(
                @{ as = 'SYSTEM'; fault = 'task-refused'; expect = 'failure' }
                @{ as = 'SYSTEM'; expect = 'success' }
            )
        }
        # Removals and purges that fail at each of their steps, then their reruns.
        @{ name = 'Vector removed while the task scheduler refuses, then again'; kind = 'vector'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'uninstall'; fault = 'task-refused'; expect = 'failure' }
                @{ run = 'uninstall'; expect = 'success' }
            )
        }
        @{ name = 'Telegraf purged while its service cannot be deleted, then again'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'uninstall'; purge = $true; fault = 'service-delete-refused'; expect = 'failure' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Telegraf removed while a console is in its version folder, then purged'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'uninstall'; fault = 'console-in-version'; expect = 'failure' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Telegraf purged while its event source cannot be removed, then again'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'uninstall'; purge = $true; fault = 'event-source-refused'; expect = 'failure' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Vector purged while a scanner holds its cached archive, then again'; kind = 'vector'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'uninstall'; purge = $true; fault = 'scanner-holds-archive'; expect = 'failure' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Telegraf purged while a console is in its data folder, then again once it is closed'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ config = 503; expect = 'success' }
                @{ run = 'uninstall'; purge = $true; fault = 'console-in-data'; expect = 'failure' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Telegraf after an earlier version''s purge stopped at its emptied data folder'; kind = 'telegraf'; mode = 'enroll'
            steps = @(
                @{ expect = 'success' }
                @{ run = 'event'; event = 'older-purge-stopped' }
                @{ run = 'uninstall'; purge = $true; expect = 'success' }
            )
        }
        @{ name = 'Vector whose data folder an administrator deleted, removed'; kind = 'vector'; mode = 'enroll'
            steps = @(
                @{ config = 503; expect = 'success' }
                @{ run = 'event'; event = 'data-deleted' }
                @{ run = 'uninstall'; expect = 'success' }
            )
        }
    )
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $world = New-CollectorWorld
    $next = New-StandInCatalog $world.Server $world.Dir -Next
    foreach ($key in $next.Routes.Keys) { $world.ArchiveRoutes[$key] = $next.Routes[$key] }
    $catalogs = @{ first = $world.Catalog; next = $next.Catalog }
    $versions = @{ telegraf = @{ first = '1.40.2'; next = '1.41.0' }; vector = @{ first = '0.60.0'; next = '0.61.0' } }
    $archives = @{ telegraf = 'telegraf-1.41.0_windows_amd64.zip'; vector = 'vector-0.61.0-x86_64-pc-windows-msvc.zip' }
    $services = @{ telegraf = 'brindlecove-telegraf'; vector = 'vector' }
    $tokens = @{ telegraf = 'bcc_LifeTelegraf-1'; vector = 'bca_LifeVector-2' }
    $enrollmentToken = 'bce_LifeEnrollSecret1'
    $forwardProxy = Start-ForwardProxy
    $requestProxies = @{
        option = [ordered]@{ source = 'option'; url = $forwardProxy.Url }
        direct = [ordered]@{ source = 'option'; url = '' }
        # Unreachable, but the bench's server is on its bypass list.
        winhttp = [ordered]@{ bypass = @('<local>', '127.0.0.1'); source = 'winhttp'; url = 'http://gateway.corp.example:8080' }
    }
    # The administrator's own proxy is the forward proxy; SYSTEM has none of its own.
    $accountProxies = @{ Administrator = @{ url = $forwardProxy.Url; bypass = @() } }
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'

    function Get-ProgramPath([string]$Kind, [string]$Version, $Machine) { Join-Path $Machine.ProgramFiles "Brindlecove/$Kind/$Version/$Kind.exe" }

    # What a run can change, as the invariants compare it.
    function Get-Life($Machine, [string]$Kind) {
        $state = Get-MachineState $Machine
        foreach ($section in 'services', 'registry', 'processes', 'tasks') { if (-not $state.ContainsKey($section) -or $null -eq $state[$section]) { $state[$section] = @{} } }
        $name = $services[$Kind]
        $service = $null
        if ($state.services.ContainsKey($name)) {
            $entry = $state.services[$name]
            $key = $state.registry['HKLM:\SYSTEM\CurrentControlSet\Services\' + $name]
            $program = ''
            if ([int]$entry.processId -ne 0 -and $state.processes.ContainsKey([string]$entry.processId)) { $program = [string]$state.processes[[string]$entry.processId].path }
            $agentProxy = @()
            if ($key.Contains('Environment')) { $agentProxy = @(@($key.Environment.value) | Where-Object { $_ -match '^(HTTPS_PROXY|HTTP_PROXY|NO_PROXY)=' }) }
            $service = [pscustomobject]@{ Status = [string]$entry.status; ImagePath = [string]$key.ImagePath.value; Program = $program; AgentProxy = $agentProxy -join "`n" }
        }
        $statePath = Join-Path $Machine.ProgramData "Brindlecove/$Kind/installation.json"
        $saved = $null
        if (Test-Path -LiteralPath $statePath) {
            $proxy = (Get-Content -LiteralPath $statePath -Raw | ConvertFrom-Json -AsHashtable).proxy
            if ($null -ne $proxy) { $saved = [pscustomobject]@{ Source = [string]$proxy.source; Url = [string]$proxy.url; Bypass = @($proxy.bypass) -join ';' } }
        }
        $programDir = Join-Path $Machine.ProgramFiles "Brindlecove/$Kind"
        $programFiles = @()
        if (Test-Path -LiteralPath $programDir) { $programFiles = @(Get-ChildItem -LiteralPath $programDir -Force -Name | Sort-Object) }
        $entryKey = $state.registry['HKLM:\SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall\Brindlecove-' + $Kind]
        $displayVersion = $null
        if ($null -ne $entryKey -and $entryKey.Contains('DisplayVersion')) { $displayVersion = [string]$entryKey.DisplayVersion.value }
        return [pscustomobject]@{
            Service = $service
            Tasks = @($state.tasks.Keys | Sort-Object)
            HasState = Test-Path -LiteralPath $statePath
            Proxy = $saved
            Entry = $null -ne $entryKey
            DisplayVersion = $displayVersion
            ProgramFiles = $programFiles
            DataFolder = Test-Path -LiteralPath (Split-Path $statePath)
        }
    }

    # A process whose current folder is the folder (a console left in it), as the faults start
    # one; at most one at a time.
    $holders = @{}
    function Start-FolderHolder([string]$Folder) {
        $info = [System.Diagnostics.ProcessStartInfo]::new('sleep')
        $info.ArgumentList.Add('600')
        $info.WorkingDirectory = $Folder
        $info.UseShellExecute = $false
        $holders['current'] = [System.Diagnostics.Process]::Start($info)
    }
    function Stop-FolderHolder {
        $holder = $holders['current']
        if ($null -eq $holder) { return }
        if (-not $holder.HasExited) { $holder.Kill(); $holder.WaitForExit() }
        $holders.Remove('current')
    }

    # Faults, each set up on the machine (and the server's routes) before its run and taken away
    # after it. Each gets the context of the step.
    $faults = @{
        # The service drains longer than the run waits for its stop, then stops by itself.
        'slow-stop' = @{
            Scale = 20
            Set = { param($c) Edit-Machine $c.Machine { param($m) $s = $m.services[$services[$c.Kind]]; $s.stopsAs = 'StopPending'; $s.stopLooks = $(if ($c.Kind -eq 'vector') { 200 } else { 100 }) } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $s = $m.services[$services[$c.Kind]]; $s.Remove('stopsAs'); $s.Remove('stopLooks') } }
        }
        # A repair finds the file the service runs changed, so that the staging must stop the
        # service to copy it again; the stop outlasts its limit.
        'changed-file-slow-stop' = @{
            Scale = 20
            Set = { param($c)
                [System.IO.File]::WriteAllText((Get-ProgramPath $c.Kind $versions[$c.Kind][$c.Catalog] $c.Machine), 'MZ changed on the disk')
                & $faults['slow-stop'].Set $c }
            Clear = { param($c) & $faults['slow-stop'].Clear $c }
        }
        # Vector drains its sinks for a minute before it stops: within what the run waits.
        drain = @{
            Scale = 20
            Set = { param($c) Edit-Machine $c.Machine { param($m) $s = $m.services[$services[$c.Kind]]; $s.stopsAs = 'StopPending'; $s.stopLooks = 120 } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $s = $m.services[$services[$c.Kind]]; $s.Remove('stopsAs'); $s.Remove('stopLooks') } }
        }
        # The archive cannot be downloaded.
        staging = @{ Routes = { param($c) @{ ('GET /archives/next/' + $archives[$c.Kind]) = @{ status = 500; body = 'broken' } } } }
        # Telegraf's environment or Vector's bootstrap file cannot be written.
        files = @{
            Set = { param($c) Edit-Machine $c.Machine { param($m)
                    if ($c.Kind -eq 'telegraf') { $m.deniedValues = @('HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf\Environment') }
                    else { $m.replaceFails = @{ (Join-Path $c.Machine.ProgramData 'Brindlecove/vector/bootstrap.toml') = 1175 } } } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.Remove('deniedValues'); $m.Remove('replaceFails') } }
        }
        # The service's command line cannot be changed.
        switch = @{
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.deniedValues = @('HKLM:\SYSTEM\CurrentControlSet\Services\' + $services[$c.Kind] + '\ImagePath') } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.Remove('deniedValues') } }
        }
        # The new version hangs in its start.
        'new-start' = @{
            Scale = 10
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.programs[(Get-ProgramPath $c.Kind $versions[$c.Kind][$c.Catalog] $c.Machine)] = @{ startsAs = 'StartPending' } } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.programs.Remove((Get-ProgramPath $c.Kind $versions[$c.Kind][$c.Catalog] $c.Machine)) } }
        }
        # A console is left in the data folder, or in the program folder's version folder.
        'console-in-data' = @{
            Scale = 100
            Set = { param($c) Start-FolderHolder (Join-Path $c.Machine.ProgramData "Brindlecove/$($c.Kind)") }
            Clear = { param($c) Stop-FolderHolder }
        }
        'console-in-version' = @{
            Scale = 100
            Set = { param($c) Start-FolderHolder (Join-Path $c.Machine.ProgramFiles "Brindlecove/$($c.Kind)/$($versions[$c.Kind].first)") }
            Clear = { param($c) Stop-FolderHolder }
        }
        # Security software holds the cached archive for good.
        'scanner-holds-archive' = @{
            Scale = 100
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.heldFiles = @{ (Join-Path $c.Machine.ProgramData "Brindlecove/$($c.Kind)/$($c.Kind)-$($versions[$c.Kind].first)-amd64.zip") = 32 } } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.Remove('heldFiles') } }
        }
        # The service manager refuses to delete the service.
        'service-delete-refused' = @{
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.services[$services[$c.Kind]].failDelete = $true } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.services[$services[$c.Kind]].Remove('failDelete') } }
        }
        # The event log refuses to take Telegraf's source away.
        'event-source-refused' = @{
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.eventLogRefuses = $true } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.Remove('eventLogRefuses') } }
        }
        # The task scheduler refuses the activation task.
        'task-refused' = @{
            Set = { param($c) Edit-Machine $c.Machine { param($m) $m.taskSchedulerRefuses = $true } }
            Clear = { param($c) Edit-Machine $c.Machine { param($m) $m.Remove('taskSchedulerRefuses') } }
        }
    }

    # What happens to a machine between runs.
    $events = @{
        boot = { param($m, [string]$Kind)
            $s = $m.services[$services[$Kind]]
            $id = [int]$m.nextProcessId; $m.nextProcessId = $id + 1
            $m.processes[[string]$id] = @{ name = $services[$Kind]; path = [string]$m.registry['HKLM:\SYSTEM\CurrentControlSet\Services\' + $services[$Kind]].ImagePath.value; startTime = [DateTime]::UtcNow.ToString('o') }
            $s.status = 'Running'; $s.processId = $id }
        'admin-stop' = { param($m, [string]$Kind)
            $s = $m.services[$services[$Kind]]
            $m.processes.Remove([string]$s.processId)
            $s.status = 'Stopped'; $s.processId = 0 }
        # An earlier version's purge deleted the state with the data folder's other contents and
        # stopped at the folder itself; its service, tasks, event source and program files had
        # gone before, its removal entry stayed.
        'older-purge-stopped' = { param($m, [string]$Kind)
            $m.services.Remove($services[$Kind])
            foreach ($key in @($m.registry.Keys)) {
                foreach ($gone in ('HKLM:\SYSTEM\CurrentControlSet\Services\' + $services[$Kind]), 'HKLM:\SYSTEM\CurrentControlSet\Services\EventLog\Application\brindlecove-telegraf') {
                    if ($key -eq $gone -or $key.StartsWith($gone + '\')) { $m.registry.Remove($key) }
                }
            }
            $m.tasks = @{}
            Get-ChildItem -LiteralPath (Join-Path $Machine.ProgramFiles "Brindlecove/$Kind") -Force | Where-Object { $_.Name -ne 'setup.exe' } | Remove-Item -Recurse -Force
            Get-ChildItem -LiteralPath (Join-Path $Machine.ProgramData "Brindlecove/$Kind") -Force | Remove-Item -Recurse -Force }
        'data-deleted' = { param($m, [string]$Kind)
            Remove-Item -LiteralPath (Join-Path $Machine.ProgramData "Brindlecove/$Kind") -Recurse -Force }
    }

    function Edit-Machine($Machine, [scriptblock]$Change) {
        $state = Get-MachineState $Machine
        foreach ($section in 'services', 'programs', 'processes') { if (-not $state.ContainsKey($section) -or $null -eq $state[$section]) { $state[$section] = @{} } }
        if (-not $state.ContainsKey('nextProcessId')) { $state['nextProcessId'] = 4000 }
        & $Change $state
        Set-MachineState $Machine $state
    }

    function Set-LifeRoutes([string]$Kind, [int]$Config, [hashtable]$Override) {
        $routes = @{}
        foreach ($key in $world.ArchiveRoutes.Keys) { $routes[$key] = $world.ArchiveRoutes[$key] }
        $routes["POST /agent/v1/$Kind/enroll"] = @{ status = 200; json = @{ token = $tokens[$Kind]; instance_id = "life-$Kind" } }
        $routes["GET /agent/v1/$Kind/config"] = @{ status = $Config; body = 'configuration' }
        foreach ($key in $Override.Keys) { $routes[$key] = $Override[$key] }
        Set-HttpScenario $world.Server @{ routes = $routes }
    }

    function New-LifeRequest($Life, $Step) {
        switch ($Step.run) {
            'activate' { return [ordered]@{ action = 'activate'; agent = $Life.kind } }
            'uninstall' { return [ordered]@{ action = 'uninstall'; agent = $Life.kind; purge = [bool]$Step.purge } }
        }
        $request = New-InstallRequest $Life.kind -AgentUrl $world.AgentUrl -Token $enrollmentToken -Mode $Life.mode
        if ($Step.proxy) { $request['proxy'] = $requestProxies[$Step.proxy] }
        return $request
    }

    # The checks after every run. Each throws what it found.
    $invariants = [ordered]@{
        'the last lines say how the run ended, and a failure never ends "Setup finished."' = { param($c)
            $lines = $c.Result.Lines
            if ($c.Step.expect -eq 'success') {
                $lines[-1] | Should -BeExactly 'Setup finished.' -Because $c.Because
                @($lines | Where-Object { $_ -like 'Setup failed: *' }) | Should -BeNullOrEmpty -Because $c.Because
            } else {
                $lines[-2] | Should -BeLike 'Setup failed: *' -Because $c.Because
                $lines[-1] | Should -BeExactly $failureAdvice -Because $c.Because
                $lines | Should -Not -Contain 'Setup finished.' -Because $c.Because
            }
        }
        'a failed run leaves the service in the state and version it had' = { param($c)
            if ($c.Step.expect -ne 'failure' -or $c.Step.run -notin 'install', 'activate' -or $null -eq $c.Before.Service) { return }
            $c.After.Service | Should -Not -BeNullOrEmpty -Because $c.Because
            $c.After.Service.ImagePath | Should -BeExactly $c.Before.Service.ImagePath -Because $c.Because
            $c.After.Service.Status | Should -BeExactly $c.Before.Service.Status -Because $c.Because
            # What runs is the program that ran before.
            $c.After.Service.Program | Should -BeExactly $c.Before.Service.Program -Because $c.Because
        }
        'a successful run leaves the agent running, or waiting with its task while the server has no configuration' = { param($c)
            if ($c.Step.expect -ne 'success' -or $c.Step.run -notin 'install', 'activate') { return }
            $service = $c.After.Service
            $service | Should -Not -BeNullOrEmpty -Because $c.Because
            $ran = $null -ne $c.Before.Service -and $c.Before.Service.Status -eq 'Running'
            $activation = 'Brindlecove-' + $c.Life.kind + '-activation'
            if ($c.Life.mode -eq 'class' -and -not $ran) {
                # The image's own machine registers nothing and leaves the service for its clones.
                $service.Status | Should -BeExactly 'Stopped' -Because $c.Because
                $c.After.Tasks | Should -Not -Contain $activation -Because $c.Because
            } elseif ($c.Life.mode -eq 'class' -or $c.Config -eq 200) {
                $service.Status | Should -BeExactly 'Running' -Because $c.Because
                $service.Program | Should -BeExactly $service.ImagePath -Because $c.Because
                $c.After.Tasks | Should -Not -Contain $activation -Because $c.Because
            } else {
                $service.Status | Should -BeExactly 'Stopped' -Because $c.Because
                $c.After.Tasks | Should -Contain $activation -Because $c.Because
            }
        }
        'the saved proxy and the agent''s proxy survive every run that names none' = { param($c)
            if ($c.Step.run -notin 'install', 'activate') { return }
            $named = $c.Step.proxy
            if ($c.Before.HasState -and ($null -eq $named -or $c.Step.expect -eq 'failure')) {
                if ($null -eq $named) { ($c.After.Proxy | ConvertTo-Json) | Should -BeExactly ($c.Before.Proxy | ConvertTo-Json) -Because $c.Because }
                if ($null -ne $c.Before.Service -and $null -ne $c.After.Service) { $c.After.Service.AgentProxy | Should -BeExactly $c.Before.Service.AgentProxy -Because $c.Because }
                return
            }
            if ($c.Step.expect -ne 'success') { return }
            # A choice made by this run: the request's, else the running account's own proxy.
            if ($null -ne $named) { $url = $requestProxies[$named].url } elseif ($accountProxies.ContainsKey($c.As)) { $url = $accountProxies[$c.As].url } else { $url = '' }
            $c.After.Proxy.Url | Should -BeExactly $url -Because $c.Because
            if ($url) { $c.After.Service.AgentProxy | Should -BeLike "HTTPS_PROXY=$url`nHTTP_PROXY=$url*" -Because $c.Because } else { $c.After.Service.AgentProxy | Should -BeExactly '' -Because $c.Because }
        }
        'no state file goes before its removal entry' = { param($c)
            if ($c.After.Entry) { $c.After.HasState | Should -BeTrue -Because $c.Because }
        }
        'a failed removal keeps what its rerun needs: the state, the removal copy' = { param($c)
            if ($c.Step.run -ne 'uninstall' -or $c.Step.expect -ne 'failure') { return }
            if ($c.Before.HasState) { $c.After.HasState | Should -BeTrue -Because $c.Because }
            $c.After.ProgramFiles | Should -Contain 'setup.exe' -Because $c.Because
        }
        'a removal that succeeds leaves its removal copy alone, and the state without purge' = { param($c)
            if ($c.Step.run -ne 'uninstall' -or $c.Step.expect -ne 'success') { return }
            $c.After.Service | Should -BeNullOrEmpty -Because $c.Because
            @($c.After.Tasks) | Should -BeNullOrEmpty -Because $c.Because
            $c.After.Entry | Should -BeFalse -Because $c.Because
            $c.After.ProgramFiles | Should -Be @('setup.exe') -Because $c.Because
            $c.After.HasState | Should -Be ($c.Before.HasState -and -not $c.Step.purge) -Because $c.Because
            $c.After.DataFolder | Should -Be (-not $c.Step.purge) -Because $c.Because
        }
        'the removal entry carries a version only after a success' = { param($c)
            # (A failed purge may have taken the whole entry away, its state still there.)
            if ($c.Step.expect -eq 'failure' -and $c.After.Entry) {
                $c.After.DisplayVersion | Should -Be $c.Before.DisplayVersion -Because $c.Because
            } elseif ($c.Step.run -eq 'install') {
                $c.After.DisplayVersion | Should -BeExactly $versions[$c.Life.kind][$c.Catalog] -Because $c.Because
            }
        }
    }
}

AfterAll {
    Remove-CollectorWorld $world
    Stop-ForwardProxy $forwardProxy
}

Describe 'A machine''s life' {
    AfterEach {
        Stop-FolderHolder
        Remove-TestMachine $machine
    }

    It '<name>' -ForEach $lives {
        $life = $_
        # The setup executable writes its removal copy, which a removal keeps.
        $setup = @{ exitCode = 0; stdout = @('Wrote the removal copy.'); effects = @{ writeAfter = @{ '--write-uninstaller' = 'MZ removal copy' } } }
        $machine = New-CollectorMachine @{ accountProxies = $accountProxies; programs = @{ 'brindlecove-setup.exe' = $setup } }
        $results = [System.Collections.Generic.List[object]]::new()
        $number = 0
        foreach ($step in $life.steps) {
            $number++
            if ($null -eq $step.run) { $step.run = 'install' }
            if ($step.run -eq 'event') {
                Edit-Machine $machine { param($m) & $events[$step.event] $m $life.kind }
                continue
            }
            $context = [pscustomobject]@{
                Life = $life; Step = $step; Machine = $machine; Kind = $life.kind
                Catalog = $(if ($step.catalog) { $step.catalog } else { 'first' })
                As = $(if ($step.as) { $step.as } else { 'Administrator' })
                Config = $(if ($step.config) { [int]$step.config } else { 200 })
                Before = $null; After = $null; Result = $null; Because = ''
            }
            $fault = $null
            if ($step.fault) { $fault = $faults[$step.fault] }
            $override = @{}
            if ($null -ne $fault -and $fault.Contains('Routes')) { $override = & $fault.Routes $context }
            Set-LifeRoutes $life.kind $context.Config $override
            if ($null -ne $fault -and $fault.Contains('Set')) { & $fault.Set $context }
            $environment = @{ BRINDLECOVE_FAKE_IDENTITY = $context.As }
            if ($null -ne $fault -and $fault.Contains('Scale')) { $environment['BRINDLECOVE_BENCH_TIME_SCALE'] = [string]$fault.Scale }
            $context.Before = Get-Life $machine $life.kind
            $proxied = (Get-ForwardProxyRequests $forwardProxy).Count

            $context.Result = Invoke-Setup $machine (New-LifeRequest $life $step) (Get-SetupScript -Catalog $catalogs[$context.Catalog]) $environment
            $results.Add($context.Result)

            if ($null -ne $fault -and $fault.Contains('Clear')) { & $fault.Clear $context }
            $context.After = Get-Life $machine $life.kind
            $because = "step $number ($($step.run) as $($context.As)$(if ($step.fault) { ', ' + $step.fault }))"
            $context.Because = $because
            $context.Result.ExitCode | Should -Be $(if ($step.expect -eq 'success') { 0 } else { 1 }) -Because ("$because ended so:`n" + ($context.Result.Lines -join "`n") + "`n" + $context.Result.Stderr)
            foreach ($invariant in $invariants.Keys) {
                $context.Because = "$because, $invariant"
                & $invariants[$invariant] $context
            }
            $expected = @($step.lines | Where-Object { $_ } | ForEach-Object { $_.Replace('<proxy>', $forwardProxy.Url) })
            $found = @($context.Result.Lines | Where-Object { $expected -contains $_ })
            $found | Should -Be $expected -Because $because
            if ($step.through) {
                $config = 'GET ' + $world.Server.Url + "/agent/v1/$($life.kind)/config"
                $all = Get-ForwardProxyRequests $forwardProxy
                @($all | Select-Object -Skip $proxied) | Should -Contain $config -Because $because
            }
        }
        $allow = @('DataDir')
        if ($life.kind -eq 'telegraf') { $allow += 'Value:HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf\Environment' }
        Assert-NoSecretLeak $machine $results.ToArray() @($enrollmentToken, $tokens[$life.kind]) -Allow $allow
    }
}
