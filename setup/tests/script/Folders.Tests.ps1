# The installation's own folders against what a standard user can leave in them: data folders
# that someone else made before the product came, and links in every tree that the script
# deletes. The file layer walks as Windows PowerShell 5.1's provider does (into a junction, and
# deletes what it leads to); the setup executable's folder walks never follow one.

BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $server = Start-FakeHttp
    $archiveDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcarchives-' + [Guid]::NewGuid().ToString('N'))
    $standIn = New-StandInCatalog $server $archiveDir
    $routes = $standIn.Routes.Clone()
    $routes['POST /agent/v1/alloy/enroll'] = @{ json = @{ token = 'bcy_FoldersAlloy1'; instance_id = 'alloy-1'; bootstrap = 'logging {}'; flags = @() } }
    foreach ($kind in 'telegraf', 'vector') {
        $routes["POST /agent/v1/$kind/enroll"] = @{ json = @{ token = 'bca_FoldersCollector1'; instance_id = "$kind-1" } }
        $routes["GET /agent/v1/$kind/config"] = @{ status = 200; body = '' }
    }
    Set-HttpScenario $server @{ routes = $routes }
    $trusted = @('SY', 'BA', 'S-1-5-18', 'S-1-5-32-544')
    $user = 'S-1-5-21-1004336348-1177238915-682003330-1001'

    function Invoke-Install($Machine, [string]$Agent) {
        Invoke-Setup $Machine (New-InstallRequest $Agent -AgentUrl ($server.Url + '/')) (Get-SetupScript -Catalog $standIn.Catalog)
    }
    function Invoke-Removal($Machine, [string]$Agent, [bool]$Purge) {
        Invoke-Setup $Machine ([ordered]@{ action = 'uninstall'; agent = $Agent; purge = $Purge }) (Get-SetupScript -Catalog $standIn.Catalog)
    }
    # A folder outside the installation with a file in it, and a link to it at a path inside.
    function New-Link($Machine, [string]$At) {
        $outside = Join-Path $Machine.Root ('outside-' + [Guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path (Join-Path $outside 'deep') -Force | Out-Null
        [System.IO.File]::WriteAllText((Join-Path $outside 'deep/precious.txt'), 'not the installation''s')
        New-Item -ItemType Directory -Path ([System.IO.Path]::GetDirectoryName($At)) -Force | Out-Null
        New-Item -ItemType SymbolicLink -Path $At -Target $outside | Out-Null
        return $outside
    }
    # Nobody but LocalSystem and Administrators owns anything under the root data folder or may
    # change it: every descriptor the machine keeps there (one it does not keep is inherited
    # from the protected folder above).
    function Assert-OnlyAdministratorsCanWrite($Machine) {
        $root = Join-Path $Machine.ProgramData 'Brindlecove'
        $security = (Get-MachineState $Machine).security
        foreach ($key in @($security.Keys)) {
            if ($key -ne $root -and -not $key.StartsWith($root + '/')) { continue }
            $sddl = [string]$security[$key]
            $sddl | Should -Match '^O:(SY|BA|S-1-5-18|S-1-5-32-544)(G:|D:)' -Because "the owner of $key"
            foreach ($ace in [regex]::Matches($sddl, '\(A;[^;]*;([^;]*);[^;]*;[^;]*;([^)]*)\)')) {
                if ($trusted -contains $ace.Groups[2].Value) { continue }
                $ace.Groups[1].Value | Should -BeIn @('0x1200a9', 'FR', 'FX') -Because "what $key lets $($ace.Groups[2].Value) do"
            }
        }
    }
}

AfterAll {
    Stop-FakeHttp $server
    Remove-Item -LiteralPath $archiveDir -Recurse -Force -ErrorAction SilentlyContinue
}

Describe 'Deleting the installation''s trees' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
        Set-MachineState $machine @{ programs = (New-VendorPrograms $machine) }
    }
    AfterEach { Remove-TestMachine $machine }

    # The program folder holds what administrators put there (a folder of logs linked to another
    # drive, say); a data folder, what someone left before the product protected it.
    It 'removes a link in <name> as a link and leaves what it leads to' -TestCases @(
        @{ name = 'the program folder'; agent = 'telegraf'; purge = $false; base = 'ProgramFiles'; link = 'Brindlecove/telegraf/logs' }
        @{ name = 'the data folder that a purge deletes'; agent = 'vector'; purge = $true; base = 'ProgramData'; link = 'Brindlecove/vector/cache' }
        @{ name = 'the Alloy folder'; agent = 'alloy'; purge = $false; base = 'ProgramFiles'; link = 'GrafanaLabs/Alloy/data' }
        @{ name = 'the extraction''s staging folder'; agent = 'telegraf'; purge = $null; base = 'ProgramData'; link = 'Brindlecove/telegraf/extract' }
    ) {
        if ($null -ne $purge) {
            $install = Invoke-Install $machine $agent
            $install.ExitCode | Should -Be 0 -Because ($install.Lines -join "`n")
        }
        $at = Join-Path $machine.$base $link
        $outside = New-Link $machine $at

        if ($null -eq $purge) { $result = Invoke-Install $machine $agent } else { $result = Invoke-Removal $machine $agent $purge }

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        [System.IO.File]::ReadAllText((Join-Path $outside 'deep/precious.txt')) | Should -Be 'not the installation''s'
        Test-Path -LiteralPath $at | Should -BeFalse
        (Get-Item -LiteralPath $outside).LinkType | Should -BeNullOrEmpty
    }
}

Describe 'A data folder that someone else made before the installation' {
    BeforeEach {
        Clear-HttpRequests $server
        $machine = New-TestMachine
        $root = Join-Path $machine.ProgramData 'Brindlecove'
        $dataDir = Join-Path $root 'telegraf'
    }
    AfterEach { Remove-TestMachine $machine }

    # A standard user may create folders under ProgramData, and owns what they create; an
    # administrator's folder there passes on ProgramData's access, which lets users add files.
    It 'moves aside <name> before anything in it is read, and enrolls afresh' -TestCases @(
        @{ name = 'a data folder owned by a user'; moved = 'telegraf'; security = @{ 'telegraf' = "O:${user}G:${user}D:AI(A;OICI;FA;;;${user})(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)" } }
        @{ name = 'a root folder owned by a user'; moved = ''; security = @{ '' = "O:${user}D:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIID;0x1200a9;;;BU)" } }
        @{ name = 'a root folder that lets users add files'; moved = ''; security = @{ '' = 'O:BAG:SYD:AI(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)(A;OICIIOID;GA;;;CO)(A;OICIID;0x1200a9;;;BU)(A;CIID;DCLCRPCR;;;BU)' } }
    ) {
        # What the user left: a state that points the collector elsewhere, and a folder of theirs.
        New-Item -ItemType Directory -Path (Join-Path $dataDir 'theirs') -Force | Out-Null
        $planted = '{"agent_url":"' + $server.Url + '/","mode":"enroll","token":"bca_Planted0","instance_id":"planted","config_url":"http://127.0.0.1:9/x","user_agent":"Telegraf/1.40.2"}'
        [System.IO.File]::WriteAllText((Join-Path $dataDir 'installation.json'), $planted)
        $machineState = @{ programs = (New-VendorPrograms $machine); security = @{} }
        foreach ($relative in $security.Keys) { $machineState.security[(Join-Path $root $relative).TrimEnd('/')] = $security[$relative] }
        $machineState.security[(Join-Path $dataDir 'theirs')] = "O:${user}D:(A;OICI;FA;;;${user})"
        Set-MachineState $machine $machineState

        $result = Invoke-Install $machine 'telegraf'

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        $movedPath = (Join-Path $root $moved).TrimEnd('/')
        $aside = @($result.Lines | Where-Object { $_ -like "The folder $movedPath was not made by this setup*" })
        $aside | Should -HaveCount 1
        $result.Lines | Should -Not -Contain 'Keeping the existing machine identity.'
        @(Get-HttpRequests $server | Where-Object { $_.method -eq 'POST' }) | Should -HaveCount 1
        $state = Get-Content -LiteralPath (Join-Path $dataDir 'installation.json') -Raw | ConvertFrom-Json
        $state.token | Should -Be 'bca_FoldersCollector1'
        Test-Path -LiteralPath (Join-Path $dataDir 'theirs') | Should -BeFalse
        # What was moved aside lies outside the installation's folders, as its owner left it.
        $asidePath = @(Get-ChildItem -LiteralPath $machine.ProgramData -Directory | Where-Object { $_.Name -like 'Brindlecove*.moved-*' })
        $asidePath | Should -HaveCount 1
        $aside[0] | Should -BeLike ('*' + $asidePath[0].FullName + '*')
        Get-ChildItem -LiteralPath $asidePath[0].FullName -Recurse -Filter 'installation.json' | Should -Not -BeNullOrEmpty
        Assert-OnlyAdministratorsCanWrite $machine
    }

    # A data folder that the product protected earlier, holding what a user had put in it before
    # (an earlier version protected the folder alone): everything in it is reset.
    It 'resets the owner and access of whatever else in its folders someone else owns or may change' {
        New-Item -ItemType Directory -Path (Join-Path $dataDir 'logs/old') -Force | Out-Null
        [System.IO.File]::WriteAllText((Join-Path $dataDir 'logs/old/a.log'), 'old')
        New-Item -ItemType Directory -Path (Join-Path $root 'leftover') -Force | Out-Null
        $protected = 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
        Set-MachineState $machine @{
            programs = (New-VendorPrograms $machine)
            security = @{
                $root = $protected
                $dataDir = $protected
                (Join-Path $dataDir 'logs') = "O:${user}D:AI(A;OICI;FA;;;${user})(A;OICIID;FA;;;SY)(A;OICIID;FA;;;BA)"
                (Join-Path $dataDir 'logs/old/a.log') = "O:${user}D:(A;;FA;;;WD)"
                (Join-Path $root 'leftover') = "O:${user}D:(A;OICI;FA;;;${user})"
            }
        }

        $result = Invoke-Install $machine 'telegraf'

        $result.ExitCode | Should -Be 0 -Because ($result.Lines -join "`n")
        [System.IO.File]::ReadAllText((Join-Path $dataDir 'logs/old/a.log')) | Should -Be 'old'
        Assert-OnlyAdministratorsCanWrite $machine
    }
}
