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
        # The machine's Program Files, which the path limit measures as C:\Program Files.
        $drive = $machineFile + '.pf'
        New-Item -ItemType Directory -Path $drive | Out-Null
        $env:ProgramFiles = $drive
    }
    AfterAll {
        Remove-Item Env:ProgramFiles -ErrorAction SilentlyContinue
        Remove-Item -LiteralPath $archive, $locked, ($machineFile + '.out'), $drive -Recurse -Force -ErrorAction SilentlyContinue
    }
    BeforeEach { Reset-Machine @{ unreadableFiles = @($locked) } }

    It '<command> (<kind>) <case>' -TestCases @(
        @{ command = 'Expand-Archive'; kind = 'script module function'; case = 'of a damaged archive'; expected = 'non-terminating'
            call = { Expand-Archive -LiteralPath $archive -DestinationPath ($machineFile + '.out') -Force }; message = $null; id = $null }
        @{ command = 'Get-FileHash'; kind = '5.1 script function'; case = 'of a file that another process holds'; expected = 'non-terminating'
            call = { Get-FileHash -LiteralPath $locked -Algorithm SHA256 }
            message = "Get-FileHash : The file '{locked}' cannot be read: Exception calling `"OpenRead`" with `"1`" argument(s): `"The process cannot access the file '{locked}' because it is being used by another process.`""; id = 'FileReadError,Get-FileHash' }
        @{ command = 'File.Open'; kind = '.NET method'; case = 'of a file that another process holds'; expected = 'terminating'
            setup = { & (Get-Module FakeWindows) { Lock-UnreadableFile } }
            call = { [System.IO.File]::Open($locked, 'Open', 'Read', 'Read').Dispose() }
            message = "Exception calling `"Open`" with `"4`" argument(s): `"The process cannot access the file '{locked}' because it is being used by another process.`"" }
        @{ command = 'New-Item'; kind = 'cmdlet'; case = 'of a file past the path limit'; expected = 'terminating'
            call = { New-Item -ItemType File -Path (Join-Path $drive ('f' * (260 - 'C:\Program Files\'.Length))) }
            message = 'The specified path, file name, or both are too long. The fully qualified file name must be less than 260 characters, and the directory name must be less than 248 characters.'; id = 'NewItemIOError,New-Item' }
        @{ command = 'New-Item'; kind = 'cmdlet'; case = 'of a folder past the path limit'; expected = 'terminating'
            call = { New-Item -ItemType Directory -Path (Join-Path $drive ('d' * (248 - 'C:\Program Files\'.Length))) }
            message = 'The specified path, file name, or both are too long. The fully qualified file name must be less than 260 characters, and the directory name must be less than 248 characters.'; id = 'NewItemIOError,New-Item' }
        @{ command = 'New-Item'; kind = 'cmdlet'; case = 'of a file just within the path limit'; expected = 'none'
            call = { New-Item -ItemType File -Path (Join-Path $drive ('f' * (259 - 'C:\Program Files\'.Length))) | Out-Null }; message = '' }
        @{ command = 'Copy-Item'; kind = 'cmdlet'; case = 'onto a file past the path limit'; expected = 'terminating'
            call = { Copy-Item -LiteralPath $locked -Destination (Join-Path $drive ('c' * (260 - 'C:\Program Files\'.Length))) }
            message = 'The specified path, file name, or both are too long. The fully qualified file name must be less than 260 characters, and the directory name must be less than 248 characters.'; id = 'CopyFileInfoItemIOError,Copy-Item' }
    ) {
        if ($null -ne $setup) { & $setup }
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $id -Win32 $win32 -Placeholders @{ locked = $locked }
    }
}

Describe 'Volumes as Win32_LogicalDisk reports them' {
    BeforeEach { Reset-Machine @{ freeSpace = @{ '/' = 5000 } } }

    It 'gives the free space of a known drive in bytes' {
        $disk = Get-CimInstance -ClassName Win32_LogicalDisk -Filter "DeviceID='/'"
        $disk.FreeSpace | Should -Be 5000
        $disk.FreeSpace | Should -BeOfType [uint64]
    }

    It 'Get-CimInstance (cmdlet) of a drive that Windows does not know gives nothing' {
        Assert-Failure -Call { $script:disks = @(Get-CimInstance -ClassName Win32_LogicalDisk -Filter "DeviceID='Q:'") } -Expected 'none' -Message ''
        $script:disks | Should -HaveCount 0
    }
}

# The real cmdlets behind the path commands, for file-system paths: called from inside the fake
# module they would obey its error preference, where on Windows they obey the caller's.
Describe 'Path commands handed to the real cmdlets' {
    BeforeAll {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-pass-' + [Guid]::NewGuid().ToString('N'))
        $missing = Join-Path $dir 'missing'
        $existing = Join-Path $dir 'existing.txt'
    }
    BeforeEach {
        Reset-Machine
        New-Item -ItemType Directory -Path $dir -Force | Out-Null
        Set-Content -LiteralPath $existing -Value 'x'
    }
    AfterEach { Microsoft.PowerShell.Management\Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }

    It '<command> <case> is <expected> for a caller at <preference>' -TestCases @(
        foreach ($preference in 'Stop', 'Continue', 'SilentlyContinue') {
            $expected = @{ Stop = 'terminating'; Continue = 'non-terminating'; SilentlyContinue = 'none' }[$preference]
            @{ command = 'Get-Item'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Get-Item -LiteralPath $missing'; type = 'GetItemCommand' }
            @{ command = 'New-Item'; case = 'over an existing file without -Force'; preference = $preference; expected = $expected
                call = 'New-Item -ItemType File -Path $existing'; type = 'NewItemCommand' }
            @{ command = 'Remove-Item'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Remove-Item -LiteralPath $missing -Force'; type = 'RemoveItemCommand' }
            @{ command = 'Move-Item'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Move-Item -LiteralPath $missing -Destination $existing'; type = 'MoveItemCommand' }
            @{ command = 'Get-ItemProperty'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Get-ItemProperty -LiteralPath $missing'; type = 'GetItemPropertyCommand' }
            @{ command = 'Get-ItemPropertyValue'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Get-ItemPropertyValue -LiteralPath $missing -Name Length'; type = 'GetItemPropertyValueCommand' }
            @{ command = 'Set-ItemProperty'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Set-ItemProperty -LiteralPath $missing -Name IsReadOnly -Value $true'; type = 'SetItemPropertyCommand' }
            @{ command = 'New-ItemProperty'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'New-ItemProperty -LiteralPath $missing -Name Tag -Value x'; type = 'NewItemPropertyCommand' }
            @{ command = 'Remove-ItemProperty'; case = 'of a missing file'; preference = $preference; expected = $expected
                call = 'Remove-ItemProperty -LiteralPath $missing -Name Tag'; type = 'RemoveItemPropertyCommand' }
        }
    ) {
        # The call made from a scope at the caller's preference, as the script's own scope is.
        $scoped = [scriptblock]::Create('$ErrorActionPreference = ''' + $preference + '''; ' + $call)
        $outcome = Get-Outcome $scoped
        $outcome.Kind | Should -Be $expected
        # The real cmdlet's own record, message and error id unchanged.
        if ($expected -ne 'none') {
            $outcome.Message | Should -Not -BeNullOrEmpty
            $outcome.Id | Should -BeLike ('*,Microsoft.PowerShell.Commands.' + $type)
        }
    }

}

Describe 'Files that cannot be deleted' {
    BeforeAll {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-held-' + [Guid]::NewGuid().ToString('N'))
        $version = Join-Path $dir '1.0'
        $held = Join-Path $version 'agent.exe'
        $loose = Join-Path $version 'agent.toml'
        $other = Join-Path $dir 'other.txt'
    }
    BeforeEach {
        New-Item -ItemType Directory -Path $version -Force | Out-Null
        foreach ($f in $held, $loose, $other) { Set-Content -LiteralPath $f -Value 'x' }
    }
    AfterEach { Microsoft.PowerShell.Management\Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }

    It 'Remove-Item (cmdlet) <case>' -TestCases @(
        @{ case = 'of a folder with a file held without delete sharing, at Stop'; code = 32; target = 'version'; preference = 'Stop'; expected = 'terminating'
            message = "The process cannot access the file 'agent.exe' because it is being used by another process."; id = 'RemoveFileSystemItemIOError,Remove-Item' }
        @{ case = 'of a running program''s file named itself, at Stop'; code = 5; target = 'held'; preference = 'Stop'; expected = 'terminating'
            message = "Access to the path '{held}' is denied."; id = 'RemoveFileSystemItemUnAuthorizedAccess,Remove-Item' }
        @{ case = 'of a folder with a held file, at Continue'; code = 32; target = 'version'; preference = 'Continue'; expected = 'non-terminating'
            message = "The process cannot access the file 'agent.exe' because it is being used by another process."; id = 'RemoveFileSystemItemIOError,Remove-Item' }
    ) {
        Reset-Machine @{ heldFiles = @{ $held = $code } }
        $path = @{ version = $version; held = $held }[$target]
        $call = [scriptblock]::Create('$ErrorActionPreference = ''' + $preference + '''; Remove-Item -LiteralPath ''' + $path + ''' -Recurse -Force')
        Assert-Failure -Call $call -Expected $expected -Message $message -Id $id -Win32 $null -Placeholders @{ held = $held }
        # The held file stays, with the folders that hold it; what could go is gone.
        Test-Path -LiteralPath $held | Should -BeTrue
        Test-Path -LiteralPath $other | Should -BeTrue
        # Past an error that does not stop it, the rest goes.
        if ($preference -eq 'Continue') { Test-Path -LiteralPath $loose | Should -BeFalse }
    }
}

Describe 'Files that security software holds' {
    BeforeAll {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-scan-' + [Guid]::NewGuid().ToString('N'))
        $source = Join-Path $dir 'agent.new'
        $target = Join-Path $dir 'agent.exe'
    }
    BeforeEach {
        New-Item -ItemType Directory -Path $dir -Force | Out-Null
        Set-Content -LiteralPath $source -Value 'x'
    }
    AfterEach { Microsoft.PowerShell.Management\Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue }

    It '<command> (cmdlet) of a file held with <code>' -TestCases @(
        @{ command = 'Copy-Item'; code = 32; message = "The process cannot access the file '{target}' because it is being used by another process."; id = 'CopyFileInfoItemIOError,Copy-Item' }
        @{ command = 'Copy-Item'; code = 33; message = 'The process cannot access the file because another process has locked a portion of the file.'; id = 'CopyFileInfoItemIOError,Copy-Item' }
        @{ command = 'Copy-Item'; code = 5; message = "Access to the path '{target}' is denied."; id = 'CopyFileInfoItemUnauthorizedAccessError,Copy-Item' }
        @{ command = 'Copy-Item'; code = 225; message = 'Operation did not complete successfully because the file contains a virus or potentially unwanted software.'; id = 'CopyFileInfoItemIOError,Copy-Item' }
        @{ command = 'Move-Item'; code = 4551; message = 'Application Control policy has blocked this file.'; id = 'MoveFileInfoItemIOError,Move-Item' }
        @{ command = 'Move-Item'; code = 1260; message = 'This program is blocked by group policy. For more information, contact your system administrator.'; id = 'MoveFileInfoItemIOError,Move-Item' }
    ) {
        Reset-Machine @{ heldFiles = @{ $target = @{ code = $code; times = 1 } } }
        $call = [scriptblock]::Create($command + " -LiteralPath '" + $source + "' -Destination '" + $target + "' -Force")
        Assert-Failure -Call $call -Expected 'terminating' -Message $message -Id $id -Win32 $null -Placeholders @{ target = $target }
        # Held for one attempt: the next one goes through.
        & $call
        Test-Path -LiteralPath $target | Should -BeTrue
    }
}

# Windows PowerShell 5.1's Remove-Item -Recurse takes a junction for a folder, and a folder that
# is a process's current folder cannot be deleted; the setup executable's walks never follow a
# link and meet such a folder before they delete anything in it.
Describe 'Folders that links and processes hold' {
    BeforeAll {
        $dir = Join-Path ([System.IO.Path]::GetTempPath()) ('fake-walk-' + [Guid]::NewGuid().ToString('N'))
        $tree = Join-Path $dir 'tree'
        $outside = Join-Path $dir 'outside'
        $setupExe = Join-Path $dir 'brindlecove-setup.exe'
        function Start-Holder([string]$Folder) {
            $info = [System.Diagnostics.ProcessStartInfo]::new('sleep')
            $info.ArgumentList.Add('600')
            $info.WorkingDirectory = $Folder
            $info.UseShellExecute = $false
            return [System.Diagnostics.Process]::Start($info)
        }
    }
    BeforeEach {
        Reset-Machine
        New-Item -ItemType Directory -Path (Join-Path $tree 'logs'), (Join-Path $outside 'deep') -Force | Out-Null
        foreach ($f in (Join-Path $tree 'installation.json'), (Join-Path $tree 'logs/a.log'), (Join-Path $outside 'deep/precious.txt'), $setupExe) { Set-Content -LiteralPath $f -Value 'x' }
        Microsoft.PowerShell.Management\New-Item -ItemType SymbolicLink -Path (Join-Path $tree 'linked') -Target $outside | Out-Null
        $holder = $null
    }
    AfterEach {
        if ($null -ne $holder -and -not $holder.HasExited) { $holder.Kill(); $holder.WaitForExit() }
        Microsoft.PowerShell.Management\Remove-Item -LiteralPath $dir -Recurse -Force -ErrorAction SilentlyContinue
    }

    It 'Remove-Item (cmdlet) -Recurse walks into a junction and deletes what it leads to, as 5.1 does' {
        Remove-Item -LiteralPath $tree -Recurse -Force
        Test-Path -LiteralPath $tree | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $outside 'deep/precious.txt') | Should -BeFalse
        Test-Path -LiteralPath $outside | Should -BeTrue
    }

    It 'Remove-Item (cmdlet) -Recurse of a folder that is a process''s current folder deletes what it holds, then fails on it' {
        $holder = Start-Holder $tree
        Microsoft.PowerShell.Management\Remove-Item -LiteralPath (Join-Path $tree 'linked') -Force
        $call = [scriptblock]::Create("Remove-Item -LiteralPath '$tree' -Recurse -Force")
        Assert-Failure -Call $call -Expected 'terminating' -Message "The process cannot access the file '{tree}' because it is being used by another process." -Id 'RemoveFileSystemItemIOError,Remove-Item' -Win32 $null -Placeholders @{ tree = $tree }
        @(Get-ChildItem -LiteralPath $tree -Force) | Should -BeNullOrEmpty
    }

    It 'the setup executable''s --remove-tree removes a link as a link and keeps the files named, also in a folder that a process holds' {
        $holder = Start-Holder $tree
        & $setupExe --console --remove-tree $tree --keep installation.json
        $LASTEXITCODE | Should -Be 0
        @(Get-ChildItem -LiteralPath $tree -Force -Name) | Should -Be @('installation.json')
        Test-Path -LiteralPath (Join-Path $outside 'deep/precious.txt') | Should -BeTrue
        $holder.Kill(); $holder.WaitForExit()
        & $setupExe --console --remove-tree $tree
        Test-Path -LiteralPath $tree | Should -BeFalse
        (Read-Machine).calls.arguments[1] | Should -Be '--remove-tree'
    }

    It 'the setup executable''s --remove-tree fails <case> with the system''s text, and deletes <deleted>' -TestCases @(
        @{ case = 'at a folder that is a process''s current folder, first'; held = 'tree'; deleted = 'nothing'
            line = 'Setup failed: {tree}: The process cannot access the file because it is being used by another process. (os error 32)' }
        @{ case = 'at a folder inside that is a process''s current folder'; held = 'logs'; deleted = 'what it met before'
            line = 'Setup failed: {tree}/logs: The process cannot access the file because it is being used by another process. (os error 32)' }
        @{ case = 'at a file held without delete sharing'; held = 'file'; deleted = 'what it met before'
            line = 'Setup failed: {tree}/logs/a.log: The process cannot access the file because it is being used by another process. (os error 32)' }
        @{ case = 'at a folder that keeps nothing of what it was to keep, once it is empty'; held = 'tree'; keep = 'missing.txt'; deleted = 'what it met before'
            line = 'Setup failed: {tree}: The process cannot access the file because it is being used by another process. (os error 32)' }
    ) {
        switch ($held) {
            'tree' { $holder = Start-Holder $tree }
            'logs' { $holder = Start-Holder (Join-Path $tree 'logs') }
            'file' { Reset-Machine @{ heldFiles = @{ (Join-Path $tree 'logs/a.log') = 32 } } }
        }
        $arguments = @('--console', '--remove-tree', $tree)
        if ($keep) { $arguments += @('--keep', $keep) }
        $lines = @(& $setupExe @arguments 2>&1 | ForEach-Object { [string]$_ })
        $LASTEXITCODE | Should -Be 1
        $lines | Should -Be @($line.Replace('{tree}', $tree))
        Test-Path -LiteralPath (Join-Path $tree 'installation.json') | Should -Be ($deleted -eq 'nothing')
        Test-Path -LiteralPath (Join-Path $outside 'deep/precious.txt') | Should -BeTrue
    }

    It 'the setup executable''s --secure-tree protects the folder, drops what lies below to inheritance and removes links' {
        Reset-Machine @{ security = @{ $tree = 'O:S-1-5-21-1-2-3-1001D:(A;OICI;FA;;;WD)'; (Join-Path $tree 'logs') = 'O:S-1-5-21-1-2-3-1001D:(A;;FA;;;WD)'; $outside = 'O:SYD:(A;;FA;;;SY)' } }
        & $setupExe --console --secure-tree $tree
        $LASTEXITCODE | Should -Be 0
        $security = (Read-Machine).security
        $security[$tree] | Should -Be 'O:BAD:PAI(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)'
        $security.Keys | Should -Not -Contain (Join-Path $tree 'logs')
        $security[$outside] | Should -Be 'O:SYD:(A;;FA;;;SY)'
        Test-Path -LiteralPath (Join-Path $tree 'linked') | Should -BeFalse
        Test-Path -LiteralPath (Join-Path $outside 'deep/precious.txt') | Should -BeTrue
    }

    It 'Move-Item (cmdlet) of a folder takes its descriptors with it, as NTFS keeps them on the files' {
        Reset-Machine @{ security = @{ $tree = 'O:BAD:(A;;FA;;;BA)'; (Join-Path $tree 'logs') = 'O:SYD:(A;;FA;;;SY)' } }
        Move-Item -LiteralPath $tree -Destination (Join-Path $dir 'aside')
        $security = (Read-Machine).security
        $security[(Join-Path $dir 'aside')] | Should -Be 'O:BAD:(A;;FA;;;BA)'
        $security[(Join-Path $dir 'aside/logs')] | Should -Be 'O:SYD:(A;;FA;;;SY)'
        $security.Keys | Should -Not -Contain $tree
    }
}
