# The end-to-end suites' world: one loopback server on the port that the native build's local
# catalog names (archives and agent listener), a template made from the Windows build with the
# release tool and one prepared copy per kind stamped by it, and the secret scan that runs after
# every case over every machine and every run the case made.

$script:CatalogPort = 47831

function New-E2EWorld {
    $nativeBin = Get-NativeBin
    $windowsBin = $env:BRINDLECOVE_WINDOWS_BIN
    if ([string]::IsNullOrEmpty($windowsBin)) { $windowsBin = Join-Path $PSScriptRoot '../../../build/windows/bin' }
    $windowsBin = [System.IO.Path]::GetFullPath($windowsBin)
    $windowsSetup = Join-Path $windowsBin 'brindlecove-setup.exe'
    if (-not (Test-Path -LiteralPath $windowsSetup -PathType Leaf)) { throw "The Windows build is missing: $windowsSetup" }

    $world = [pscustomobject]@{
        NativeSetup = Join-Path $nativeBin 'brindlecove-setup'
        Dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bce2e-' + [Guid]::NewGuid().ToString('N'))
        Server = $null
        AgentUrl = 'http://127.0.0.1:' + $script:CatalogPort + '/'
        ArchiveRoutes = @{}
        Images = @{}
        Tokens = [ordered]@{}
        Kinds = @{}
        Machines = [System.Collections.Generic.List[object]]::new()
        Runs = [System.Collections.Generic.List[object]]::new()
        Secrets = [System.Collections.Generic.List[string]]::new()
    }
    New-Item -ItemType Directory -Path $world.Dir -Force | Out-Null
    Start-E2EServer $world

    # The stand-in vendor archives, at the paths the local catalog names.
    $archives = Join-Path $world.Dir 'archives'
    $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
    & $python (Join-Path $PSScriptRoot 'demo_archives.py') build $archives | Out-Null
    if ($LASTEXITCODE -ne 0) { throw 'demo_archives.py build failed.' }
    foreach ($file in Get-ChildItem -LiteralPath $archives -File) {
        $world.ArchiveRoutes['GET /' + $file.Name] = @{ status = 200; file = $file.FullName }
    }

    # Prepared copies, one per kind, made as a release is: a template, then a stamped profile.
    $tag = Join-Path $nativeBin 'brindlecove-tag'
    $template = Join-Path $world.Dir 'template.exe'
    & $tag make-template $windowsSetup $template | Out-Null
    if ($LASTEXITCODE -ne 0) { throw 'brindlecove-tag make-template failed.' }
    foreach ($kind in 'telegraf', 'vector', 'alloy', 'elastic-agent', 'brindlecove-agent') {
        $token = 'bce_E2e' + ($kind -replace '-', '') + 'Enroll7'
        $world.Tokens[$kind] = $token
        $world.Secrets.Add($token)
        $profilePath = Join-Path $world.Dir "$kind.json"
        [System.IO.File]::WriteAllText($profilePath, '{"format":1,"agent":"' + $kind + '","agent_url":"' + $world.AgentUrl + '","enrollment_token":"' + $token + '"}')
        $image = Join-Path $world.Dir "$kind-prepared.exe"
        & $tag stamp $template $profilePath $image | Out-Null
        if ($LASTEXITCODE -ne 0) { throw "brindlecove-tag stamp failed for $kind." }
        Remove-Item -LiteralPath $profilePath
        $world.Images[$kind] = $image
    }
    foreach ($secret in 'bca_E2eTelegrafToken1', 'bca_E2eVectorToken1', 'bcy_E2eAlloyToken1') { $world.Secrets.Add($secret) }
    return $world
}

# The loopback server on the catalog's port. Another suite may hold the port for a while (the
# Wine suite serves the same catalog).
function Start-E2EServer {
    param($World)
    for ($attempt = 0; $null -eq $World.Server; $attempt++) {
        try { $World.Server = Start-FakeHttp -Port $script:CatalogPort }
        catch { if ($attempt -ge 300) { throw }; Start-Sleep -Seconds 1 }
    }
}

# The same server and folder as a collector world's.
function Remove-E2EWorld { param($World) Remove-CollectorWorld $World }

# The agent listener's answers: enrollments that succeed, and the configuration probe's status.
# -Override replaces single routes ("METHOD path" -> answer).
function Set-E2EAnswers {
    param($World, [int]$ConfigStatus = 200, [hashtable]$Override = @{})
    $routes = @{}
    foreach ($key in $World.ArchiveRoutes.Keys) { $routes[$key] = $World.ArchiveRoutes[$key] }
    $routes['POST /agent/v1/telegraf/enroll'] = @{ status = 200; json = @{ token = 'bca_E2eTelegrafToken1'; instance_id = 'e2e-telegraf-1' } }
    $routes['POST /agent/v1/vector/enroll'] = @{ status = 200; json = @{ token = 'bca_E2eVectorToken1'; instance_id = 'e2e-vector-1' } }
    $routes['POST /agent/v1/alloy/enroll'] = @{ status = 200; json = @{ token = 'bcy_E2eAlloyToken1'; instance_id = 'e2e-alloy-1'; bootstrap = "remotecfg {`n  url = `"https://fleet.example/alloy`"`n}`n"; flags = @('--stability.level=public-preview') } }
    foreach ($kind in 'telegraf', 'vector') {
        $routes["GET /agent/v1/$kind/config"] = @{ status = $ConfigStatus; body = '[agent]' }
    }
    foreach ($key in $Override.Keys) { $routes[$key] = $Override[$key] }
    Set-HttpScenario $World.Server @{ routes = $routes }
}

function Get-E2ERequests {
    param($World, [string]$Method, [string]$Path)
    # Get-HttpRequests hands back one array; unrolled here so that each request is counted.
    $all = Get-HttpRequests $World.Server
    return , @($all | Where-Object { $_.method -eq $Method -and $_.path -eq $Path })
}

# A fresh simulated machine with the vendors' programs described; the setup executable's
# callbacks are not described, so they reach the real native build.
function New-E2EMachine {
    param($World)
    $machine = New-TestMachine
    $programs = New-VendorPrograms $machine
    $programs.Remove('brindlecove-setup.exe')
    Set-MachineState $machine @{ programs = $programs }
    $World.Machines.Add($machine)
    return $machine
}

function Copy-E2EMachine {
    param($World, $Machine)
    $copy = Copy-TestMachine $Machine
    $World.Machines.Add($copy)
    return $copy
}

# Runs the native setup with a kind's prepared copy as its own image; arguments as on Windows.
# -Environment adds the bench's variables to that run only.
function Invoke-E2E {
    param([Parameter(Position = 0)]$World, [Parameter(Position = 1)]$Machine, [Parameter(Position = 2)][string]$Kind,
        [Parameter(ValueFromRemainingArguments = $true)][string[]]$Arguments, [hashtable]$Environment = @{})
    return (Wait-E2EProcess $World (Start-E2EProcess $World $Machine $Kind $Arguments -Environment $Environment))
}

function Start-E2EProcess {
    param($World, $Machine, [string]$Kind, [string[]]$Arguments, [hashtable]$Environment = @{})
    $line = '"' + $World.NativeSetup + '" ' + ($Arguments -join ' ')
    $variables = @{ BRINDLECOVE_NATIVE_IMAGE = $World.Images[$Kind] }
    foreach ($key in $Environment.Keys) { $variables[$key] = $Environment[$key] }
    return (Invoke-NativeCommandLine $Machine $line -Environment $variables -NoWait)
}

function Wait-E2EProcess {
    param($World, $Started)
    $run = Complete-NativeRun $Started
    $World.Runs.Add($run)
    return $run
}

function Start-E2ECase {
    param($World)
    Clear-HttpRequests $World.Server
    $World.Machines.Clear()
    $World.Runs.Clear()
}

# After every case: no secret in any run's output or errors, in any file outside the protected
# data directory (the command lines of the simulated Windows PowerShell included), or in the
# machine state with every program call's command line (Elastic Agent's installer takes its
# token as an argument of its install command, the runner its own through one environment
# variable, Telegraf its credential through its service's environment).
function Complete-E2ECase {
    param($World)
    $allow = @('DataDir', 'Arguments:elastic-agent.exe install', 'Environment:BRINDLECOVE_ENROLLMENT_TOKEN',
        'Value:HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf\Environment')
    try {
        foreach ($machine in $World.Machines) {
            Assert-NoSecretLeak $machine $World.Runs.ToArray() $World.Secrets.ToArray() -Allow $allow
        }
    } finally {
        foreach ($machine in $World.Machines) { Remove-TestMachine $machine }
        $World.Machines.Clear()
    }
}

function Read-E2EState {
    param($Machine, [string]$Kind)
    $path = Join-Path $Machine.ProgramData "Brindlecove/$Kind/installation.json"
    if (-not (Test-Path -LiteralPath $path)) { return $null }
    return [System.IO.File]::ReadAllText($path)
}

# An installed kind: its service running (the delegated agents' services as their installers
# leave them), its state saved as compact JSON, no activation task left behind.
function Assert-E2EInstalled {
    param($World, $Machine, [string]$Kind, [string]$Service)
    $state = Get-MachineState $Machine
    $state.services.ContainsKey($Service) | Should -BeTrue -Because "the $Service service is installed"
    if ($Kind -in 'telegraf', 'vector', 'alloy') { $state.services[$Service].status | Should -Be 'Running' }
    $text = Read-E2EState $Machine $Kind
    $text | Should -Not -BeNullOrEmpty
    $text.Trim() | Should -BeExactly ($text | ConvertFrom-Json | ConvertTo-Json -Depth 16 -Compress)
    @($state.tasks.Keys | Where-Object { $_ -like "*-$Kind-activation" }) | Should -HaveCount 0
}

function Assert-E2ERemoved {
    param($Machine, [string]$Kind, [string]$Service)
    $state = Get-MachineState $Machine
    $state.services.ContainsKey($Service) | Should -BeFalse -Because "the $Service service is removed"
    @($state.tasks.Keys | Where-Object { $_ -like "Brindlecove-$Kind-*" }) | Should -HaveCount 0
    # Only the removal copy itself stays in the program folder.
    @(Get-ChildItem -LiteralPath (Join-Path $Machine.ProgramFiles "Brindlecove/$Kind") -Recurse -File | ForEach-Object Name) | Should -Be @('setup.exe')
}

# Runs a registered task as the task scheduler would: its program is the removal copy that the
# real --write-uninstaller left, played by the native build reading that file as its own image,
# with the task's argument string. -Console adds --console, so the lines can be read (with
# --quiet also present, console mode wins).
function Invoke-E2ETask {
    param($World, $Machine, [string]$TaskName, [switch]$Console)
    $state = Get-MachineState $Machine
    if (-not $state.tasks.ContainsKey($TaskName)) { throw "No task $TaskName is registered." }
    $action = @($state.tasks[$TaskName].actions)[0]
    $program = [string]$action.Execute
    if (-not (Test-Path -LiteralPath $program -PathType Leaf)) { throw "The task's program is missing: $program" }
    $line = '"' + $World.NativeSetup + '" ' + [string]$action.Argument
    if ($Console) { $line += ' --console' }
    $run = Invoke-NativeCommandLine $Machine $line -Environment @{ BRINDLECOVE_NATIVE_IMAGE = $program }
    $World.Runs.Add($run)
    return $run
}

# The route key of a kind's vendor archive on the loopback server.
function Get-E2EArchiveRoute {
    param($World, [string]$Kind)
    $keys = @($World.ArchiveRoutes.Keys | Where-Object { $_ -like "GET /$Kind-*" -and $_ -match 'amd64|x86_64' })
    if ($keys.Count -ne 1) { throw "No single archive route for $Kind." }
    return $keys[0]
}

# An archive answer that the server keeps back until the test creates the release file.
function New-E2EHeldArchive {
    param($World, [string]$Kind, [string]$Release)
    $route = Get-E2EArchiveRoute $World $Kind
    return @{ $route = @{ status = 200; file = $World.ArchiveRoutes[$route].file; hold = $Release } }
}
