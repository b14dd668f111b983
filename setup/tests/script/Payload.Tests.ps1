BeforeDiscovery {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
}

BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $archives = Start-FakeHttp
    $failureAdvice = 'Correct the problem and run the same installer again. Existing enrollment state is retained.'
    $stageAction = '$exe = Get-Payload $agent; Write-Log (''staged: '' + $exe)'

    # Serves one archive for a kind and returns the catalog text that pins it.
    # -Answer adds to the route's answer (fake_http.py: ranges, cuts, status).
    function Publish-Archive {
        param([string]$Kind, [string]$Version, [string]$Path, [string]$Arch = 'amd64', [string]$Algorithm = 'SHA256', [string]$Hash, [hashtable]$Answer = @{})
        $route = '/' + [Guid]::NewGuid().ToString('N') + '/' + (Split-Path -Leaf $Path)
        $served = @{ status = 200; file = $Path }
        foreach ($key in $Answer.Keys) { $served[$key] = $Answer[$key] }
        Set-HttpScenario $archives @{ routes = @{ ('GET ' + $route) = $served } }
        if (-not $PSBoundParameters.ContainsKey('Hash')) { $Hash = Get-FileDigest $Path $Algorithm }
        $entries = [ordered]@{}
        $entries[$Kind] = [ordered]@{ version = $Version }
        $entries[$Kind][$Arch] = @{ url = $archives.Url + $route; algorithm = $Algorithm; hash = $Hash }
        return (New-CatalogText $entries)
    }

    # Get-HttpRequests hands back one array: unrolled here, so that each request is looked at.
    function Get-Downloads { return , @((Get-HttpRequests $archives) | Where-Object { $_.method -eq 'GET' }) }
}

AfterAll { Stop-FakeHttp $archives }

Describe 'Download, verification and staging' {
    BeforeEach {
        $machine = New-TestMachine
        $work = Join-Path $machine.Root 'archives'
        New-Item -ItemType Directory -Path $work | Out-Null
        Clear-HttpRequests $archives
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/telegraf'
        $versionDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.2'
        $cachePath = Join-Path $dataDir 'telegraf-1.40.2-amd64.zip'
        $telegrafEntries = [ordered]@{
            'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2'
            'telegraf-1.40.2/LICENSE' = 'MIT licence text'
            'telegraf-1.40.2/docs/notice.md' = 'third-party notices'
            'telegraf-1.40.2/conf/telegraf.conf' = 'example configuration'
        }
    }
    AfterEach { Remove-TestMachine $machine }

    It 'downloads, verifies and stages the executable with the notice files only' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.',
            'Downloading telegraf 1.40.2...',
            'Verified the archive checksum.',
            ('staged: ' + (Join-Path $versionDir 'telegraf.exe')),
            'Setup finished.')
        @(Get-ChildItem -LiteralPath $versionDir -Name | Sort-Object) | Should -Be @('LICENSE', 'notice.md', 'telegraf.exe')
        Get-Content -LiteralPath (Join-Path $versionDir 'telegraf.exe') -Raw | Should -Be 'MZ telegraf 1.40.2'
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
        (Get-Downloads).Count | Should -Be 1
    }

    It 'uses a cached archive whose digest matches without any request' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        Copy-Item -LiteralPath $zip -Destination $cachePath
        Set-HttpScenario $archives @{ default = @{ status = 500; body = 'must not be asked' } }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'Verified the archive checksum.'
        @($result.Lines | Where-Object { $_ -like 'Downloading*' }).Count | Should -Be 0
        (Get-HttpRequests $archives).Count | Should -Be 0
        Test-Path -LiteralPath (Join-Path $versionDir 'telegraf.exe') | Should -BeTrue
    }

    It 'downloads again over a damaged cached archive' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        [System.IO.File]::WriteAllText($cachePath, 'truncated download')

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $result.Lines | Should -Contain 'Downloading telegraf 1.40.2...'
        (Get-FileDigest $cachePath) | Should -Be (Get-FileDigest $zip)
        (Get-Downloads).Count | Should -Be 1
    }

    It 'rejects a download whose digest differs, leaving no partial file and the earlier archive unchanged' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip -Hash ('ab' * 32)
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        [System.IO.File]::WriteAllText($cachePath, 'earlier archive')

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -Be 'Setup failed: The downloaded archive failed checksum verification.'
        $result.Lines | Should -Not -Contain 'Verified the archive checksum.'
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
        Get-Content -LiteralPath $cachePath -Raw | Should -Be 'earlier archive'
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }

    It 'refuses a catalog entry without a valid digest before any request' {
        # One run tries every malformed entry in turn: the dispatch swaps the parsed catalog.
        $cases = @(
            @{ name = 'marked unverified'; algorithm = 'SHA256'; hash = 'unverified' }
            @{ name = 'too short'; algorithm = 'SHA256'; hash = ('a' * 63) }
            @{ name = 'too long'; algorithm = 'SHA256'; hash = ('a' * 65) }
            @{ name = 'line break after the digest'; algorithm = 'SHA256'; hash = (('a' * 64) + "`n") }
            @{ name = 'SHA-256 length for SHA512'; algorithm = 'SHA512'; hash = ('a' * 64) }
            @{ name = 'not hexadecimal'; algorithm = 'SHA256'; hash = ('g' * 64) }
            @{ name = 'unknown algorithm'; algorithm = 'MD5'; hash = ('a' * 32) }
            @{ name = 'empty'; algorithm = 'SHA256'; hash = '' }
            @{ name = 'not text'; algorithm = 'SHA256'; hash = 12 }
        )
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $catalogs = @($cases | ForEach-Object {
                $text = Publish-Archive 'telegraf' '1.40.2' $zip -Algorithm $_.algorithm -Hash 'placeholder'
                $catalog = $text | ConvertFrom-Json
                $catalog.telegraf.amd64.hash = $_.hash
                [ordered]@{ name = $_.name; catalog = (ConvertTo-Json $catalog -Depth 8 -Compress) }
            })
        $action = @'
foreach ($case in (ConvertFrom-Json $env:BENCH_CASES)) {
    $payloads = ConvertFrom-Json $case.catalog
    try { $null = Get-Payload $agent; Write-Log ($case.name + ': staged') } catch { Write-Log ($case.name + ': ' + $_.Exception.Message) }
}
'@
        Clear-HttpRequests $archives
        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog (Publish-Archive 'telegraf' '1.40.2' $zip) -Action $action) @{ BENCH_CASES = (ConvertTo-Json @($catalogs) -Depth 4 -Compress) }

        $result.ExitCode | Should -Be 0
        foreach ($case in $cases) {
            $result.Lines | Should -Contain ($case.name + ': The payload catalog has no valid checksum for telegraf 1.40.2 (amd64).')
        }
        (Get-HttpRequests $archives).Count | Should -Be 0
    }

    It 'fails when the archive does not hold exactly one agent executable: <name>' -TestCases @(
        @{ name = 'none'; kind = 'telegraf'; entries = [ordered]@{ 'telegraf-1.40.2/README.md' = 'x' } }
        @{ name = 'two side by side'; kind = 'telegraf'; entries = [ordered]@{ 'a/telegraf.exe' = 'one'; 'b/telegraf.exe' = 'two' } }
        @{ name = 'two at different depths'; kind = 'telegraf'; entries = [ordered]@{ 'telegraf.exe' = 'one'; 'x/y/z/telegraf.exe' = 'two' } }
        @{ name = 'Elastic Agent launcher only below the data folder'; kind = 'elastic-agent'; entries = [ordered]@{
                'elastic-agent-9.5.5-windows-x86_64/data/elastic-agent-1a2b3c/elastic-agent.exe' = 'versioned copy'
                'elastic-agent-9.5.5-windows-x86_64/LICENSE.txt' = 'licence' } }
    ) {
        $zip = New-TestArchive (Join-Path $work 'payload.zip') $entries
        $catalog = Publish-Archive $kind '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest $kind) (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -Be 'Setup failed: The upstream archive does not contain exactly one agent executable.'
        # The staging folder stays for inspection until the next run deletes it.
        Test-Path -LiteralPath (Join-Path $machine.ProgramData "Brindlecove/$kind/extract") | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $machine.ProgramFiles "Brindlecove/$kind/1.40.2") | Should -BeFalse
    }

    It 'fails with the platform message for a damaged archive whose digest matches' {
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') $telegrafEntries
        $bytes = [System.IO.File]::ReadAllBytes($zip)
        [System.IO.File]::WriteAllBytes($zip, $bytes[0..([int]($bytes.Length / 2))])
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        # Expand-Archive's own words, as the same archive gives them here.
        try {
            Expand-Archive -LiteralPath $zip -DestinationPath (Join-Path $work 'probe') -Force -ErrorAction Stop
            $expected = $null
        } catch {
            # Its outer exception may carry no text; the first message along the chain is the one shown.
            $expected = $null
            for ($e = $_.Exception; $null -ne $e -and [string]::IsNullOrEmpty($expected); $e = $e.InnerException) { $expected = $e.Message }
        }
        $expected | Should -Not -BeNullOrEmpty

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Contain 'Verified the archive checksum.'
        $result.Lines[-2] | Should -Be ('Setup failed: ' + $expected)
        Test-Path -LiteralPath (Join-Path $versionDir 'telegraf.exe') | Should -BeFalse
    }

    It 'stages the whole Elastic Agent distribution, comparing digests without regard to case' {
        $zip = New-TestArchive (Join-Path $work 'elastic.zip') ([ordered]@{
                'elastic-agent-9.5.5-windows-x86_64/elastic-agent.exe' = 'launcher'
                'elastic-agent-9.5.5-windows-x86_64/LICENSE.txt' = 'licence'
                'elastic-agent-9.5.5-windows-x86_64/data/elastic-agent-1a2b3c/elastic-agent.exe' = 'versioned copy'
                'elastic-agent-9.5.5-windows-x86_64/data/elastic-agent-1a2b3c/components/agentbeat.yml' = 'component settings'
            })
        $catalog = Publish-Archive 'elastic-agent' '9.5.5' $zip -Algorithm 'SHA512' -Hash (Get-FileDigest $zip 'SHA512').ToUpperInvariant()

        $result = Invoke-Setup $machine (New-InstallRequest 'elastic-agent') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $target = Join-Path $machine.ProgramFiles 'Brindlecove/elastic-agent/9.5.5'
        $result.Lines | Should -Contain ('staged: ' + (Join-Path $target 'elastic-agent.exe'))
        Get-Content -LiteralPath (Join-Path $target 'elastic-agent.exe') -Raw | Should -Be 'launcher'
        Get-Content -LiteralPath (Join-Path $target 'data/elastic-agent-1a2b3c/components/agentbeat.yml') -Raw | Should -Be 'component settings'
        Test-Path -LiteralPath (Join-Path $target 'LICENSE.txt') | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove/elastic-agent/elastic-agent-9.5.5-amd64.zip') | Should -BeTrue
        Test-Path -LiteralPath (Join-Path $machine.ProgramData 'Brindlecove/elastic-agent/extract') | Should -BeFalse
    }
}

Describe 'Downloads over a poor link' {
    BeforeAll {
        # Some twelve megabytes of random bytes, which do not compress: each tenth of the
        # archive is at least a megabyte, and the cuts below fall between known tenths.
        $bigDir = Join-Path ([System.IO.Path]::GetTempPath()) ('bcbig-' + [Guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $bigDir | Out-Null
        $noise = [byte[]]::new(12000000)
        [System.Random]::new(26).NextBytes($noise)
        $bigZip = New-TestArchive (Join-Path $bigDir 'telegraf.zip') ([ordered]@{
                'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2'
                'telegraf-1.40.2/telegraf.pdb' = $noise
            })
        $size = (Get-Item -LiteralPath $bigZip).Length
        $megabyte = 1048576
        function Get-ProgressLine([int]$Tenth) {
            'Downloaded ' + [Math]::Floor($size * $Tenth / 10 / $megabyte) + ' of ' + [Math]::Floor($size / $megabyte) + ' MB'
        }
        function Get-CutLine([int]$Attempt, [long]$Missing) {
            "Download attempt $Attempt of 3 failed: The response ended prematurely, with at least $Missing additional bytes expected. (ResponseEnded)"
        }
        $fast = @{ BRINDLECOVE_BENCH_TIME_SCALE = '10' }
        $keptLine = 'Kept the part downloaded so far; the next run resumes the download.'
        $resumeLine = 'Resuming the download where an earlier run stopped.'
        $wholeLine = 'The server sent the whole archive: the part kept from an earlier run is not used.'
        $partialName = 'telegraf-1.40.2-amd64.zip.partial'

        # The same URL answered anew (another validator, another file): what a server does between runs.
        function Set-ArchiveAnswer {
            param([string]$Catalog, [hashtable]$Answer)
            $route = ($Catalog | ConvertFrom-Json).telegraf.amd64.url.Substring($archives.Url.Length)
            $served = @{ status = 200; file = $bigZip }
            foreach ($key in $Answer.Keys) { $served[$key] = $Answer[$key] }
            Set-HttpScenario $archives @{ routes = @{ ('GET ' + $route) = $served } }
        }
        function Get-ArchiveUrl([string]$Catalog) { ($Catalog | ConvertFrom-Json).telegraf.amd64.url }
        function Get-KeptRecord { Get-Content -LiteralPath (Join-Path $dataDir ($partialName + '.json')) -Raw | ConvertFrom-Json -AsHashtable }
    }
    AfterAll { Remove-Item -LiteralPath $bigDir -Recurse -Force -ErrorAction SilentlyContinue }
    BeforeEach {
        $machine = New-TestMachine
        Clear-HttpRequests $archives
        $dataDir = Join-Path $machine.ProgramData 'Brindlecove/telegraf'
        $versionDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.2'
        $size | Should -BeGreaterThan 12000000
        $size | Should -BeLessThan 12100000
    }
    AfterEach { Remove-TestMachine $machine }

    # cuts: where the server breaks off its answers; tenths: the progress lines before each
    # break and after the last; ranges: the Range header of each request; served: the body
    # bytes the server sent in all.
    It 'installs from a body cut twice when the server <name>' -TestCases @(
        @{ name = 'resumes'; answer = @{ ranges = $true; cuts = @(3000000, 4000000) }
            tenths = @(@(1, 2), @(3, 4, 5), @(6, 7, 8, 9, 10)); missing = { @(($size - 3000000), ($size - 7000000)) }
            ranges = @($null, 'bytes=3000000-', 'bytes=7000000-'); served = { $size } }
        @{ name = 'ignores ranges'; answer = @{ cuts = @(3000000, 4000000) }
            tenths = @(@(1, 2), @(3), @(4, 5, 6, 7, 8, 9, 10)); missing = { @(($size - 3000000), ($size - 4000000)) }
            ranges = @($null, 'bytes=3000000-', 'bytes=4000000-'); served = { 7000000 + $size } }
    ) {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer $answer

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be 0 -Because $result.Stdout
        $gaps = & $missing
        $expected = @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...')
        $expected += @($tenths[0] | ForEach-Object { Get-ProgressLine $_ }) + @(Get-CutLine 1 $gaps[0])
        $expected += @($tenths[1] | ForEach-Object { Get-ProgressLine $_ }) + @(Get-CutLine 2 $gaps[1])
        $expected += @($tenths[2] | ForEach-Object { Get-ProgressLine $_ })
        $expected += @('Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.')
        $result.Lines | Should -Be $expected
        $log = [System.IO.File]::ReadAllText((Join-Path $dataDir 'setup.log'))
        foreach ($tenth in 1..10) { $log | Should -Match ([regex]::Escape((Get-ProgressLine $tenth)) + '\r\n') }
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
        $requests = Get-Downloads
        $requests | Should -HaveCount 3
        @($requests | ForEach-Object { $_.headers['Range'] }) | Should -Be $ranges
        ((Get-HttpAnswers $archives) | Measure-Object -Property sent -Sum).Sum | Should -Be (& $served)
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
    }

    It 'fails clearly on a body cut three times, leaving no partial file' {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; cuts = @(3000000, 4000000, 2000000) }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...',
            (Get-ProgressLine 1), (Get-ProgressLine 2), (Get-CutLine 1 ($size - 3000000)),
            (Get-ProgressLine 3), (Get-ProgressLine 4), (Get-ProgressLine 5), (Get-CutLine 2 ($size - 7000000)),
            (Get-ProgressLine 6), (Get-ProgressLine 7),
            ('Setup failed: The download of telegraf 1.40.2 failed after 3 attempts: The response ended prematurely, with at least ' + ($size - 9000000) + ' additional bytes expected. (ResponseEnded)'),
            $failureAdvice)
        (Get-Downloads) | Should -HaveCount 3
        @(Get-ChildItem -LiteralPath $dataDir -Name) | Should -Be @('setup.log')
        Test-Path -LiteralPath $versionDir | Should -BeFalse
    }

    It 'never resumes a partial file that an earlier run left behind' {
        New-Item -ItemType Directory -Path $dataDir -Force | Out-Null
        [System.IO.File]::WriteAllBytes((Join-Path $dataDir 'telegraf-1.40.2-amd64.zip.partial'), [byte[]]::new(3000000))
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be 0 -Because $result.Stdout
        $requests = Get-Downloads
        $requests | Should -HaveCount 1
        $requests[0].headers.ContainsKey('Range') | Should -BeFalse
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
    }

    # A run that the link defeats keeps what arrived beside the validator of its answer; the
    # next run asks for the rest on the condition that the file is still the same (If-Range),
    # and its progress lines go on from the tenth where the first stopped.
    It 'keeps a download cut three times beside its <name> and resumes it in the next run' -TestCases @(
        @{ name = 'entity tag'; answer = @{ etag = '"telegraf-1.40.2-a1"' }; validator = '"telegraf-1.40.2-a1"' }
        @{ name = 'modification date'; answer = @{ last_modified = 'Mon, 01 Jan 2024 08:00:00 GMT' }; validator = 'Mon, 01 Jan 2024 08:00:00 GMT' }
    ) {
        $answer += @{ ranges = $true; cuts = @(3000000, 4000000, 2000000) }
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer $answer

        $first = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $first.ExitCode | Should -Be 1
        $first.Lines | Should -Be @(
            'Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...',
            (Get-ProgressLine 1), (Get-ProgressLine 2), (Get-CutLine 1 ($size - 3000000)),
            (Get-ProgressLine 3), (Get-ProgressLine 4), (Get-ProgressLine 5), (Get-CutLine 2 ($size - 7000000)),
            (Get-ProgressLine 6), (Get-ProgressLine 7), $keptLine,
            ('Setup failed: The download of telegraf 1.40.2 failed after 3 attempts: The response ended prematurely, with at least ' + ($size - 9000000) + ' additional bytes expected. (ResponseEnded)'),
            $failureAdvice)
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', $partialName, ($partialName + '.json'))
        (Get-Item -LiteralPath (Join-Path $dataDir $partialName)).Length | Should -Be 9000000
        $record = Get-KeptRecord
        $record.url | Should -BeExactly (Get-ArchiveUrl $catalog)
        $record.validator | Should -BeExactly $validator
        $record.length | Should -Be $size
        Test-Path -LiteralPath $versionDir | Should -BeFalse

        Clear-HttpRequests $archives
        $second = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $second.ExitCode | Should -Be 0 -Because $second.Stdout
        $second.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', $resumeLine,
            (Get-ProgressLine 8), (Get-ProgressLine 9), (Get-ProgressLine 10),
            'Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.')
        $requests = Get-Downloads
        $requests | Should -HaveCount 1
        $requests[0].headers['Range'] | Should -BeExactly 'bytes=9000000-'
        $requests[0].headers['If-Range'] | Should -BeExactly $validator
        @(Get-HttpAnswers $archives | ForEach-Object { $_.status }) | Should -Be @(206)
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
        @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
        # Each tenth once in the log of both runs.
        $log = [System.IO.File]::ReadAllText((Join-Path $dataDir 'setup.log'))
        foreach ($tenth in 1..10) { ([regex]::Matches($log, [regex]::Escape((Get-ProgressLine $tenth)) + '\r\n')).Count | Should -Be 1 }
    }

    # A weak tag may stand for other bytes, and a date no older than the answer may change within
    # its second: neither may make a request conditional, and without one nothing is kept.
    It 'keeps nothing of a download cut three times when the answer has <name>' -TestCases @(
        @{ name = 'a weak entity tag only'; answer = @{ etag = 'W/"telegraf-1.40.2-a1"' } }
        @{ name = 'a modification date no older than the answer'; answer = @{ last_modified = [DateTime]::UtcNow.AddHours(1).ToString('r') } }
    ) {
        $answer += @{ ranges = $true; cuts = @(3000000, 4000000, 2000000) }
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer $answer

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be 1
        $result.Lines | Should -Not -Contain $keptLine
        $result.Lines[-2] | Should -BeLike 'Setup failed: The download of telegraf 1.40.2 failed after 3 attempts: *'
        @(Get-ChildItem -LiteralPath $dataDir -Name) | Should -Be @('setup.log')
        # Within the run the rest is still asked for, unconditionally.
        @(Get-Downloads | ForEach-Object { $_.headers.ContainsKey('If-Range') }) | Should -Be @($false, $false, $false)
    }

    # The kept part only ever serves a resumption: the server decides whether it still fits,
    # and the digest whether the whole is the archive.
    It 'after a kept part, <name>' -TestCases @(
        @{ name = 'starts over when the server has another validator for the file'; answer = @{ ranges = $true; etag = '"telegraf-1.40.2-b2"' }
            lines = { @($wholeLine) + @(1..10 | ForEach-Object { Get-ProgressLine $_ }) + @('Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.') }
            exit = 0; status = 200 }
        @{ name = 'fails the digest when the server changed the file under the same validator'; answer = @{ ranges = $true; etag = '"telegraf-1.40.2-a1"'; file = 'other' }
            lines = { @($resumeLine, (Get-ProgressLine 8), (Get-ProgressLine 9), (Get-ProgressLine 10), 'Setup failed: The downloaded archive failed checksum verification.', $failureAdvice) }
            exit = 1; status = 206 }
        @{ name = 'keeps it through a failure that says nothing of its bytes'; answer = @{ status = 403; body = 'denied' }
            lines = { @($keptLine, 'Setup failed: The remote server returned an error: (403) Forbidden.', $failureAdvice) }
            exit = 1; status = 403 }
    ) {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; etag = '"telegraf-1.40.2-a1"'; cuts = @(3000000, 4000000, 2000000) }
        $first = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast
        $first.Lines | Should -Contain $keptLine
        if ($answer['file'] -eq 'other') {
            $other = [System.IO.File]::ReadAllBytes($bigZip)
            $other[$other.Length - 100] = $other[$other.Length - 100] -bxor 0x20
            $answer['file'] = Join-Path $machine.Root 'other.zip'
            [System.IO.File]::WriteAllBytes($answer['file'], $other)
        }
        Set-ArchiveAnswer $catalog $answer
        Clear-HttpRequests $archives

        $second = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $second.ExitCode | Should -Be $exit -Because $second.Stdout
        $second.Lines | Should -Be (@('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...') + @(& $lines))
        $requests = Get-Downloads
        $requests | Should -HaveCount 1
        $requests[0].headers['If-Range'] | Should -BeExactly '"telegraf-1.40.2-a1"'
        @(Get-HttpAnswers $archives | ForEach-Object { $_.status }) | Should -Be @($status)
        if ($exit -eq 0) {
            (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
            @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', 'telegraf-1.40.2-amd64.zip')
        } elseif ($status -eq 206) {
            @(Get-ChildItem -LiteralPath $dataDir -Name) | Should -Be @('setup.log')
        } else {
            @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', $partialName, ($partialName + '.json'))
            (Get-Item -LiteralPath (Join-Path $dataDir $partialName)).Length | Should -Be 9000000
        }
    }

    # What a record says is checked before it is believed; anything that does not hold together
    # is deleted with its part, and so is the part of another archive. One run tries each record
    # in turn, each time beside a part of this archive and one of an older version.
    It 'downloads afresh over a kept part whose record does not hold' {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; etag = '"a1"' }
        $url = Get-ArchiveUrl $catalog
        $cases = @(
            @{ name = 'another URL'; record = '{"url":"' + $url + '.old","validator":"\"a1\"","length":' + $size + '}' }
            @{ name = 'damaged'; record = '{"url":"' + $url + '","validator":"\"a1\"","len' }
            @{ name = 'shorter than the part'; record = '{"url":"' + $url + '","validator":"\"a1\"","length":2999999}' }
            @{ name = 'a validator that is none'; record = '{"url":"' + $url + '","validator":"\"a1\"\r\nX-Extra: 1","length":' + $size + '}' }
            @{ name = 'a weak validator'; record = '{"url":"' + $url + '","validator":"W/\"a1\"","length":' + $size + '}' }
            @{ name = 'a length that is no number'; record = '{"url":"' + $url + '","validator":"\"a1\"","length":"' + $size + '"}' }
        )
        $part = Join-Path $machine.Root 'part'
        [System.IO.File]::WriteAllBytes($part, [System.IO.File]::ReadAllBytes($bigZip)[0..2999999])
        $action = @'
foreach ($case in (ConvertFrom-Json $env:BENCH_CASES)) {
    foreach ($name in 'telegraf-1.40.2-amd64.zip.partial', 'telegraf-1.40.1-amd64.zip.partial') {
        [System.IO.File]::Copy($env:BENCH_PART, (Join-Path $dataDir $name), $true)
        [System.IO.File]::WriteAllText((Join-Path $dataDir ($name + '.json')), $case.record)
    }
    $null = Get-Payload $agent
    Write-Log ($case.name + ': ' + (@(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) -join ', '))
    [System.IO.File]::Delete((Join-Path $dataDir 'telegraf-1.40.2-amd64.zip'))
}
'@

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $action) @{ BENCH_CASES = (ConvertTo-Json @($cases) -Compress); BENCH_PART = $part }

        $result.ExitCode | Should -Be 0 -Because $result.Stdout
        $result.Lines | Should -Not -Contain $resumeLine
        foreach ($case in $cases) { $result.Lines | Should -Contain ($case.name + ': setup.log, telegraf-1.40.2-amd64.zip') }
        $requests = Get-Downloads
        $requests | Should -HaveCount $cases.Count
        @($requests | Where-Object { $_.headers.ContainsKey('Range') -or $_.headers.ContainsKey('If-Range') }) | Should -BeNullOrEmpty
    }

    # A link that goes silent ends the attempt at the stall limit (a minute, a second here) and
    # the next attempt asks for the rest, on the same condition.
    It 'ends an attempt on a link silent for a minute and resumes the transfer' {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; etag = '"a1"'; stalls = @(3000000); stall = 30 }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) @{ BRINDLECOVE_BENCH_TIME_SCALE = '60' }

        $result.ExitCode | Should -Be 0 -Because $result.Stdout
        $result.Lines | Should -Be (@('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', (Get-ProgressLine 1), (Get-ProgressLine 2),
                'Download attempt 1 of 3 failed: No data arrived for 60 seconds.') + @(3..10 | ForEach-Object { Get-ProgressLine $_ }) +
            @('Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.'))
        $requests = Get-Downloads
        $requests | Should -HaveCount 2
        $requests[1].headers['Range'] | Should -BeExactly 'bytes=3000000-'
        $requests[1].headers['If-Range'] | Should -BeExactly '"a1"'
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
    }

    # A slow link that keeps bringing bytes, for some 3.6 seconds: the script's clock (a
    # Stopwatch) runs 200 times faster here, so that the transfer lasts beyond ten minutes on it;
    # 10000 times faster, it meets the limit of one run, and what arrived is kept.
    It 'lets a transfer that keeps making progress run <name>' -TestCases @(
        @{ name = 'beyond ten minutes'; scale = '200'; exit = 0 }
        @{ name = 'up to four hours in one run, keeping what arrived'; scale = '10000'; exit = 1 }
    ) {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; etag = '"a1"'; pace = @{ bytes = 200000; every = 0.06 } }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) @{ BRINDLECOVE_BENCH_TIME_SCALE = $scale }

        $result.ExitCode | Should -Be $exit -Because $result.Stdout
        $result.Lines[0..1] | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...')
        $progress = @($result.Lines | Where-Object { $_ -like 'Downloaded *' })
        for ($tenth = 1; $tenth -le $progress.Count; $tenth++) { $progress[$tenth - 1] | Should -Be (Get-ProgressLine $tenth) }
        @($result.Lines | Where-Object { $_ -like 'Download attempt *' }) | Should -BeNullOrEmpty
        (Get-Downloads) | Should -HaveCount 1
        if ($exit -eq 0) {
            $result.Lines[(2 + $progress.Count)..($result.Lines.Count - 1)] | Should -Be @('Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.')
            $progress | Should -HaveCount 10
        } else {
            $result.Lines[(2 + $progress.Count)..($result.Lines.Count - 1)] | Should -Be @($keptLine, 'Setup failed: The download of telegraf 1.40.2 did not finish within 4 hours.', $failureAdvice)
            $progress.Count | Should -BeLessThan 10
            @(Get-ChildItem -LiteralPath $dataDir -Name | Sort-Object) | Should -Be @('setup.log', $partialName, ($partialName + '.json'))
            (Get-KeptRecord).validator | Should -BeExactly '"a1"'
        }
    }

    # A deployment tool ends a run that outlasts its limit (Intune's is an hour by default): the
    # record comes with the first bytes, so that what arrived until then is resumed.
    It 'resumes the part of a run that was ended in the middle of its transfer' {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ ranges = $true; etag = '"a1"'; pace = @{ bytes = 200000; every = 0.05 } }
        $part = Join-Path $dataDir $partialName
        $run = New-SetupProcess -Machine $machine -Request (New-InstallRequest 'telegraf') -Script (Get-SetupScript -Catalog $catalog -Action $stageAction)
        try {
            for ($i = 0; $i -lt 1200 -and -not $run.Process.HasExited -and
                -not ((Test-Path -LiteralPath $part) -and (Get-Item -LiteralPath $part).Length -ge 2000000); $i++) {
                Start-Sleep -Milliseconds 50
            }
        } finally {
            $run.Process.Kill($true)
            $ended = Complete-SetupProcess $run
        }
        $ended.Lines | Should -Not -Contain 'Setup finished.'
        $received = (Get-Item -LiteralPath $part).Length
        $received | Should -BeGreaterOrEqual 2000000
        (Get-KeptRecord).validator | Should -BeExactly '"a1"'
        Set-ArchiveAnswer $catalog @{ ranges = $true; etag = '"a1"' }
        Clear-HttpRequests $archives

        $again = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $again.ExitCode | Should -Be 0 -Because $again.Stdout
        $again.Lines[0..2] | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...', $resumeLine)
        $requests = Get-Downloads
        $requests | Should -HaveCount 1
        $requests[0].headers['Range'] | Should -BeExactly "bytes=$received-"
        $requests[0].headers['If-Range'] | Should -BeExactly '"a1"'
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
    }

    It 'fails at once on an HTTP error that another attempt would not change' {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer @{ status = 404; body = 'not here' }

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be 1
        $result.Lines[-3..-1] | Should -Be @('Downloading telegraf 1.40.2...', 'Setup failed: The remote server returned an error: (404) Not Found.', $failureAdvice)
        (Get-Downloads) | Should -HaveCount 1
        @(Get-ChildItem -LiteralPath $dataDir -Name) | Should -Be @('setup.log')
    }

    # Windows PowerShell's HttpWebRequest waits for an answer as long as its Timeout (what is left
    # of the ten minutes) and gives up on a body silent for its ReadWriteTimeout (a minute). At a
    # twentieth of the time (3 s and 30 s): an answer after 4 s is waited for, and a body gone
    # silent is given up and taken up again where it broke off.
    It '<name>' -TestCases @(
        @{ name = 'waits for a server slower to answer than the read time-out'; answer = @{ delay = 4 }
            failed = @(); ranges = @('') }
        @{ name = 'tries again where the body went silent for the read time-out'; answer = @{ ranges = $true; stalls = @(100000) }
            failed = @('Download attempt 1 of 3 failed: No data arrived for 60 seconds.')
            ranges = @('', 'bytes=100000-') }
    ) {
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip -Answer $answer

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) @{ BRINDLECOVE_BENCH_TIME_SCALE = '20' }

        $result.ExitCode | Should -Be 0 -Because $result.Stdout
        $result.Lines | Should -Be (@('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...') + $failed +
            @(1..10 | ForEach-Object { Get-ProgressLine $_ }) +
            @('Verified the archive checksum.', ('staged: ' + (Join-Path $versionDir 'telegraf.exe')), 'Setup finished.'))
        (@((Get-Downloads) | ForEach-Object { [string]$_.headers['Range'] }) -join ' | ') | Should -BeExactly ($ranges -join ' | ')
        (Get-FileDigest (Join-Path $dataDir 'telegraf-1.40.2-amd64.zip')) | Should -Be (Get-FileDigest $bigZip)
    }

    # The bench's folders share one volume ("/"): it must hold the archive, its extraction (three
    # times the archive) and the version folder (as much again).
    It '<name>' -TestCases @(
        @{ name = 'refuses a volume without room before writing anything'; short = 1; exit = 1 }
        @{ name = 'installs on a volume with just enough room'; short = 0; exit = 0 }
    ) {
        $needed = 7 * $size
        Set-MachineState $machine @{ freeSpace = @{ '/' = ($needed - $short) } }
        $catalog = Publish-Archive 'telegraf' '1.40.2' $bigZip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction) $fast

        $result.ExitCode | Should -Be $exit -Because $result.Stdout
        if ($exit -eq 1) {
            $result.Lines | Should -Be @('Telegraf setup for Windows amd64.', 'Downloading telegraf 1.40.2...',
                ('Setup failed: Not enough free space on / to download and install telegraf 1.40.2: ' +
                    [Math]::Ceiling($needed / $megabyte) + ' MB needed, ' + [Math]::Floor(($needed - 1) / $megabyte) + ' MB free.'),
                $failureAdvice)
            @(Get-ChildItem -LiteralPath $dataDir -Name) | Should -Be @('setup.log')
            Test-Path -LiteralPath $versionDir | Should -BeFalse
        } else {
            Test-Path -LiteralPath (Join-Path $versionDir 'telegraf.exe') | Should -BeTrue
        }
    }
}

Describe 'The running service and the staged executable' {
    BeforeEach {
        $machine = New-TestMachine
        $work = Join-Path $machine.Root 'archives'
        New-Item -ItemType Directory -Path $work | Out-Null
        $versionDir = Join-Path $machine.ProgramFiles 'Brindlecove/telegraf/1.40.2'
    }
    AfterEach { Remove-TestMachine $machine }

    # A new version folder is staged while the agent runs; only a copy onto the very file that
    # the service runs waits for its stop.
    It 'leaves the service <expected> when the staged executable is <name>' -TestCases @(
        @{ name = 'unchanged'; existing = 'MZ telegraf 1.40.2'; runs = '1.40.2'; expected = 'Running'; stops = 0 }
        @{ name = 'different and the very file the service runs'; existing = 'MZ telegraf 1.40.1'; runs = '1.40.2'; expected = 'Stopped'; stops = 1 }
        @{ name = 'different and another version''s file than the service runs'; existing = 'MZ telegraf 1.40.1'; runs = '1.40.1'; expected = 'Running'; stops = 0 }
        @{ name = 'missing'; existing = $null; runs = '1.40.1'; expected = 'Running'; stops = 0 }
    ) {
        $image = '"' + (Join-Path $machine.ProgramFiles "Brindlecove/telegraf/$runs/telegraf.exe") + '" --service-name brindlecove-telegraf'
        Set-MachineState $machine @{
            services = @{ 'brindlecove-telegraf' = @{ displayName = 'Telegraf (Brindlecove)'; status = 'Running'; startType = 'Automatic'; processId = 4321 } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf' = @{ ImagePath = @{ type = 'ExpandString'; value = $image } } }
            processes = @{ '4321' = @{ name = 'telegraf'; path = 'telegraf.exe'; startTime = '2026-01-01T00:00:00.0000000Z' } }
        }
        if ($null -ne $existing) {
            New-Item -ItemType Directory -Path $versionDir -Force | Out-Null
            [System.IO.File]::WriteAllText((Join-Path $versionDir 'telegraf.exe'), $existing)
        }
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{ 'telegraf-1.40.2/telegraf.exe' = 'MZ telegraf 1.40.2' })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $state = Get-MachineState $machine
        $state.services['brindlecove-telegraf'].status | Should -Be $expected
        $stopCalls = @($state.calls | Where-Object { $_.command -eq 'ServiceController.Stop' })
        $stopCalls.Count | Should -Be $stops
        Get-Content -LiteralPath (Join-Path $versionDir 'telegraf.exe') -Raw | Should -Be 'MZ telegraf 1.40.2'
    }

    It 'fails the run when the service cannot be stopped for a change of the file it runs' {
        $image = '"' + (Join-Path $versionDir 'telegraf.exe') + '" --service-name brindlecove-telegraf'
        Set-MachineState $machine @{
            services = @{ 'brindlecove-telegraf' = @{ displayName = 'Telegraf (Brindlecove)'; status = 'Running'; startType = 'Automatic'; processId = 0; failStop = $true } }
            registry = @{ 'HKLM:\SYSTEM\CurrentControlSet\Services\brindlecove-telegraf' = @{ ImagePath = @{ type = 'ExpandString'; value = $image } } }
        }
        New-Item -ItemType Directory -Path $versionDir -Force | Out-Null
        [System.IO.File]::WriteAllText((Join-Path $versionDir 'telegraf.exe'), 'MZ old')
        $zip = New-TestArchive (Join-Path $work 'telegraf.zip') ([ordered]@{ 'telegraf.exe' = 'MZ new' })
        $catalog = Publish-Archive 'telegraf' '1.40.2' $zip

        $result = Invoke-Setup $machine (New-InstallRequest 'telegraf') (Get-SetupScript -Catalog $catalog -Action $stageAction)

        $result.ExitCode | Should -Be 1
        $result.Lines[-2] | Should -Match '^Setup failed: .*Cannot stop brindlecove-telegraf service'
        Get-Content -LiteralPath (Join-Path $versionDir 'telegraf.exe') -Raw | Should -Be 'MZ old'
    }
}

Describe 'Architecture choice' {
    BeforeEach {
        $machine = New-TestMachine
        $work = Join-Path $machine.Root 'archives'
        New-Item -ItemType Directory -Path $work | Out-Null
    }
    AfterEach { Remove-TestMachine $machine }

    It 'installs <kind> on an arm64 build from its <arch> entry' -TestCases @(
        @{ kind = 'vector'; version = '0.60.0'; arch = 'amd64'; emulation = 'Vector uses its upstream x64 build through Windows 11 emulation.'; entry = 'vector-0.60.0-x86_64-pc-windows-msvc/bin/vector.exe' }
        @{ kind = 'alloy'; version = '1.21.3'; arch = 'amd64'; emulation = 'Alloy uses its upstream x64 build through Windows 11 emulation.'; entry = 'alloy-installer-windows-amd64.exe' }
        @{ kind = 'telegraf'; version = '1.40.2'; arch = 'arm64'; emulation = $null; entry = 'telegraf-1.40.2/telegraf.exe' }
    ) {
        $zip = New-TestArchive (Join-Path $work 'payload.zip') ([ordered]@{ $entry = 'MZ' })
        $catalog = Publish-Archive $kind $version $zip -Arch $arch

        $result = Invoke-Setup $machine (New-InstallRequest $kind) (Get-SetupScript -Catalog $catalog -Arch 'arm64' -CpuArch 'aarch64' -Action $stageAction)

        $result.ExitCode | Should -Be 0
        $result.Lines[0] | Should -Match ' setup for Windows arm64\.$'
        if ($emulation) { $result.Lines[1] | Should -Be $emulation } else { $result.Lines[1] | Should -BeLike 'Downloading*' }
        Test-Path -LiteralPath (Join-Path $machine.ProgramData "Brindlecove/$kind/$kind-$version-$arch.zip") | Should -BeTrue
    }
}
