# The script bench: test machines (temporary ProgramFiles / ProgramData and a machine-state
# document for the fake Windows layer), loopback servers, test archives, and runs of the
# installation script in a fresh PowerShell process exactly as the setup executable runs it.

Set-StrictMode -Version Latest

$script:FakeLayerPath = Join-Path $PSScriptRoot 'FakeWindows.psm1'
$script:FakeHttpPath = Join-Path $PSScriptRoot 'fake_http.py'
$script:SyslogCatcherPath = Join-Path $PSScriptRoot 'syslog_catcher.py'
$script:PrivateDevLogPath = Join-Path $PSScriptRoot 'private_dev_log.sh'

# The command line that the setup executable gives Windows PowerShell, word for word.
$script:Bootstrap = 'if ($ExecutionContext.SessionState.LanguageMode -ne ''FullLanguage'') { ''Setup failed: PowerShell runs in Constrained Language mode on this machine (an application control policy); the installation needs Full Language mode.''; exit 1 }; [Console]::InputEncoding = New-Object Text.UTF8Encoding($false); $envelope = [Microsoft.PowerShell.Commands.JsonObject]::ConvertFromJson([Console]::In.ReadToEnd(), [ref]$null); try { & ([ScriptBlock]::Create($envelope.script)) $envelope.request } catch [Management.Automation.ParseException] { if ($_.FullyQualifiedErrorId -ne ''ScriptContainedMaliciousContent'') { throw }; ''Setup failed: the security software on this machine (antimalware scan interface) refused the installation script.''; exit 1 }'

# The PowerShell that runs the script: BRINDLECOVE_PWSH, else pwsh on the PATH. (A dotnet global
# tool reports the dotnet host as its process path, so the running process cannot tell.)
function Get-PwshPath {
    if (-not [string]::IsNullOrEmpty($env:BRINDLECOVE_PWSH)) { return $env:BRINDLECOVE_PWSH }
    return (Get-Command pwsh -CommandType Application | Select-Object -First 1).Source
}

function Get-BootstrapCommand { return $script:Bootstrap }
# The installation script as the build joins it from its parts (build/<preset>/setup/setup.ps1),
# named by BRINDLECOVE_SETUP_SCRIPT: CTest sets it for the suites.
function Get-TemplatePath {
    $path = $env:BRINDLECOVE_SETUP_SCRIPT
    if ([string]::IsNullOrEmpty($path) -or -not [System.IO.File]::Exists($path)) {
        throw 'BRINDLECOVE_SETUP_SCRIPT names no installation script: run the suite through ctest, or set it to the build''s setup/setup.ps1 (build/native/setup/setup.ps1).'
    }
    return $path
}

# ---------------------------------------------------------------------------------------------
# Test machines

# Where a machine under a root keeps its folders and state; each machine has a lock of its own.
function New-MachinePaths {
    param([string]$root)
    return [pscustomobject]@{
        Root = $root
        ProgramFiles = Join-Path $root 'Program Files'
        ProgramData = Join-Path $root 'ProgramData'
        StatePath = Join-Path $root 'machine.json'
        LockPrefix = 'bench' + [Guid]::NewGuid().ToString('N') + '-'
        SetupExe = Join-Path $root 'setup/brindlecove-setup.exe'
    }
}

function New-TestMachine {
    param([hashtable]$State = @{})
    $root = Join-Path ([System.IO.Path]::GetTempPath()) ('bcbench-' + [Guid]::NewGuid().ToString('N'))
    $machine = New-MachinePaths $root
    New-Item -ItemType Directory -Path $machine.ProgramFiles, $machine.ProgramData, (Split-Path $machine.SetupExe) -Force | Out-Null
    # The fake layer runs a program named by its path only when the file is there.
    [System.IO.File]::WriteAllText($machine.SetupExe, 'MZ stand-in for the setup executable')
    Set-MachineState $machine $State
    return $machine
}

# A copy of a machine as it stands (files and machine state), with a lock of its own: one
# installation forked into several to try what follows from it.
function Copy-TestMachine {
    param($Machine)
    $root = Join-Path ([System.IO.Path]::GetTempPath()) ('bcbench-' + [Guid]::NewGuid().ToString('N'))
    Copy-Item -LiteralPath $Machine.Root -Destination $root -Recurse -Force
    $copy = New-MachinePaths $root
    # Paths recorded in the state (services' image paths, tasks, calls) name the original root.
    $text = [System.IO.File]::ReadAllText($copy.StatePath).Replace($Machine.Root, $root)
    [System.IO.File]::WriteAllText($copy.StatePath, $text, [System.Text.UTF8Encoding]::new($false))
    return $copy
}

function Remove-TestMachine {
    param($Machine)
    if ($null -ne $Machine -and (Test-Path -LiteralPath $Machine.Root)) {
        Remove-Item -LiteralPath $Machine.Root -Recurse -Force -ErrorAction SilentlyContinue
    }
}

function Set-MachineState {
    param($Machine, [hashtable]$State)
    [System.IO.File]::WriteAllText($Machine.StatePath, (ConvertTo-Json -InputObject $State -Depth 32), [System.Text.UTF8Encoding]::new($false))
}

function Get-MachineState {
    param($Machine)
    return (Get-Content -LiteralPath $Machine.StatePath -Raw | ConvertFrom-Json -AsHashtable)
}

# The calls that the machine recorded, less the setup executable's walks through the
# installation's own folders (--secure-tree, --remove-tree), which installations and removals
# make on every run.
function Get-CallsBesidesFolderWalks {
    param($Machine)
    $state = Get-MachineState $Machine
    if (-not $state.ContainsKey('calls')) { return }
    $state.calls | Where-Object { $null -ne $_ -and @($_.arguments) -notcontains '--secure-tree' -and @($_.arguments) -notcontains '--remove-tree' }
}

# ---------------------------------------------------------------------------------------------
# Loopback HTTP servers

# A certificate authority of the test's own and a server certificate under a name, made with
# openssl; clients trust the authority through SSL_CERT_FILE.
function New-TestCertificates {
    param([string]$Name)
    $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bccert-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir -Force | Out-Null
    $certificates = [pscustomobject]@{
        Dir = $dir; Name = $Name
        Authority = Join-Path $dir 'authority.pem'; AuthorityKey = Join-Path $dir 'authority.key'
        Certificate = Join-Path $dir 'server.pem'; Key = Join-Path $dir 'server.key'
    }
    $request = Join-Path $dir 'server.csr'
    $extensions = Join-Path $dir 'server.ext'
    [System.IO.File]::WriteAllText($extensions, "subjectAltName = DNS:$Name`nbasicConstraints = CA:FALSE`nextendedKeyUsage = serverAuth`n")
    $steps = @(
        @('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Brindlecove test authority',
            '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
            '-keyout', $certificates.AuthorityKey, '-out', $certificates.Authority),
        @('req', '-newkey', 'rsa:2048', '-nodes', '-subj', "/CN=$Name", '-keyout', $certificates.Key, '-out', $request),
        @('x509', '-req', '-in', $request, '-CA', $certificates.Authority, '-CAkey', $certificates.AuthorityKey,
            '-CAcreateserial', '-days', '2', '-extfile', $extensions, '-out', $certificates.Certificate)
    )
    foreach ($step in $steps) {
        $output = & openssl @step 2>&1
        if ($LASTEXITCODE -ne 0) { throw "openssl $($step[0]) failed: $output" }
    }
    return $certificates
}

function Start-FakeHttp {
    # -Port binds a fixed port (the archive server that a build's local catalog names); 0 picks a free one.
    # -Tls (from New-TestCertificates) serves HTTPS under the certificate's name.
    param([hashtable]$Scenario = @{ routes = @{} }, [int]$Port = 0, $Tls)
    $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bchttp-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir -Force | Out-Null
    $server = [pscustomobject]@{
        Dir = $dir
        ScenarioPath = Join-Path $dir 'scenario.json'
        LogPath = Join-Path $dir 'requests.jsonl'
        PortPath = Join-Path $dir 'port'
        Process = $null
        Port = 0
        Url = ''
    }
    Set-HttpScenario $server $Scenario
    $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
    $info = [System.Diagnostics.ProcessStartInfo]::new($python)
    foreach ($a in $script:FakeHttpPath, '--scenario', $server.ScenarioPath, '--log', $server.LogPath, '--port-file', $server.PortPath, '--port', [string]$Port, '--lifetime', '900') {
        $info.ArgumentList.Add($a)
    }
    if ($null -ne $Tls) {
        foreach ($a in '--tls-cert', $Tls.Certificate, '--tls-key', $Tls.Key) { $info.ArgumentList.Add($a) }
    }
    $info.UseShellExecute = $false
    $server.Process = [System.Diagnostics.Process]::Start($info)
    # Bounded wait for the server to report its port.
    for ($i = 0; $i -lt 200 -and -not (Test-Path -LiteralPath $server.PortPath) -and -not $server.Process.HasExited; $i++) { Start-Sleep -Milliseconds 50 }
    if (-not (Test-Path -LiteralPath $server.PortPath)) { throw 'The fake HTTP server did not start.' }
    $server.Port = [int](Get-Content -LiteralPath $server.PortPath -Raw)
    $server.Url = if ($null -eq $Tls) { 'http://127.0.0.1:' + $server.Port } else { 'https://' + $Tls.Name + ':' + $server.Port }
    return $server
}

function Set-HttpScenario {
    param($Server, [hashtable]$Scenario)
    $temporary = $Server.ScenarioPath + '.tmp'
    [System.IO.File]::WriteAllText($temporary, (ConvertTo-Json -InputObject $Scenario -Depth 32), [System.Text.UTF8Encoding]::new($false))
    Move-Item -LiteralPath $temporary -Destination $Server.ScenarioPath -Force
}

function Get-HttpRequests {
    param($Server)
    if (-not (Test-Path -LiteralPath $Server.LogPath)) { return , @() }
    return , @(Get-Content -LiteralPath $Server.LogPath | Where-Object { $_ } | ForEach-Object { $_ | ConvertFrom-Json -AsHashtable })
}

# What the server answered, one entry per answer: method, path, status and the body bytes sent.
function Get-HttpAnswers {
    param($Server)
    $path = $Server.LogPath + '.answers'
    if (-not (Test-Path -LiteralPath $path)) { return , @() }
    return , @(Get-Content -LiteralPath $path | Where-Object { $_ } | ForEach-Object { $_ | ConvertFrom-Json -AsHashtable })
}

function Clear-HttpRequests {
    param($Server)
    foreach ($path in $Server.LogPath, ($Server.LogPath + '.answers')) {
        if (Test-Path -LiteralPath $path) { Remove-Item -LiteralPath $path -Force }
    }
}

function Stop-FakeHttp {
    param($Server)
    if ($null -eq $Server) { return }
    if ($null -ne $Server.Process -and -not $Server.Process.HasExited) {
        $Server.Process.Kill()
        $Server.Process.WaitForExit(5000) | Out-Null
    }
    Remove-Item -LiteralPath $Server.Dir -Recurse -Force -ErrorAction SilentlyContinue
}

# A forward proxy on loopback as estates run one: Debian's tinyproxy, with a log of its own.
function Start-ForwardProxy {
    $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcproxy-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir -Force | Out-Null
    $proxy = [pscustomobject]@{ Dir = $dir; LogPath = Join-Path $dir 'tinyproxy.log'; Process = $null; Port = 0; Url = '' }
    $tinyproxy = (Get-Command tinyproxy -CommandType Application -ErrorAction Stop | Select-Object -First 1).Source
    # tinyproxy takes no port 0: a free one, closed again just before it binds it.
    $listener = [System.Net.Sockets.TcpListener]::new([System.Net.IPAddress]::Loopback, 0)
    $listener.Start()
    $proxy.Port = $listener.LocalEndpoint.Port
    $listener.Stop()
    $config = Join-Path $dir 'tinyproxy.conf'
    [System.IO.File]::WriteAllLines($config, [string[]]@(
            "Port $($proxy.Port)", 'Listen 127.0.0.1', 'Timeout 60', "LogFile `"$($proxy.LogPath)`"", 'LogLevel Info',
            'MaxClients 50', 'Allow 127.0.0.1', 'DisableViaHeader Yes'))
    $info = [System.Diagnostics.ProcessStartInfo]::new($tinyproxy)
    foreach ($a in '-d', '-c', $config) { $info.ArgumentList.Add($a) }
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $proxy.Process = [System.Diagnostics.Process]::Start($info)
    for ($i = 0; $i -lt 200 -and -not $proxy.Process.HasExited; $i++) {
        if ((Test-Path -LiteralPath $proxy.LogPath) -and (Select-String -LiteralPath $proxy.LogPath -SimpleMatch 'Accepting connections' -Quiet)) { break }
        Start-Sleep -Milliseconds 50
    }
    if ($proxy.Process.HasExited) { throw "tinyproxy did not start: $($proxy.Process.StandardError.ReadToEnd())" }
    $proxy.Url = 'http://127.0.0.1:' + $proxy.Port
    return $proxy
}

# The requests the proxy was asked for, as "METHOD target": "GET http://host:port/path" for a
# plain request, "CONNECT host:port" for a tunnel.
function Get-ForwardProxyRequests {
    param($Proxy)
    if (-not (Test-Path -LiteralPath $Proxy.LogPath)) { return , @() }
    return , @(Get-Content -LiteralPath $Proxy.LogPath | ForEach-Object {
            if ($_ -match '\]: Request \(file descriptor \d+\): (\S+) (\S+) HTTP/') { $Matches[1] + ' ' + $Matches[2] }
        })
}

function Get-ForwardProxyLogText {
    param($Proxy)
    if (-not (Test-Path -LiteralPath $Proxy.LogPath)) { return '' }
    return [System.IO.File]::ReadAllText($Proxy.LogPath)
}

function Stop-ForwardProxy {
    param($Proxy, [switch]$KeepLog)
    if ($null -eq $Proxy) { return }
    if ($null -ne $Proxy.Process -and -not $Proxy.Process.HasExited) {
        $Proxy.Process.Kill()
        $Proxy.Process.WaitForExit(5000) | Out-Null
    }
    if (-not $KeepLog) { Remove-Item -LiteralPath $Proxy.Dir -Recurse -Force -ErrorAction SilentlyContinue }
}

# ---------------------------------------------------------------------------------------------
# Archives and catalogs

function New-TestArchive {
    # Entries: name inside the archive -> text or bytes. A name ending in "/" is a folder.
    param([string]$Path, [System.Collections.IDictionary]$Entries)
    Add-Type -AssemblyName System.IO.Compression
    if (Test-Path -LiteralPath $Path) { Remove-Item -LiteralPath $Path -Force }
    $stream = [System.IO.File]::Open($Path, 'CreateNew')
    try {
        $zip = [System.IO.Compression.ZipArchive]::new($stream, [System.IO.Compression.ZipArchiveMode]::Create)
        try {
            foreach ($name in $Entries.Keys) {
                $entry = $zip.CreateEntry($name)
                if ($name.EndsWith('/')) { continue }
                $content = $Entries[$name]
                if ($content -is [string]) { $content = [System.Text.Encoding]::UTF8.GetBytes($content) }
                $writer = $entry.Open()
                try { $writer.Write([byte[]]$content, 0, $content.Length) } finally { $writer.Dispose() }
            }
        } finally { $zip.Dispose() }
    } finally { $stream.Dispose() }
    return $Path
}

function Get-FileDigest {
    param([string]$Path, [string]$Algorithm = 'SHA256')
    return (Get-FileHash -LiteralPath $Path -Algorithm $Algorithm).Hash.ToLowerInvariant()
}

# A catalog for one or more kinds. Entries: kind -> @{ version; amd64 = @{url; algorithm; hash}; arm64 = ... }
function New-CatalogText {
    param([System.Collections.IDictionary]$Entries)
    $catalog = [ordered]@{}
    foreach ($kind in $Entries.Keys) {
        $source = $Entries[$kind]
        $item = [ordered]@{ version = $source.version }
        foreach ($arch in 'amd64', 'arm64') {
            if ($source.Contains($arch)) {
                $e = $source[$arch]
                $item[$arch] = [ordered]@{ url = $e.url; algorithm = $e.algorithm; hash = $e.hash }
            }
        }
        $catalog[$kind] = $item
    }
    return (ConvertTo-Json -InputObject $catalog -Depth 8)
}

# The stand-in vendor archives (demo_archives.py), served by a loopback server, and a catalog
# that pins them. Returns the catalog text and the routes to merge into the server's scenario.
# -Next: the second catalog, with the next version of each kind that the setup upgrades itself
# (Telegraf, Vector, Alloy), for upgrades from the first.
function New-StandInCatalog {
    param($Server, [string]$Directory, [hashtable]$Versions = @{}, [switch]$Next)
    $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
    & $python (Join-Path $PSScriptRoot 'demo_archives.py') build $Directory
    if ($LASTEXITCODE -ne 0) { throw 'demo_archives.py build failed.' }
    $files = [ordered]@{
        telegraf = @{ version = '1.40.2'; algorithm = 'SHA256'; amd64 = 'telegraf-1.40.2_windows_amd64.zip'; arm64 = 'telegraf-1.40.2_windows_arm64.zip' }
        vector = @{ version = '0.60.0'; algorithm = 'SHA256'; amd64 = 'vector-0.60.0-x86_64-pc-windows-msvc.zip' }
        'elastic-agent' = @{ version = '9.5.5'; algorithm = 'SHA512'; amd64 = 'elastic-agent-9.5.5-windows-x86_64.zip'; arm64 = 'elastic-agent-9.5.5-windows-arm64.zip' }
        alloy = @{ version = '1.21.3'; algorithm = 'SHA256'; amd64 = 'alloy-installer-windows-amd64.exe.zip' }
    }
    $folder = ''
    if ($Next) {
        $files.telegraf = @{ version = '1.41.0'; algorithm = 'SHA256'; amd64 = 'telegraf-1.41.0_windows_amd64.zip' }
        $files.vector = @{ version = '0.61.0'; algorithm = 'SHA256'; amd64 = 'vector-0.61.0-x86_64-pc-windows-msvc.zip' }
        $files.alloy = @{ version = '1.22.0'; algorithm = 'SHA256'; amd64 = 'alloy-installer-windows-amd64.exe.zip' }
        $files.Remove('elastic-agent')
        $folder = 'next/'
    }
    $routes = @{}
    $entries = [ordered]@{}
    foreach ($kind in $files.Keys) {
        $f = $files[$kind]
        $version = $f.version
        if ($Versions.ContainsKey($kind)) { $version = $Versions[$kind] }
        $entries[$kind] = [ordered]@{ version = $version }
        foreach ($arch in 'amd64', 'arm64') {
            if (-not $f.Contains($arch)) { continue }
            $path = Join-Path $Directory ($folder + $f[$arch])
            $routes['GET /archives/' + $folder + $f[$arch]] = @{ status = 200; file = $path }
            $entries[$kind][$arch] = @{ url = $Server.Url + '/archives/' + $folder + $f[$arch]; algorithm = $f.algorithm; hash = (Get-FileDigest $path $f.algorithm) }
        }
    }
    return [pscustomobject]@{ Catalog = (New-CatalogText $entries); Routes = $routes }
}

# Stand-ins for the vendors' programs as the installation relies on them, described for the fake
# layer: each records its arguments (and the runner its token variable) and changes the machine
# the way the real program does. Exit codes and the Alloy installer's service are the test's choice.
function New-VendorPrograms {
    param(
        $Machine,
        # $null: the installer's process reports no exit code.
        $AlloyInstallerExit = 0,
        [bool]$AlloyCreatesService = $true,
        [int]$AlloyUninstallerExit = 0,
        [int]$ElasticExit = 0,
        [string[]]$ElasticOutput = @(),
        [int]$RunnerExit = 0)
    $alloyDir = Join-Path (Join-Path $Machine.ProgramFiles 'GrafanaLabs') 'Alloy'
    $elasticDir = Join-Path (Join-Path $Machine.ProgramFiles 'Elastic') 'Agent'
    $servicesKey = 'HKLM:\SYSTEM\CurrentControlSet\Services\'
    $stopped = { param($display) @{ displayName = $display; status = 'Stopped'; startType = 'Automatic'; processId = 0 } }
    $alloyEffects = @{ files = @{ (Join-Path $alloyDir 'uninstall.exe') = 'MZ Alloy uninstaller'; (Join-Path $alloyDir 'alloy-windows-amd64.exe') = 'MZ Alloy' } }
    if ($AlloyCreatesService) {
        $alloyEffects['services'] = @{ Alloy = (& $stopped 'Alloy') }
        $alloyEffects['registry'] = @{ ($servicesKey + 'Alloy') = @{ ImagePath = @{ type = 'ExpandString'; value = '"' + (Join-Path $alloyDir 'alloy-windows-amd64.exe') + '"' } } }
    }
    $installedElastic = Join-Path $elasticDir 'elastic-agent.exe'
    return @{
        'brindlecove-setup.exe' = @{ effects = @{ writeAfter = @{ '--write-uninstaller' = 'MZ removal copy'; '--extract-runner' = 'MZ agent runner' } } }
        'alloy-installer-windows-amd64.exe' = @{ exitCode = $AlloyInstallerExit; effects = $alloyEffects }
        'uninstall.exe' = @{
            exitCode = $AlloyUninstallerExit
            effects = @{ removeServices = @('Alloy'); removeRegistry = @('HKLM:\SOFTWARE\GrafanaLabs\Alloy', ($servicesKey + 'Alloy')); removePaths = @((Join-Path $alloyDir 'alloy-windows-amd64.exe')) }
        }
        'elastic-agent.exe' = @{
            exitCode = $ElasticExit
            stdout = $ElasticOutput
            effects = @{ services = @{ 'Elastic Agent' = (& $stopped 'Elastic Agent') }; files = @{ $installedElastic = 'MZ Elastic Agent' } }
        }
        $installedElastic = @{ effects = @{ removeServices = @('Elastic Agent'); removePaths = @($elasticDir) } }
        # The runner creates its service as LocalSystem with its own path and service argument;
        # the service stays whatever its exit code (as an earlier runner left it when its start
        # failed).
        'brindlecove-agent.exe' = @{
            recordEnvironment = @('BRINDLECOVE_ENROLLMENT_TOKEN')
            verbs = @{
                install = @{ exitCode = $RunnerExit; effects = @{
                        services = @{ 'brindlecove-agent' = (& $stopped 'Brindlecove Agent') }
                        registry = @{ ($servicesKey + 'brindlecove-agent') = @{
                                ImagePath = @{ type = 'ExpandString'; value = '"' + (Join-Path $Machine.ProgramFiles 'Brindlecove/brindlecove-agent/brindlecove-agent.exe') + '" service' }
                                ObjectName = @{ type = 'String'; value = 'LocalSystem' } } } } }
                uninstall = @{ effects = @{ removeServices = @('brindlecove-agent'); removeRegistry = @($servicesKey + 'brindlecove-agent') } }
            }
        }
    }
}

# ---------------------------------------------------------------------------------------------
# The script

# The template with its markers replaced, by the same rules as the setup executable. With
# -Action, the body of the dispatch (Invoke-Action) is replaced, so that a test can drive the
# frame's functions from inside a real run; the frame around it stays as it is.
function Get-SetupScript {
    param(
        [string]$Catalog = '{}',
        [string]$Arch = 'amd64',
        [string]$CpuArch = 'x86_64',
        [string]$Version = '1.0.0',
        [string]$Action)
    $text = [System.IO.File]::ReadAllText((Get-TemplatePath))
    $text = $text.Replace('__PAYLOADS__', $Catalog).Replace('__ARCH__', $Arch).Replace('__CPU_ARCH__', $CpuArch).Replace('__VERSION__', $Version)
    if ($PSBoundParameters.ContainsKey('Action')) {
        $tokens = $null
        $errors = $null
        $ast = [System.Management.Automation.Language.Parser]::ParseInput($text, [ref]$tokens, [ref]$errors)
        if (@($errors).Count -gt 0) { throw "The substituted script does not parse: $($errors[0].Message)" }
        $dispatch = @($ast.FindAll({ param($n) $n -is [System.Management.Automation.Language.FunctionDefinitionAst] -and $n.Name -eq 'Invoke-Action' }, $true))
        if ($dispatch.Count -ne 1) { throw 'The script has no single Invoke-Action function.' }
        $extent = $dispatch[0].Extent
        $replacement = "function Invoke-Action {`n    param(`$Request)`n" + $Action + "`n}"
        $text = $text.Substring(0, $extent.StartOffset) + $replacement + $text.Substring($extent.EndOffset)
    }
    return $text
}

function ConvertTo-SortedValue {
    param($Value)
    if ($Value -is [System.Collections.IDictionary]) {
        $sorted = [ordered]@{}
        $keys = [string[]]@($Value.Keys)
        [Array]::Sort($keys, [StringComparer]::Ordinal)
        foreach ($key in $keys) { $sorted[$key] = ConvertTo-SortedValue $Value[$key] }
        return $sorted
    }
    if ($Value -is [array]) {
        return , @($Value | ForEach-Object { ConvertTo-SortedValue $_ })
    }
    return $Value
}

# The envelope as the setup executable writes it: compact JSON, members in byte order.
function ConvertTo-Envelope {
    param([System.Collections.IDictionary]$Request, [string]$Script)
    $envelope = ConvertTo-SortedValue @{ request = $Request; script = $Script }
    return (ConvertTo-Json -InputObject $envelope -Depth 32 -Compress)
}

function New-SetupProcess {
    # -Log (from Start-PowerShellLog): the run logs as Windows does under its logging policies.
    # -LanguageMode ConstrainedLanguage: the command runs as an application control policy
    # (WDAC, AppLocker) makes Windows run text given to -Command.
    param($Machine, [System.Collections.IDictionary]$Request, [string]$Script, [hashtable]$Environment = @{}, $Log,
        [ValidateSet('FullLanguage', 'ConstrainedLanguage')][string]$LanguageMode = 'FullLanguage')
    $command = "Import-Module '" + $script:FakeLayerPath.Replace("'", "''") + "'; "
    if ($LanguageMode -eq 'FullLanguage') {
        $command += $script:Bootstrap
    } else {
        $command += "`$ExecutionContext.SessionState.LanguageMode = '$LanguageMode'; Invoke-Expression '" + $script:Bootstrap.Replace("'", "''") + "'"
    }
    $arguments = @('-NoLogo', '-NoProfile', '-NonInteractive', '-OutputFormat', 'Text', '-Command', $command)
    if ($null -eq $Log) {
        $info = [System.Diagnostics.ProcessStartInfo]::new((Get-PwshPath))
    } else {
        $work = Join-Path $Log.Dir ('run-' + [Guid]::NewGuid().ToString('N'))
        $info = [System.Diagnostics.ProcessStartInfo]::new('unshare')
        $arguments = @('-m', '--propagation', 'private', $script:PrivateDevLogPath, $Log.Socket, $work, (Get-PwshPath), '-SettingsFile', $Log.SettingsPath) + $arguments
    }
    foreach ($a in $arguments) {
        $info.ArgumentList.Add($a)
    }
    $info.UseShellExecute = $false
    $info.RedirectStandardInput = $true
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.StandardOutputEncoding = [System.Text.UTF8Encoding]::new($false)
    $info.StandardErrorEncoding = [System.Text.UTF8Encoding]::new($false)
    $info.Environment['ProgramFiles'] = $Machine.ProgramFiles
    $info.Environment['ProgramData'] = $Machine.ProgramData
    $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $Machine.StatePath
    $info.Environment['BRINDLECOVE_FAKE_LOCK_PREFIX'] = $Machine.LockPrefix
    $info.Environment['BRINDLECOVE_SETUP_EXE'] = $Machine.SetupExe
    $info.Environment['NO_COLOR'] = '1'
    foreach ($key in $Environment.Keys) { $info.Environment[$key] = $Environment[$key] }
    $process = [System.Diagnostics.Process]::Start($info)
    $bytes = [System.Text.UTF8Encoding]::new($false).GetBytes((ConvertTo-Envelope $Request $Script))
    try {
        $process.StandardInput.BaseStream.Write($bytes, 0, $bytes.Length)
        $process.StandardInput.Close()
    } catch [System.IO.IOException] {
        # PowerShell stopped before it read its input (a policy refused the run): its lines and
        # exit code tell why, as they do for the setup executable.
    }
    return [pscustomobject]@{
        Process = $process
        Stdout = $process.StandardOutput.ReadToEndAsync()
        Stderr = $process.StandardError.ReadToEndAsync()
    }
}

function Complete-SetupProcess {
    param($Run, [int]$TimeoutSeconds = 120)
    if (-not $Run.Process.WaitForExit($TimeoutSeconds * 1000)) {
        $Run.Process.Kill($true)
        throw "The script run did not end within $TimeoutSeconds seconds."
    }
    $Run.Process.WaitForExit()
    $stdout = $Run.Stdout.GetAwaiter().GetResult()
    $lines = @($stdout -split "`n" | ForEach-Object { $_.TrimEnd("`r") })
    if ($lines.Count -gt 0 -and $lines[-1] -eq '') { $lines = @($lines | Select-Object -SkipLast 1) }
    return [pscustomobject]@{
        ExitCode = $Run.Process.ExitCode
        Lines = [string[]]$lines
        Stdout = $stdout
        Stderr = $Run.Stderr.GetAwaiter().GetResult()
    }
}

# A Windows exit code as a run on this bench reports it: a POSIX exit status keeps only the low
# 8 bits (1618 arrives as 82).
function Get-BenchExitCode {
    param([int]$WindowsCode)
    return ($WindowsCode -band 0xFF)
}

function Invoke-Setup {
    param($Machine, [System.Collections.IDictionary]$Request, [string]$Script, [hashtable]$Environment = @{}, $Log,
        [string]$LanguageMode = 'FullLanguage')
    if (-not $PSBoundParameters.ContainsKey('Script')) { $Script = Get-SetupScript }
    $run = New-SetupProcess -Machine $Machine -Request $Request -Script $Script -Environment $Environment -Log $Log -LanguageMode $LanguageMode
    return (Complete-SetupProcess $run)
}

# ---------------------------------------------------------------------------------------------
# PowerShell's own logging. Windows records module logging (every command's parameter bindings)
# and script block logging in its PowerShell event log when a policy says so; PowerShell 7 on
# Linux takes the same policies from its settings file and writes the records to syslog. A run
# with -Log gets a /dev/log of its own (private_dev_log.sh) that a catcher holds.

# Whether this machine lets a process mount in a private namespace.
function Test-PrivateMount {
    & unshare -m --propagation private true 2>$null
    return ($LASTEXITCODE -eq 0)
}

function Start-PowerShellLog {
    $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bclog-' + [Guid]::NewGuid().ToString('N'))
    New-Item -ItemType Directory -Path $dir -Force | Out-Null
    $log = [pscustomobject]@{
        Dir = $dir
        Socket = Join-Path $dir 'log.sock'
        RecordsPath = Join-Path $dir 'records.jsonl'
        SettingsPath = Join-Path $dir 'powershell.config.json'
        Process = $null
    }
    # What security baselines switch on: module logging for every module and script block
    # logging; every level, so that nothing is filtered before the test sees it.
    $settings = @{
        PowerShellPolicies = @{
            ModuleLogging = @{ EnableModuleLogging = $true; ModuleNames = @('*') }
            ScriptBlockLogging = @{ EnableScriptBlockLogging = $true }
        }
        LogLevel = 'Verbose'
    }
    [System.IO.File]::WriteAllText($log.SettingsPath, (ConvertTo-Json -InputObject $settings -Depth 8), [System.Text.UTF8Encoding]::new($false))
    $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
    $info = [System.Diagnostics.ProcessStartInfo]::new($python)
    foreach ($a in $script:SyslogCatcherPath, 'serve', $log.Socket, $log.RecordsPath) { $info.ArgumentList.Add($a) }
    $info.UseShellExecute = $false
    $log.Process = [System.Diagnostics.Process]::Start($info)
    if (-not (Wait-ForFile ($log.RecordsPath + '.ready') 20)) { throw 'The syslog catcher did not start.' }
    return $log
}

function Stop-PowerShellLog {
    param($Log)
    if ($null -eq $Log) { return }
    if ($null -ne $Log.Process -and -not $Log.Process.HasExited) {
        $python = (Get-Command python3 -CommandType Application | Select-Object -First 1).Source
        & $python $script:SyslogCatcherPath stop $Log.Socket
        if (-not $Log.Process.WaitForExit(10000)) { $Log.Process.Kill() }
    }
    Remove-Item -LiteralPath $Log.Dir -Recurse -Force -ErrorAction SilentlyContinue
}

# The records so far, each with its text and where the logged code lies: the "Script Name" of a
# command record, the "Path" of a script block record (empty for the script's own text).
function Get-PowerShellLogRecords {
    param($Log)
    if (-not (Test-Path -LiteralPath $Log.RecordsPath)) { return , @() }
    $records = foreach ($line in [System.IO.File]::ReadAllLines($Log.RecordsPath)) {
        if ([string]::IsNullOrEmpty($line)) { continue }
        $text = (ConvertFrom-Json -InputObject $line).text
        $source = ''
        if ($text -match '(?m)^\s*Script Name = (.*)$') { $source = $Matches[1].Trim() }
        elseif ($text -match '(?m)^Path: (.*)$') { $source = $Matches[1].Trim() }
        [pscustomobject]@{ Text = $text; Source = $source }
    }
    return , @($records)
}

function New-InstallRequest {
    param([string]$Agent, [string]$AgentUrl = 'https://brindlecove.example/', [string]$Token = 'bce_EnrollSecret123', [string]$Mode = 'enroll')
    return [ordered]@{
        action = 'install'
        agent = $Agent
        profile = [ordered]@{ agent = $Agent; agent_url = $AgentUrl; enrollment_token = $Token; format = 1; mode = $Mode }
    }
}

# Fails when a secret appears where it must not: in the run's output or errors, in any file of
# the test machine outside the protected data directory, or anywhere in the machine state
# (registry values, services, tasks, the command lines and environments of programs). -Allow
# names the only places it may be: 'DataDir' (files in the protected data directories),
# 'Arguments:<program file name>' (that program's argument list; 'Arguments:<name> <first
# argument>' only the calls that begin with that argument), 'Environment:<variable>' (the
# recorded environment variable of a program), 'Value:<key>\<value name>' (one registry value).
# -Result takes one run's result or several.
function Assert-NoSecretLeak {
    param($Machine, [object[]]$Result, [string[]]$Secrets, [string[]]$Allow = @())
    $protected = Join-Path $Machine.ProgramData 'Brindlecove'
    $state = Get-MachineState $Machine
    $calls = @()
    foreach ($call in @($state['calls'])) {
        if ($null -eq $call) { continue }
        $copy = @{}
        foreach ($k in $call.Keys) { $copy[$k] = $call[$k] }
        $leaf = ([string]$call['command'] -split '[\\/]')[-1]
        $verb = ''
        if (@($call['arguments']).Count -gt 0) { $verb = ' ' + [string]@($call['arguments'])[0] }
        if ($Allow -contains ('Arguments:' + $leaf) -or $Allow -contains ('Arguments:' + $leaf + $verb)) { $copy.Remove('arguments') }
        if ($copy.ContainsKey('environment') -and $null -ne $copy['environment']) {
            $environment = @{}
            foreach ($v in $copy['environment'].Keys) {
                if ($Allow -notcontains ('Environment:' + $v)) { $environment[$v] = $copy['environment'][$v] }
            }
            $copy['environment'] = $environment
        }
        $calls += $copy
    }
    $state['calls'] = $calls
    # The test's own descriptions of the programs are no place the run wrote to.
    $state.Remove('programs')
    foreach ($allowed in $Allow) {
        if ($allowed -notmatch '^Value:(.+)\\([^\\]+)$') { continue }
        if ($null -ne $state['registry'] -and $state['registry'].ContainsKey($Matches[1])) { $state['registry'][$Matches[1]].Remove($Matches[2]) }
    }
    $places = [ordered]@{ 'the machine state' = (ConvertTo-Json -InputObject $state -Depth 32 -Compress) }
    $index = 0
    foreach ($run in $Result) {
        $index++
        $places["the output of run $index"] = [string]$run.Stdout
        $places["the error stream of run $index"] = [string]$run.Stderr
    }
    foreach ($file in @(Get-ChildItem -LiteralPath $Machine.Root -Recurse -File -Force)) {
        if ($file.FullName -eq $Machine.StatePath) { continue }
        if ($Allow -contains 'DataDir' -and $file.FullName.StartsWith($protected + [System.IO.Path]::DirectorySeparatorChar)) { continue }
        $places[$file.FullName] = [System.Text.Encoding]::UTF8.GetString([System.IO.File]::ReadAllBytes($file.FullName))
    }
    foreach ($secret in $Secrets) {
        if ([string]::IsNullOrEmpty($secret)) { continue }
        foreach ($place in $places.Keys) {
            if ($places[$place].Contains($secret)) { throw "The secret $secret leaked into $place." }
        }
    }
}

# The native build's programs (the setup executable and the image tool): BRINDLECOVE_NATIVE_BIN,
# else build/native/bin of this checkout.
function Get-NativeBin {
    $bin = $env:BRINDLECOVE_NATIVE_BIN
    if ([string]::IsNullOrEmpty($bin)) { $bin = Join-Path $PSScriptRoot '../../../build/native/bin' }
    $bin = [System.IO.Path]::GetFullPath($bin)
    if (-not (Test-Path -LiteralPath (Join-Path $bin 'brindlecove-setup') -PathType Leaf)) { throw "The native build is missing: $bin/brindlecove-setup" }
    return $bin
}

# Runs a command line as Windows would run it (an uninstall entry's QuietUninstallString, for
# one): the program is a copy of the native build, which runs the embedded script under the
# "Windows PowerShell" of a simulated system root: PowerShell 7 with the fake Windows layer.
function Invoke-NativeCommandLine {
    # -Environment adds variables (BRINDLECOVE_NATIVE_IMAGE: the prepared copy it reads as its own image).
    param($Machine, [string]$CommandLine, [hashtable]$Environment = @{}, [switch]$NoWait)
    if ($CommandLine -notmatch '^"([^"]+)"((?: [^ "]+)*)$') { throw "Not a simple command line: $CommandLine" }
    $program = $Matches[1]
    $arguments = @($Matches[2].Trim() -split ' ' | Where-Object { $_ })
    $systemRoot = New-SimulatedWindows $Machine
    $info = [System.Diagnostics.ProcessStartInfo]::new($program)
    foreach ($a in $arguments) { $info.ArgumentList.Add($a) }
    $info.UseShellExecute = $false
    $info.RedirectStandardOutput = $true
    $info.RedirectStandardError = $true
    $info.Environment['SystemRoot'] = $systemRoot
    $info.Environment['ProgramFiles'] = $Machine.ProgramFiles
    $info.Environment['ProgramData'] = $Machine.ProgramData
    $info.Environment['BRINDLECOVE_FAKE_MACHINE'] = $Machine.StatePath
    $info.Environment['BRINDLECOVE_FAKE_LOCK_PREFIX'] = $Machine.LockPrefix
    $info.Environment['NO_COLOR'] = '1'
    $info.Environment.Remove('BRINDLECOVE_SETUP_EXE') | Out-Null
    foreach ($key in $Environment.Keys) { $info.Environment[$key] = $Environment[$key] }
    $process = [System.Diagnostics.Process]::Start($info)
    $run = [pscustomobject]@{ Process = $process; Stdout = $process.StandardOutput.ReadToEndAsync(); Stderr = $process.StandardError.ReadToEndAsync() }
    if ($NoWait) { return $run }
    return (Complete-NativeRun $run)
}

# Waits for a native run started with -NoWait; its output as lines besides the raw streams.
function Complete-NativeRun {
    param($Run, [int]$TimeoutSeconds = 300)
    $process = $Run.Process
    if (-not $process.WaitForExit($TimeoutSeconds * 1000)) { $process.Kill($true); throw "The native setup did not end within $TimeoutSeconds seconds." }
    $process.WaitForExit()
    $stdout = $Run.Stdout.GetAwaiter().GetResult()
    $lines = @($stdout -split "`n" | ForEach-Object { $_.TrimEnd("`r") })
    if ($lines.Count -gt 0 -and $lines[-1] -eq '') { $lines = @($lines | Select-Object -SkipLast 1) }
    return [pscustomobject]@{ ExitCode = $process.ExitCode; Stdout = $stdout; Stderr = $Run.Stderr.GetAwaiter().GetResult(); Lines = [string[]]$lines }
}

function Wait-ForFile {
    # Bounded wait used to synchronise with a running script; never a timing assertion.
    param([string]$Path, [int]$TimeoutSeconds = 60)
    for ($i = 0; $i -lt ($TimeoutSeconds * 20); $i++) {
        if (Test-Path -LiteralPath $Path) { return $true }
        Start-Sleep -Milliseconds 50
    }
    return $false
}


# ---------------------------------------------------------------------------------------------
# The collectors' world: one loopback server that offers the Telegraf and Vector archives and
# answers as the agent listener, with scripted enroll and config answers per test.

function New-CollectorWorld {
    # -Tls: the listener and the archives under a name, over HTTPS (New-TestCertificates).
    param($Tls)
    $world = [pscustomobject]@{
        Server = Start-FakeHttp -Tls $Tls
        Dir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcworld-' + [Guid]::NewGuid().ToString('N'))
        Catalog = ''
        ArchiveRoutes = @{}
        AgentUrl = ''
    }
    New-Item -ItemType Directory -Path $world.Dir -Force | Out-Null
    $world.AgentUrl = $world.Server.Url + '/'
    $standIns = New-StandInCatalog $world.Server $world.Dir
    $world.Catalog = $standIns.Catalog
    $world.ArchiveRoutes = $standIns.Routes
    Set-AgentAnswers $world
    return $world
}

function Remove-CollectorWorld {
    param($World)
    if ($null -eq $World) { return }
    Stop-FakeHttp $World.Server
    Remove-Item -LiteralPath $World.Dir -Recurse -Force -ErrorAction SilentlyContinue
}

# Scripted answers of the agent listener for one kind: the enroll answer and the config answer
# (fake_http.py's answer form: status, json or body, delay, close).
function Set-AgentAnswers {
    param($World, [string]$Kind = 'telegraf', [hashtable]$Enroll, [hashtable]$Config)
    $routes = @{}
    foreach ($key in $World.ArchiveRoutes.Keys) { $routes[$key] = $World.ArchiveRoutes[$key] }
    if ($null -ne $Enroll) { $routes["POST /agent/v1/$Kind/enroll"] = $Enroll }
    if ($null -ne $Config) { $routes["GET /agent/v1/$Kind/config"] = $Config }
    Set-HttpScenario $World.Server @{ routes = $routes }
}

# The requests of the agent listener and of the archive server since the last clearing.
function Get-WorldRequests {
    param($World, [string]$Method, [string]$PathLike = '*')
    $all = Get-HttpRequests $World.Server
    return , @($all | Where-Object { $_.method -eq $Method -and $_.path -like $PathLike })
}

# A machine on which the setup executable writes its removal copy as it does on Windows.
function New-CollectorMachine {
    param([hashtable]$State = @{})
    $machine = New-TestMachine
    $base = @{ programs = @{ 'brindlecove-setup.exe' = @{ exitCode = 0; stdout = @('Wrote the removal copy.') } } }
    foreach ($key in $State.Keys) { $base[$key] = $State[$key] }
    Set-MachineState $machine $base
    return $machine
}

# ---------------------------------------------------------------------------------------------
# The native build of brindlecove-setup on a simulated Windows, and scheduled tasks run as the
# task scheduler runs them.

# A system root whose powershell.exe runs the script against this machine's fake Windows.
function New-SimulatedWindows {
    param($Machine)
    $root = Join-Path $Machine.Root 'windows'
    & bash (Join-Path $PSScriptRoot 'simulated_windows.sh') $root (Get-PwshPath)
    if ($LASTEXITCODE -ne 0) { throw 'The simulated system root could not be laid out.' }
    # The native setup appends "System32/..." to the root only after a separator.
    return $root + '/'
}

# Runs a registered task's action as the task scheduler would: its program with its argument
# string (through Invoke-NativeCommandLine, so the program file must be the native build).
function Invoke-TaskAction {
    param($Machine, [string]$TaskName)
    $state = Get-MachineState $Machine
    if (-not $state.tasks.ContainsKey($TaskName)) { throw "No task $TaskName is registered." }
    $action = @($state.tasks[$TaskName].actions)[0]
    return (Invoke-NativeCommandLine $Machine ('"' + [string]$action.Execute + '" ' + [string]$action.Argument))
}

Export-ModuleMember -Function *
