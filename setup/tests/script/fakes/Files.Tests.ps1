# The fake file layer: moves as Windows makes them, module functions that fail as 5.1's do.
BeforeAll {
    . (Join-Path $PSScriptRoot 'TestSupport.ps1')
}

AfterAll { Remove-FakeLayer }

Describe 'Fake file moves' {
    BeforeEach { Reset-Machine }

    It 'deletes an existing target before it moves, and refuses it without -Force' {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-move-' + [Guid]::NewGuid().ToString('N'))
        New-Item -ItemType Directory -Path $dir | Out-Null
        try {
            $source = Join-Path $dir 'a.new'
            $target = Join-Path $dir 'a.json'
            Set-Content -LiteralPath $source -Value 'new'
            Set-Content -LiteralPath $target -Value 'old'
            { Move-Item -LiteralPath $source -Destination $target -ErrorAction Stop } | Should -Throw 'Cannot create a file when that file already exists.'
            Move-Item -LiteralPath $source -Destination $target -Force
            Get-Content -LiteralPath $target | Should -Be 'new'
            Test-Path -LiteralPath $source | Should -BeFalse
        } finally {
            Remove-Item -LiteralPath $dir -Recurse -Force
        }
    }
}

Describe 'File failures as Windows reports them' {
    BeforeAll {
        $archive = $machineFile + '.damaged.zip'
        [System.IO.File]::WriteAllBytes($archive, [byte[]](80, 75, 3, 4, 1, 2, 3))
        $locked = $machineFile + '.locked'
        [System.IO.File]::WriteAllText($locked, 'x')
    }
    AfterAll { Remove-Item -LiteralPath $archive, $locked, ($machineFile + '.out') -Recurse -Force -ErrorAction SilentlyContinue }
    BeforeEach { Reset-Machine @{ unreadableFiles = @($locked) } }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'Expand-Archive'; kind = 'script module function'; case = 'of a damaged archive'; expected = 'non-terminating'
            call = { Expand-Archive -LiteralPath $archive -DestinationPath ($machineFile + '.out') -Force }; message = $null; id = $null }
        @{ command = 'Get-FileHash'; kind = '5.1 script function'; case = 'of a file that another process holds'; expected = 'non-terminating'
            call = { Get-FileHash -LiteralPath $locked -Algorithm SHA256 }
            message = "Get-FileHash : The file '{locked}' cannot be read: Exception calling `"OpenRead`" with `"1`" argument(s): `"The process cannot access the file '{locked}' because it is being used by another process.`""; id = 'FileReadError,Get-FileHash' }
    ) {
        if ($null -ne $setup) { & $setup }
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $id -Win32 $win32 -Placeholders @{ locked = $locked }
    }
}
