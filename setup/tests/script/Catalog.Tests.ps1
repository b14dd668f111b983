BeforeAll {
    Import-Module (Join-Path $PSScriptRoot 'Bench.psm1') -Force
    $windowsDir = Join-Path $PSScriptRoot '../../src/windows'
    $vendor = Get-Content -LiteralPath (Join-Path $windowsDir 'payloads.json') -Raw | ConvertFrom-Json -AsHashtable
    $localText = Get-Content -LiteralPath (Join-Path $windowsDir 'payloads.local.json') -Raw
    $local = $localText | ConvertFrom-Json -AsHashtable
    $standIns = @{}
    foreach ($line in (& python3 (Join-Path $PSScriptRoot 'demo_archives.py') digests)) {
        $name, $algorithm, $digest = $line -split ' '
        $standIns[$name] = @{ algorithm = $algorithm; digest = $digest }
    }
}

Describe 'The payload catalogs' {
    It 'pin the same kinds, versions, architectures and algorithms' {
        @($local.Keys) | Should -Be @($vendor.Keys)
        @($vendor.Keys) | Should -Be @('telegraf', 'vector', 'elastic-agent', 'alloy')
        foreach ($kind in $vendor.Keys) {
            $local[$kind].version | Should -Be $vendor[$kind].version
            @($local[$kind].Keys | Sort-Object) | Should -Be @($vendor[$kind].Keys | Sort-Object)
            foreach ($arch in @($vendor[$kind].Keys | Where-Object { $_ -ne 'version' })) {
                $local[$kind][$arch].algorithm | Should -Be $vendor[$kind][$arch].algorithm
                ($local[$kind][$arch].url -split '/')[-1] | Should -Be ($vendor[$kind][$arch].url -split '/')[-1]
            }
        }
    }

    It 'point the local catalog at the loopback stand-ins with their digests' {
        foreach ($kind in $local.Keys) {
            foreach ($arch in @($local[$kind].Keys | Where-Object { $_ -ne 'version' })) {
                $entry = $local[$kind][$arch]
                $entry.url | Should -Match '^http://127\.0\.0\.1:47831/[^/]+\.zip$'
                $name = ($entry.url -split '/')[-1]
                $standIns[$name].algorithm | Should -Be $entry.algorithm
                $entry.hash | Should -BeExactly $standIns[$name].digest
            }
        }
        $localText | Should -Not -Match "'"
    }

    It 'lets the script stage an agent from the local catalog' {
        $machine = New-TestMachine
        $server = Start-FakeHttp
        try {
            $dir = Join-Path $machine.Root 'stand-ins'
            & python3 (Join-Path $PSScriptRoot 'demo_archives.py') build $dir
            $routes = @{}
            foreach ($file in Get-ChildItem -LiteralPath $dir) { $routes['GET /' + $file.Name] = @{ file = $file.FullName } }
            Set-HttpScenario $server @{ routes = $routes }
            $catalog = $localText.Replace('http://127.0.0.1:47831/', $server.Url + '/')

            $result = Invoke-Setup $machine (New-InstallRequest 'vector') (Get-SetupScript -Catalog $catalog -Action 'Write-Log (''staged: '' + (Get-Payload $agent))')

            $result.ExitCode | Should -Be 0
            $versionDir = Join-Path $machine.ProgramFiles 'Brindlecove/vector/0.60.0'
            $result.Lines | Should -Be @(
                'Vector setup for Windows amd64.',
                'Downloading vector 0.60.0...',
                'Verified the archive checksum.',
                ('staged: ' + (Join-Path $versionDir 'vector.exe')),
                'Setup finished.')
            @(Get-ChildItem -LiteralPath $versionDir -Name | Sort-Object) | Should -Be @('LICENSE', 'vector.exe')
        } finally {
            Stop-FakeHttp $server
            Remove-TestMachine $machine
        }
    }
}
