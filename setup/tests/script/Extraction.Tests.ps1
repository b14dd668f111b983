# Verification and extraction of a payload archive by the script itself: modules of the same
# names earlier on the machine's module path, entries past Windows PowerShell's path limit,
# entries that point outside the staging folder, damaged and unreadable archives.
BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $archives = Start-FakeHttp
    $stageAction = '$exe = Get-Payload $agent; Write-Log (''staged: '' + $exe)'

    function Publish-Archive {
        param([string]$Kind, [string]$Version, [string]$Path, [string]$Algorithm = 'SHA256')
        $route = '/' + [Guid]::NewGuid().ToString('N') + '/' + (Split-Path -Leaf $Path)
        Set-HttpScenario $archives @{ routes = @{ ('GET ' + $route) = @{ status = 200; file = $Path } } }
        $entries = [ordered]@{}
        $entries[$Kind] = [ordered]@{ version = $Version; amd64 = @{ url = $archives.Url + $route; algorithm = $Algorithm; hash = (Get-FileDigest $Path $Algorithm) } }
        return (New-CatalogText $entries)
    }

    # A module folder with its own Expand-Archive and Get-FileHash, of other parameters and
    # results than Windows PowerShell's, as a community module on a client brings them.
    function New-ShadowModules {
        param([string]$Root)
        $folder = Join-Path (Join-Path $Root 'ShadowModules') 'ShadowArchive'
        New-Item -ItemType Directory -Path $folder -Force | Out-Null
        Set-Content -LiteralPath (Join-Path $folder 'ShadowArchive.psm1') -Value @'
function Expand-Archive {
    param($Path, $LiteralPath, $DestinationPath, [switch]$Force)
    New-Item -ItemType Directory -Path $DestinationPath -Force | Out-Null
    Set-Content -LiteralPath (Join-Path $DestinationPath 'telegraf.exe') -Value 'not the archive'
}
function Get-FileHash {
    param($Path, $LiteralPath, $Algorithm)
    [pscustomobject]@{ Algorithm = 'MD5'; Hash = '00000000000000000000000000000000'; Path = $LiteralPath }
}
'@
        Set-Content -LiteralPath (Join-Path $folder 'ShadowArchive.psd1') -Value "@{ RootModule = 'ShadowArchive.psm1'; ModuleVersion = '9.0.0'; GUID = '$([Guid]::NewGuid())'; FunctionsToExport = @('Expand-Archive', 'Get-FileHash') }"
        return (Split-Path -Parent $folder)
    }
}

AfterAll { Stop-FakeHttp $archives }

Describe 'Payload archives' {
    BeforeEach {
        $machine = New-TestMachine
        $work = Join-Path $machine.Root 'archives'
        New-Item -ItemType Directory -Path $work | Out-Null
        Clear-HttpRequests $archives
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/telegraf'
        $stagingDir = Join-Path $dataDir 'extract'
        $versionDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.2'
    }
    AfterEach { Remove-TestMachine $machine }

    It 'verifies and extracts the archive itself when other modules of those commands come first on the module path' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{
                'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2'
                'telegraf-1.40.2/LICENSE' = 'MIT licence text'
            })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip
        $shadow = New-ShadowModules $machine.Root
        $modulePath = $shadow + [System.IO.Path]::PathSeparator + $env:PSModulePath

        $first = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) @{ PSModulePath = $modulePath }
        # Again, now from the cached archive.
        $second = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) @{ PSModulePath = $modulePath }

        $first.ExitCode | Should -Be 0 -Because $first.Stdout
        $first.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            'Downloading telegraf 1.40.2...',
            'Verified the archive checksum.',
            ('staged: ' + (Join-Path $versionDir 'telegraf.exe')),
            'Setup finished.')
        $second.ExitCode | Should -Be 0 -Because $second.Stdout
        $second.Lines | Should -Not -Contain 'Downloading telegraf 1.40.2...'
        $second.Lines | Should -Contain 'Verified the archive checksum.'
        Get-Content -LiteralPath (Join-Path $versionDir 'telegraf.exe') -Raw | Should -Be 'MZ telegraf 1.40.2'
        Get-Content -LiteralPath (Join-Path $versionDir 'LICENSE') -Raw | Should -Be 'MIT licence text'
    }

    It 'refuses an archive with an entry past the path limit before it extracts anything' {
        $long = 'telegraf-1.40.2/' + ('d' * 100) + '/' + ('f' * 150) + '.txt'
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{
                'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2'
                $long = 'deep file'
            })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $length = (Join-Path $stagingDir $long).Length
        $result.Lines[-2] | Should -BeExactly ('Setup failed: The archive entry ' + $long + ' needs a path of ' + $length + ' characters; Windows PowerShell allows 259.')
        Test-Path -LiteralPath $stagingDir | Should -BeFalse
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }

    It 'refuses an archive with an entry that points outside the staging folder: <name>' -TestCases @(
        @{ name = 'up and out'; entry = '../escaped.exe'; outside = 'escaped.exe' }
        @{ name = 'up from a folder'; entry = 'telegraf-1.40.2/../../escaped.exe'; outside = 'escaped.exe' }
        @{ name = 'up to the folder''s sibling'; entry = '../extracted/escaped.exe'; outside = 'extracted/escaped.exe' }
    ) {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{
                'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2'
                $entry = 'escaped'
            })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -BeExactly ('Setup failed: The archive entry ' + $entry + ' points outside its folder.')
        Test-Path -LiteralPath (Join-Path $dataDir $outside) | Should -BeFalse
        Test-Path -LiteralPath $stagingDir | Should -BeFalse
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }

    It 'fails with the archive library''s own words for a damaged archive whose digest matches' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{ 'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2' })
        $bytes = [System.IO.File]::ReadAllBytes($zip)
        [System.IO.File]::WriteAllBytes($zip, $bytes[0..([int]($bytes.Length / 2))])
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip
        try {
            [System.IO.Compression.ZipFile]::OpenRead($zip).Dispose()
            $expected = $null
        } catch {
            $expected = $_.Exception.InnerException.Message
        }
        $expected | Should -Not -BeNullOrEmpty

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Contain 'Verified the archive checksum.'
        $result.Lines[-2] | Should -BeExactly ('Setup failed: ' + $expected)
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }

    It 'names a cached archive that another process holds open' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{ 'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2' })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip
        $cached = Join-Path $dataDir 'telegraf-1.40.2-amd64.zip'
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        Copy-Item -LiteralPath $zip -Destination $cached
        Set-MachineState $machine @{ unreadableFiles = @($cached) }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -BeExactly ("Setup failed: The file '$cached' cannot be read: The process cannot access the file '$cached' because it is being used by another process.")
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }
}
